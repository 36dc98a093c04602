/*
 * Shared groundwork for requests to the cloud's resource interface: it builds the address and the
 * request, hands out one common HTTP client and turns an answer into a usable response or a
 * RefreshError.
 */
#include "proxy_core/cloud/resource.hpp"

#include <mutex>

#include "proxy_core/http/text.hpp"

namespace proxy_core::cloud {

// Slashes at the joint are stripped on both sides, so "base/" with "/me" and "base" with "me" give
// the same address.
std::string resource_url(std::string_view base, std::string_view path) {
    std::string url(http::strip_trailing_slashes(base));
    url += "/api/oauth/v2/resource/daveziz/";
    url += http::strip_leading_slashes(path);
    return url;
}

std::shared_ptr<http::Client> http_client() {
    static std::once_flag once;
    static std::shared_ptr<http::Client> client;
    // The static pointer keeps its own reference, so the client stays alive after callers drop
    // theirs.
    std::call_once(once, [] { client = std::make_shared<http::Client>(); });
    return client;
}

http::Request resource_request(http::Method method, std::string_view base, std::string_view path,
                               std::string_view access_token, std::chrono::milliseconds timeout) {
    // A 401 is judged by its status alone, so its body is not wanted; callers may append further
    // statuses.
    http::Request request{
        .method = method, .url = resource_url(base, path), .timeout = timeout, .skip_body_for = {401}};
    request.bearer(access_token);
    return request;
}

std::expected<http::Response, RefreshError> check_response(std::expected<http::Response, http::HttpError> sent) {
    if (!sent) return std::unexpected(RefreshError::transient(fmt::format("Netzwerkfehler: {}", sent.error().message)));
    if (sent->success()) return std::move(*sent);
    if (sent->status == 401) return std::unexpected(RefreshError::Unauthorized);
    // Only a 403 body is looked at; one that could not be read counts as empty.
    const std::string_view body =
        sent->status == 403 && sent->body ? std::string_view(*sent->body) : std::string_view();
    // For a status such as 500 the body passed on is empty, even if one was received.
    return std::unexpected(refresh_error_from_status(static_cast<std::uint16_t>(sent->status), body));
}

std::optional<std::string> error_code_of_body(std::string_view body) { return answer_error_text(body); }

// Gives only the position of the error, so no part of the answer gets into the text.
std::string unparsable_text(const json::JsonError& error) {
    return fmt::format("Antwort nicht parsebar (Zeile {}, Spalte {})", error.line, error.column);
}

}  // namespace proxy_core::cloud
