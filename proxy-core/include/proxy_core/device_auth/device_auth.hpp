// Binding an account with the OAuth 2.0 device authorisation grant, and keeping it alive with the
// refresh-token grant: the three OAuth requests of the cloud client and the small functions they
// share.
//
// Contract:
// - All three requests are POSTs with a form body, fields in a fixed order, `client_secret` always
//   present and empty, no bearer token. They hold no state; callers keep the device code, poll again
//   when they see fit, and store the tokens (the refresh's caller persists `Renewed`).
// - Each request is bounded by `kOAuthTimeout` (30 s), so that one stalled socket cannot hold a
//   caller (the refresh runs under the account's refresh lock) for ever.
// - `expires_at` of a new token set counts from the moment the answer's status line and headers
//   arrived, before its body was read.
// - Failures are values: the refresh is `Terminal` only for "invalid_grant", "invalid_client",
//   "unauthorized_client" and for a token set without device client id; everything else is
//   `Transient`. An error answer's body never reaches a text whole: only its OAuth error code, or an
//   excerpt of at most 200 characters (`body_excerpt`). No token appears in any text.
// - The `*_blocking` forms do the same on the calling thread (run them through run_blocking); the
//   others are coroutines that use the HTTP client's `send`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/records/token.hpp"

namespace proxy_core::device_auth {

// This module's log target. Its lines never carry a token, a bearer header, a URL with its query or
// a whole body (excerpts only).
inline constexpr std::string_view kLogTarget = "proxy_core::device_auth";

using records::DeviceAuthorization;
using records::TokenSet;

inline constexpr std::chrono::milliseconds kOAuthTimeout = std::chrono::seconds(30);

// `base` without its trailing "/" characters, then the endpoint's path.
std::string device_authorization_url(std::string_view base);
std::string token_url(std::string_view base);

class DeviceAuthError {
public:
    enum Kind { Network, Http, Unreadable };

    static DeviceAuthError network(std::string kind_text, std::string cause, std::string url);
    static DeviceAuthError http(long status, std::string url, std::string excerpt);
    static DeviceAuthError unreadable(std::string url);

    Kind kind() const { return kind_; }
    long status() const { return status_; }  // Http: the status; else 0
    // "{kind}: {cause} (Ziel: {url})", "Server-Fehler (HTTP {status}) von {url}: {excerpt}" or
    // "Antwort von {url} konnte nicht gelesen werden".
    std::string display() const;

    friend bool operator==(const DeviceAuthError&, const DeviceAuthError&) = default;

private:
    DeviceAuthError(Kind kind, long status, std::string a, std::string b, std::string url)
        : kind_(kind), status_(status), a_(std::move(a)), b_(std::move(b)), url_(std::move(url)) {}
    Kind kind_;
    long status_ = 0;
    std::string a_, b_;  // Network: kind text and cause; Http: the excerpt in b_
    std::string url_;
};

struct DevicePollOutcome {
    enum Kind { Pending, SlowDown, Success, ExpiredToken, AccessDenied, Error };
    Kind kind = Error;
    std::optional<TokenSet> tokens;  // Success
    std::string message;             // Error

    // The case name, also the value of the log field `outcome`.
    std::string_view name() const;
    friend bool operator==(const DevicePollOutcome&, const DevicePollOutcome&) = default;
};

struct RefreshOutcome {
    enum Kind { Renewed, Terminal, Transient };
    Kind kind = Transient;
    std::optional<TokenSet> tokens;  // Renewed
    std::string message;             // Transient
    friend bool operator==(const RefreshOutcome&, const RefreshOutcome&) = default;
};

// "Zeitüberschreitung", "Verbindung fehlgeschlagen", "Ungültige Server-Adresse" or "Netzwerkfehler".
std::string_view network_error_text(const http::HttpError& error);
// The innermost cause's text: the HTTP client's own message.
std::string root_cause_text(const http::HttpError& error);
// Trimmed; "(leere Antwort)" when nothing is left; more than 200 characters are cut to 200 and "…".
std::string body_excerpt(std::string_view text);
// "authorization_pending", "slow_down", "expired_token", "access_denied"; any other code is Error
// with "Unerwarteter OAuth-Fehler: {}".
DevicePollOutcome parse_poll_error(std::string_view code);
// A fresh version-4 UUID, lower-case and hyphenated.
std::string new_uuid_string();

// The requests as they are sent (exposed so that their exact form can be checked).
http::Request device_authorization_request(std::string_view base, std::string_view client_id);
http::Request device_token_request(std::string_view base, std::string_view client_id, std::string_view device_code);
http::Request token_refresh_form(std::string_view base, std::string_view device_client_id,
                                 std::string_view refresh_token);

asio::awaitable<std::expected<DeviceAuthorization, DeviceAuthError>> request_device_authorization(
    const http::Client& client, std::string base, std::string client_id);
asio::awaitable<DevicePollOutcome> poll_device_token(const http::Client& client, std::string base,
                                                     std::string client_id, std::string device_code);
asio::awaitable<RefreshOutcome> token_refresh_request(const http::Client& client, std::string base, TokenSet tokens);

RefreshOutcome token_refresh_blocking(const http::Client& client, std::string_view base, const TokenSet& tokens,
                                      const async::CancelToken& cancel = {});

}  // namespace proxy_core::device_auth
