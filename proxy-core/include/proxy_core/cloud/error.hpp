// Why a call of the cloud failed, for log lines (debug_string() only, no display text):
//   RefreshError     the class of a failed cloud resource call: Unauthorized, Revoked, Transient("text").
//   CloudAccessError why no usable access token could be had: Unreachable("text"), NoValidToken. On
//                    the upload road it becomes ProxyError::Token (upload/error.hpp).
//
// Each Kind is unscoped inside its class, so RefreshError::Kind::Revoked and RefreshError::Revoked
// name the same variant, and `error == RefreshError::Revoked` compares the kind. The kinds that carry
// nothing (RefreshError Unauthorized/Revoked, CloudAccessError NoValidToken) also convert to an
// error; converting any other kind is a programming error and aborts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace proxy_core::cloud {

class CloudAccessError {
public:
    enum Kind { Unreachable, NoValidToken };

    // NoValidToken only; see the file comment.
    CloudAccessError(Kind kind) : kind_(kind) {
        if (kind != NoValidToken) std::abort();
    }

    // The access token ran out and its refresh failed for a passing reason (that failure's text).
    static CloudAccessError unreachable(std::string text) {
        return CloudAccessError(Kind::Unreachable, std::move(text));
    }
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

}  // namespace proxy_core::cloud
