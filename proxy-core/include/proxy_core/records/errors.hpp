// The core's error values with their German display texts.
//
//   ProxyError       the failures on the road of a result upload; display() is shown and logged:
//                      Http    "HTTP-Fehler: {}"                 the HTTP client's error text
//                      Queue   "Queue-Fehler: {}"                the QueueError's display text
//                      Json    "JSON-Fehler: {}"                 the JSON error's text
//                      Server  "Server-Fehler (Status {}): {}"   status in decimal, then the body as is
//                      Auth    "Nicht autorisiert (Auth)"
//                      Token   "Token-Fehler: {}"
//                    QueueError, json::Error, HttpError and CloudAccessError convert implicitly.
//   DavezizorError   the failures of a device connector; Busy is the engine's signal to retry later:
//                      Busy "Gerät ist beschäftigt", Unsupported "Operation nicht unterstützt",
//                      Config "Konfigurationsfehler: {}", Io "I/O-Fehler: {}" (the system's text)
//   RefreshError     the class of a failed cloud resource call; no display text, only
//                    debug_string() for log lines: Unauthorized, Revoked, Transient("text").
//   CloudAccessError why no usable access token could be had; debug_string() only:
//                    Unreachable("text"), NoValidToken. On the upload road it becomes
//                    ProxyError::Token ("Re-Onboarding erforderlich" for NoValidToken).
//   upload::rejected_message  the activity text when the cloud refuses an uploaded result.
//
// Each Kind is unscoped inside its class, so DavezizorError::Kind::Busy and DavezizorError::Busy
// name the same variant, and `error == DavezizorError::Busy` compares the kind. The kinds that carry
// nothing (DavezizorError Busy/Unsupported, ProxyError Auth, RefreshError Unauthorized/Revoked,
// CloudAccessError NoValidToken) also convert to an error, as in `return
// std::unexpected(DavezizorError::Busy);`. Converting any other kind is a programming error and
// aborts: an error without the text or code its kind promises would mislead every reader.
//
// Formatting a text cannot fail. fmt formats ProxyError and DavezizorError by their display text.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "proxy_core/json/error.hpp"
#include "proxy_core/queue/error.hpp"
#include "proxy_core/util/display_format.hpp"

namespace proxy_core::records {

// The error of the HTTP client: sending a request or receiving its answer failed (connection,
// time-out, TLS). Carries the client's own text.
struct HttpError {
    std::string message;
    const std::string& display() const { return message; }
    friend bool operator==(const HttpError&, const HttpError&) = default;
};

class CloudAccessError {
public:
    enum Kind { Unreachable, NoValidToken };

    // NoValidToken only; see the file comment.
    CloudAccessError(Kind kind) : kind_(kind) {
        if (kind != NoValidToken) std::abort();
    }

    // The access token ran out and its refresh failed for a passing reason (that failure's text).
    static CloudAccessError unreachable(std::string text) { return CloudAccessError(Kind::Unreachable, std::move(text)); }
    // The refresh was refused for good: the account has to be paired again.
    static CloudAccessError no_valid_token() { return CloudAccessError(Kind::NoValidToken, {}); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }  // empty for NoValidToken
    std::string debug_string() const;

    friend bool operator==(const CloudAccessError&, const CloudAccessError&) = default;
    friend bool operator==(const CloudAccessError& e, Kind k) { return e.kind() == k; }

private:
    CloudAccessError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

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
    ProxyError(HttpError error) : value_(std::move(error)) {}
    ProxyError(queue::QueueError error) : value_(std::move(error)) {}
    ProxyError(json::Error error) : value_(std::move(error)) {}
    // NoValidToken becomes Token("Re-Onboarding erforderlich"), Unreachable passes its text on.
    ProxyError(const CloudAccessError& error);

