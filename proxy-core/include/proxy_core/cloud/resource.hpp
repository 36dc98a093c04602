// The common layer of every call of the cloud's resource API on behalf of one account: the URL of a
// resource path, the process-wide HTTP client, the bearer request with its time limit, the one
// classification of the answer's status, and the data envelope around every answer body.
//
// Contract:
// - `resource_url` joins the base address without its trailing "/" characters,
//   "/api/oauth/v2/resource/daveziz/" and the path without its leading ones; nothing is escaped.
// - `resource_request` carries the access token as a sensitive bearer header and a time limit;
//   the body of a 401 answer is never read.
// - `check_response`: a transport failure is Transient "Netzwerkfehler: {}"; 200..299 passes the
//   answer on; 401 is Unauthorized; 403 is Revoked only when its body is a JSON object whose `error`
//   is exactly "client_revoked"; every other status is Transient "HTTP {status}".
// - `read_data_envelope` gives the inner value, or "Antwort nicht lesbar: {}" (the body could not be
//   read, e.g. larger than the cap) or "Antwort nicht parsebar (Zeile {}, Spalte {})" (the reader's
//   position only, never its message, which might quote the answer).
// - No text made here carries a token or a URL's query.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "proxy_core/cloud/error.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/json/error.hpp"

namespace proxy_core::cloud {

// "me", "customers/lookup", "customers/search".
inline constexpr std::chrono::milliseconds kQueryTimeout = std::chrono::seconds(10);
// "logout": left without a limit elsewhere; one stalled socket must not hold the logout for ever.
inline constexpr std::chrono::milliseconds kLogoutTimeout = std::chrono::seconds(30);

std::string resource_url(std::string_view base, std::string_view path);

// The module's HTTP client, created on the first call and shared for the life of the process.
std::shared_ptr<http::Client> http_client();

http::Request resource_request(http::Method method, std::string_view base, std::string_view path,
                               std::string_view access_token, std::chrono::milliseconds timeout);

std::expected<http::Response, RefreshError> check_response(std::expected<http::Response, http::HttpError> sent);

// The text of the member `error` of a JSON object body, or none.
std::optional<std::string> error_code_of_body(std::string_view body);

// "Antwort nicht parsebar (Zeile {}, Spalte {})".
std::string unparsable_text(const json::JsonError& error);

// `parse` is one of the records' envelope readers (text → expected<DataEnvelope<T>, json::JsonError>).
template <typename Parse>
auto read_data_envelope(const http::Response& response, Parse parse)
    -> std::expected<decltype(parse(std::string_view())->data), std::string> {
    if (!response.body) return std::unexpected(fmt::format("Antwort nicht lesbar: {}", response.body.error().message));
    auto envelope = parse(*response.body);
    if (!envelope) return std::unexpected(unparsable_text(envelope.error()));
    return std::move(envelope->data);
}

}  // namespace proxy_core::cloud
