// The error of the road of a result upload, with its German display texts; display() is shown and
// logged:
//   Http    "HTTP-Fehler: {}"                 the HTTP client's error text
//   Queue   "Queue-Fehler: {}"                the QueueError's display text
//   Json    "JSON-Fehler: {}"                 the JSON error's text
//   Server  "Server-Fehler (Status {}): {}"   status in decimal, then the body as is
//   Auth    "Nicht autorisiert (Auth)"
//   Token   "Token-Fehler: {}"
// QueueError, json::JsonError, http::HttpError and CloudAccessError convert implicitly (NoValidToken becomes
// Token "Re-Onboarding erforderlich"). Kind is unscoped inside the class, so `error ==
// ProxyError::Auth` compares the kind; Auth, which carries nothing, also converts to an error, and
// converting any other kind aborts. fmt formats it by its display text. Also here: the activity text
// and the rule for a result the cloud refuses (upload::rejected_message, is_rejection).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "proxy_core/cloud/error.hpp"
#include "proxy_core/http/error.hpp"
#include "proxy_core/json/error.hpp"
#include "proxy_core/queue/error.hpp"
#include "proxy_core/util/display_format.hpp"

namespace proxy_core::upload {

// The token text a NoValidToken becomes on the upload road.
inline constexpr std::string_view kReonboardingRequired = "Re-Onboarding erforderlich";

class ProxyError {
public:
    enum Kind { Http, Queue, Json, Server, Auth, Token };

    // Auth only; see the file comment.
    ProxyError(Kind kind) : value_(AuthData{}) {
        if (kind != Auth) std::abort();
    }

    // Implicit on purpose: these errors pass upwards unchanged as `return std::unexpected(e);`.
    ProxyError(http::HttpError error) : value_(std::move(error)) {}
    ProxyError(queue::QueueError error) : value_(std::move(error)) {}
    ProxyError(json::JsonError error) : value_(std::move(error)) {}
    // NoValidToken becomes Token("Re-Onboarding erforderlich"), Unreachable passes its text on.
    ProxyError(const cloud::CloudAccessError& error);

    // The client's text of a failure of any kind.
    static ProxyError http(std::string message) {
        return ProxyError(http::HttpError{http::ErrorKind::Other, std::move(message)});
    }
    static ProxyError server(std::uint16_t status, std::string body) {
        return ProxyError(ServerData{status, std::move(body)});
    }
    static ProxyError auth() { return ProxyError(AuthData{}); }
    static ProxyError token(std::string text) { return ProxyError(TokenData{std::move(text)}); }
    // An attachment file that could not be read: Server with status 0.
    static ProxyError attachment_unreadable(std::error_code code);
    // The retries after answers of 500 or higher are used up: Server with the last status seen.
    static ProxyError retries_exhausted(std::uint16_t last_status, std::uint32_t attempts);

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // The carried values; null (or empty/0) when the error is of another kind.
    const http::HttpError* http_error() const { return std::get_if<http::HttpError>(&value_); }
    const queue::QueueError* queue_error() const { return std::get_if<queue::QueueError>(&value_); }
    const json::JsonError* json_error() const { return std::get_if<json::JsonError>(&value_); }
    std::uint16_t status() const;        // Server: the HTTP status; else 0
    const std::string& body() const;     // Server: the answer's text; else empty
    const std::string& token_text() const;  // Token: the text; else empty

    std::string display() const;

    friend bool operator==(const ProxyError& e, Kind k) { return e.kind() == k; }

private:
    struct ServerData {
        std::uint16_t status = 0;
        std::string body;
    };
    struct AuthData {};
    struct TokenData {
        std::string text;
    };
    explicit ProxyError(ServerData s) : value_(std::move(s)) {}
    explicit ProxyError(AuthData a) : value_(a) {}
    explicit ProxyError(TokenData t) : value_(std::move(t)) {}

    // In the order of Kind.
    std::variant<http::HttpError, queue::QueueError, json::JsonError, ServerData, AuthData, TokenData> value_;
};

// "Upload eines Ergebnisses von der Cloud abgelehnt: {}" with the cloud's reason.
std::string rejected_message(std::string_view reason);

// The reason the cloud gave for refusing an upload: the text under `error` of its JSON answer, or
// "HTTP {status}" when the answer is not a JSON object or has no text there.
std::string rejection_reason(std::uint16_t status, std::string_view body);

// A Server error the upload worker records as a rejection of the result: status 400..499 except
// 404, 408 and 429 (those may pass and are retried).
bool is_rejection(const ProxyError& error);

}  // namespace proxy_core::upload