    static ProxyError http(std::string message) { return ProxyError(HttpError{std::move(message)}); }
    static ProxyError server(std::uint16_t status, std::string body) { return ProxyError(ServerData{status, std::move(body)}); }
    static ProxyError auth() { return ProxyError(AuthData{}); }
    static ProxyError token(std::string text) { return ProxyError(TokenData{std::move(text)}); }
    // An attachment file that could not be read: Server with status 0.
    static ProxyError attachment_unreadable(std::error_code code);
    // The retries after answers of 500 or higher are used up: Server with the last status seen.
    static ProxyError retries_exhausted(std::uint16_t last_status, std::uint32_t attempts);

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // The carried values; null (or empty/0) when the error is of another kind.
    const HttpError* http_error() const { return std::get_if<HttpError>(&value_); }
    const queue::QueueError* queue_error() const { return std::get_if<queue::QueueError>(&value_); }
    const json::Error* json_error() const { return std::get_if<json::Error>(&value_); }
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
    std::variant<HttpError, queue::QueueError, json::Error, ServerData, AuthData, TokenData> value_;
};

class DavezizorError {
public:
    enum Kind { Busy, Unsupported, Config, Io };

    // Busy and Unsupported only; see the file comment.
    DavezizorError(Kind kind) : kind_(kind) {
        if (kind != Busy && kind != Unsupported) std::abort();
    }

    static DavezizorError busy() { return DavezizorError(Kind::Busy, {}, {}); }
    static DavezizorError unsupported() { return DavezizorError(Kind::Unsupported, {}, {}); }
    static DavezizorError config(std::string text) { return DavezizorError(Kind::Config, std::move(text), {}); }
    static DavezizorError io(std::error_code code) { return DavezizorError(Kind::Io, {}, code); }

    Kind kind() const { return kind_; }
    bool is_busy() const { return kind_ == Kind::Busy; }
    const std::string& text() const { return text_; }      // Config: what is wrong; else empty
    const std::error_code& code() const { return code_; }  // Io: the system's error; else none

    std::string display() const;

    friend bool operator==(const DavezizorError&, const DavezizorError&) = default;
    friend bool operator==(const DavezizorError& e, Kind k) { return e.kind() == k; }

private:
    DavezizorError(Kind kind, std::string text, std::error_code code)
        : kind_(kind), text_(std::move(text)), code_(code) {}
    Kind kind_;
    std::string text_;
    std::error_code code_;
};

class RefreshError {
public:
    enum Kind { Unauthorized, Revoked, Transient };

    // Unauthorized and Revoked only; see the file comment.
    RefreshError(Kind kind) : kind_(kind) {
        if (kind != Unauthorized && kind != Revoked) std::abort();
    }

    static RefreshError unauthorized() { return RefreshError(Kind::Unauthorized, {}); }
    static RefreshError revoked() { return RefreshError(Kind::Revoked, {}); }
    static RefreshError transient(std::string text) { return RefreshError(Kind::Transient, std::move(text)); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }  // Transient: the reason; else empty
    std::string debug_string() const;

    friend bool operator==(const RefreshError&, const RefreshError&) = default;
    friend bool operator==(const RefreshError& e, Kind k) { return e.kind() == k; }

private:
    RefreshError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The class of a resource call the cloud answered with `status` outside 200..299: 401 is
// Unauthorized; 403 whose JSON answer has `error` "client_revoked" is Revoked; anything else is
// Transient("HTTP {status}").
RefreshError refresh_error_from_status(std::uint16_t status, std::string_view body);

// The text under the key `error` of an answer body that is one JSON object; none when the body is
// not such an object or holds no text there.
std::optional<std::string> answer_error_text(std::string_view body);

// `text` in double quotes with quotes, backslashes and control characters escaped, as the debug
// forms show carried texts.
std::string debug_quoted(std::string_view text);

}  // namespace proxy_core::records

namespace proxy_core::upload {

// "Upload eines Ergebnisses von der Cloud abgelehnt: {}" with the cloud's reason.
std::string rejected_message(std::string_view reason);

// The reason the cloud gave for refusing an upload: the text under `error` of its JSON answer, or
// "HTTP {status}" when the answer is not a JSON object or has no text there.
std::string rejection_reason(std::uint16_t status, std::string_view body);

// A Server error the upload worker records as a rejection of the result: status 400..499 except
// 404, 408 and 429 (those may pass and are retried).
bool is_rejection(const records::ProxyError& error);

}  // namespace proxy_core::upload
