/*
 * Runs the OAuth device flow: it requests a device authorization, polls for the token and later
 * renews tokens. In each step a builder makes a form POST, the client sends it, and an interpret
 * function turns transport result, status and body into one outcome, logging on the way. No state
 * is kept and nothing is repeated here, so the pace of polling and the reaction to an outcome
 * belong to the caller. The device code must be at hand before a poll, and a refresh needs a token
 * set that holds its device client id.
 */
#include "proxy_core/device_auth/device_auth.hpp"

#include <fmt/format.h>

#include <utility>

#include "proxy_core/log/log.hpp"
#include "proxy_core/http/text.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::device_auth {

namespace {

using http::Response;
using http::HttpError;
using Sent = std::expected<Response, HttpError>;

// Counted in characters, not bytes; body_excerpt adds the ellipsis on top, so a shortened text has
// 201 characters.
constexpr std::size_t kExcerptCharacters = 200;

// The three OAuth requests are all built here, which gives them the same method, timeout and form
// encoding.
http::Request oauth_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Request request{.method = http::Method::Post, .url = std::move(url), .timeout = kOAuthTimeout};
    request.form(fields);
    return request;
}

// Has the same layout as the Network case of DeviceAuthError::display, for the outcomes that carry
// a plain message instead of an error object.
std::string network_message(const HttpError& error, const std::string& url) {
    return fmt::format("{}: {} (Ziel: {})", network_error_text(error), root_cause_text(error), url);
}

// Compares with fixed ASCII characters, so the bytes of a multibyte UTF-8 character never match.
// std::isspace would depend on the locale and is undefined for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and is valid only as long as that text. Input made
// up only of white space gives an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Checks in order of what is known: no response at all, a status that is not a success, then a
// body that cannot be used. Each failure becomes a DeviceAuthError of its own kind and is logged
// before it is returned.
std::expected<DeviceAuthorization, DeviceAuthError> interpret_authorization(const Sent& sent, const std::string& url,
                                                                            std::string_view client_id) {
    if (!sent) {
        auto error =
            DeviceAuthError::network(std::string(network_error_text(sent.error())), root_cause_text(sent.error()), url);
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Device-Authorization: {}", error.display()));
        return std::unexpected(std::move(error));
    }
    if (!sent->success()) {
        // A body that could not be read counts as empty here, so the status is still reported and
        // the excerpt reads "(leere Antwort)".
        const std::string body = sent->body.value_or(std::string());
        auto error = DeviceAuthError::http(sent->status, url, body_excerpt(body));
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Device-Authorization abgelehnt: {}", error.display()),
                        {"status", sent->status}, {"client_id", client_id});
        return std::unexpected(std::move(error));
    }
    // Stays empty both when the body could not be read and when it could not be parsed; the two
    // cases share the one unreadable error below.
    std::optional<DeviceAuthorization> parsed;
    if (sent->body) {
        if (auto a = records::parse_device_authorization(*sent->body)) parsed = std::move(*a);
    }
    if (!parsed) {
        auto error = DeviceAuthError::unreadable(url);
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Device-Authorization: {}", error.display()));
        return std::unexpected(std::move(error));
    }
    VELMOR_LOG_INFO(kLogTarget, "Device-Authorization erhalten", {"interval", parsed->interval},
                    {"expires_in", parsed->expires_in});
    return std::move(*parsed);
}

// Turns the answer to a single poll into an outcome and never fails outright: transport errors and
// unreadable or unparsable bodies come back as Error with a message.
DevicePollOutcome interpret_poll(const Sent& sent, const std::string& url) {
    auto error = [](std::string message) {
        return DevicePollOutcome{DevicePollOutcome::Error, std::nullopt, std::move(message)};
    };
    if (!sent) {
        std::string message = network_message(sent.error(), url);
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Device-Token-Poll: {}", message));
        return error(std::move(message));
    }
    // Comes before the status check because both branches below parse the body; a rejection
    // without its error code could not be told apart from a pending login.
    if (!sent->body) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Device-Token-Poll: Antwort unlesbar: {}", sent->body.error().message),
                        {"status", sent->status});
        return error(fmt::format("Antwort unlesbar: {}", sent->body.error().message));
    }
    DevicePollOutcome outcome;
    if (sent->success()) {
        if (auto response = records::parse_token_response(*sent->body)) {
            // The arrival time of the headers goes along with the response, so the token set is
            // built from when the server answered and not from when parsing finished.
            outcome = {DevicePollOutcome::Success, records::token_set_from_response(*response, sent->headers_at), {}};
        } else {
            outcome = error("Token-Antwort nicht parsebar");
        }
    } else if (auto oauth = records::parse_token_error_response(*sent->body)) {
        // A rejected poll is the normal case while the user has not confirmed yet: a failure
        // status with "authorization_pending" gives Pending, not Error.
        outcome = parse_poll_error(oauth->error);
    } else {
        outcome = error("Fehler-Antwort nicht parsebar");
    }
    // Each parsed answer is logged at debug level by status and outcome name; only Error and
    // Success get a further, more visible entry, so repeated pending polls do not fill the log.
    VELMOR_LOG_DEBUG(kLogTarget, "Device-Token-Poll beantwortet", {"status", sent->status},
                     {"outcome", outcome.name()});
    if (outcome.kind == DevicePollOutcome::Error)
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Device-Token-Poll fehlgeschlagen: {}", outcome.message));
    if (outcome.kind == DevicePollOutcome::Success) VELMOR_LOG_INFO(kLogTarget, "Token erhalten");
    return outcome;
}

// Renewed carries the new token set, Transient a message, and Terminal neither. Terminal is
// reserved for three OAuth codes; whatever else goes wrong stays Transient, so a network drop or a
// server error does not force a new onboarding.
RefreshOutcome interpret_refresh(const Sent& sent, const std::string& url, const TokenSet& old) {
    auto transient = [](std::string message) {
        return RefreshOutcome{RefreshOutcome::Transient, std::nullopt, std::move(message)};
    };
    if (!sent) {
        std::string message = network_message(sent.error(), url);
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Token-Refresh: {}", message));
        return transient(std::move(message));
    }
    if (!sent->body) {
        std::string message = fmt::format("Antwort von {} unlesbar: {}", url, root_cause_text(sent->body.error()));
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Token-Refresh: {}", message), {"status", sent->status});
        return transient(std::move(message));
    }
    if (sent->success()) {
        auto response = records::parse_token_response(*sent->body);
        if (!response) {
            std::string message = fmt::format("Refresh-Antwort von {} nicht parsebar", url);
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Token-Refresh: {}", message));
            return transient(std::move(message));
        }
        VELMOR_LOG_INFO(kLogTarget, "Token erneuert", {"expires_in", response->expires_in});
        // The client id is taken over from the old set, as refresh_impossible ends a set without
        // one as Terminal.
        return {RefreshOutcome::Renewed,
                records::token_set_from_response(*response, sent->headers_at, old.device_client_id),
                {}};
    }
    std::string detail;
    if (auto oauth = records::parse_token_error_response(*sent->body)) {
        const std::string& code = oauth->error;
        // The code decides here, not the status: "invalid_grant" is terminal with any failure
        // status, while "invalid_request" with HTTP 400 falls through to Transient.
        if (code == "invalid_grant" || code == "invalid_client" || code == "unauthorized_client") {
            VELMOR_LOG_WARN(kLogTarget, "Token-Refresh terminal abgelehnt → Re-Onboarding erforderlich",
                            {"status", sent->status}, {"code", code});
            return {RefreshOutcome::Terminal, std::nullopt, {}};
        }
        // A blank code adds nothing to the message; body_excerpt would otherwise turn it into
        // "(leere Antwort)". Other codes are shortened like a body.
        if (!trim(code).empty()) detail = ": " + body_excerpt(code);
    }
    std::string message = fmt::format("Refresh fehlgeschlagen (HTTP {}) von {}{}", sent->status, url, detail);
    VELMOR_LOG_WARN(kLogTarget, fmt::format("Token-Refresh transient fehlgeschlagen: {}", message),
                    {"status", sent->status});
    return transient(std::move(message));
}

// Returns nullopt when a refresh can be tried. Both refresh functions must call it first, since
// they dereference device_client_id right after it.
std::optional<RefreshOutcome> refresh_impossible(const TokenSet& tokens) {
    if (tokens.device_client_id) return std::nullopt;
    VELMOR_LOG_WARN(
        kLogTarget,
        "Token-Refresh nicht möglich: gespeichertes Token-Set ohne Device-Client-ID (Kopplung vor DEV-1111) → "
        "Re-Onboarding");
    return RefreshOutcome{RefreshOutcome::Terminal, std::nullopt, {}};
}

}  // namespace

// Trailing slashes are removed first, so a base with or without one gives the same address and no
// double slash before the path.
std::string device_authorization_url(std::string_view base) {
    return std::string(http::strip_trailing_slashes(base)) + "/api/oauth/v2/device_authorization";
}

std::string token_url(std::string_view base) {
    return std::string(http::strip_trailing_slashes(base)) + "/api/oauth/v2/token";
}

DeviceAuthError DeviceAuthError::network(std::string kind_text, std::string cause, std::string url) {
    return DeviceAuthError(Network, 0, std::move(kind_text), std::move(cause), std::move(url));
}
// The excerpt goes into the second text slot, the one display reads for Http; the first stays
// empty.
DeviceAuthError DeviceAuthError::http(long status, std::string url, std::string excerpt) {
    return DeviceAuthError(Http, status, {}, std::move(excerpt), std::move(url));
}
DeviceAuthError DeviceAuthError::unreadable(std::string url) {
    return DeviceAuthError(Unreadable, 0, {}, {}, std::move(url));
}

std::string DeviceAuthError::display() const {
    switch (kind_) {
        case Network: return fmt::format("{}: {} (Ziel: {})", a_, b_, url_);
        case Http: return fmt::format("Server-Fehler (HTTP {}) von {}: {}", status_, url_, b_);
        case Unreadable: return fmt::format("Antwort von {} konnte nicht gelesen werden", url_);
    }
    // Reached only if kind_ holds a value outside the enumeration; the switch has no default.
    return {};
}

std::string_view DevicePollOutcome::name() const {
    switch (kind) {
        case Pending: return "Pending";
        case SlowDown: return "SlowDown";
        case Success: return "Success";
        case ExpiredToken: return "ExpiredToken";
        case AccessDenied: return "AccessDenied";
        case Error: return "Error";
    }
    return "Error";
}

// Kinds without a text of their own fall under the general "Netzwerkfehler".
std::string_view network_error_text(const http::HttpError& error) {
    switch (error.kind) {
        case http::ErrorKind::Timeout: return "Zeitüberschreitung";
        case http::ErrorKind::Connect: return "Verbindung fehlgeschlagen";
        case http::ErrorKind::InvalidAddress: return "Ungültige Server-Adresse";
        default: return "Netzwerkfehler";
    }
}

std::string root_cause_text(const http::HttpError& error) { return error.message; }

// Trims, repairs the encoding and only then counts, so the limit applies to the text that is
// shown. Empty or blank input gives a fixed text, which keeps messages from ending in nothing.
std::string body_excerpt(std::string_view text) {
    std::string valid = util::to_valid_utf8(trim(text));
    if (valid.empty()) return "(leere Antwort)";
    if (http::character_count(valid) <= kExcerptCharacters) return valid;
    // substr counts bytes, so the character limit is converted first: 300 times "ä" is 600 bytes
    // and is cut after 400, between two characters.
    return valid.substr(0, http::prefix_bytes(valid, kExcerptCharacters)) + "…";
}

// The comparison is exact. A code outside these four, such as "invalid_grant", becomes Error with
// the code in its message.
DevicePollOutcome parse_poll_error(std::string_view code) {
    if (code == "authorization_pending") return {DevicePollOutcome::Pending, std::nullopt, {}};
    if (code == "slow_down") return {DevicePollOutcome::SlowDown, std::nullopt, {}};
    if (code == "expired_token") return {DevicePollOutcome::ExpiredToken, std::nullopt, {}};
    if (code == "access_denied") return {DevicePollOutcome::AccessDenied, std::nullopt, {}};
    return {DevicePollOutcome::Error, std::nullopt, fmt::format("Unerwarteter OAuth-Fehler: {}", code)};
}

std::string new_uuid_string() { return util::Uuid::new_v4().to_string(); }

http::Request device_authorization_request(std::string_view base, std::string_view client_id) {
    return oauth_form(device_authorization_url(base),
                      {{"client_id", std::string(client_id)}, {"client_secret", ""}, {"scope", "daveziz"}});
}

http::Request device_token_request(std::string_view base, std::string_view client_id, std::string_view device_code) {
    return oauth_form(token_url(base), {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                        {"device_code", std::string(device_code)},
                                        {"client_id", std::string(client_id)},
                                        {"client_secret", ""}});
}

http::Request token_refresh_form(std::string_view base, std::string_view device_client_id,
                                 std::string_view refresh_token) {
    return oauth_form(token_url(base), {{"grant_type", "refresh_token"},
                                        {"refresh_token", std::string(refresh_token)},
                                        {"client_id", std::string(device_client_id)},
                                        {"client_secret", ""}});
}

// The strings are taken by value because the coroutine may run on after the caller's arguments are
// gone. The client is only referenced and must outlive the awaited operation.
asio::awaitable<std::expected<DeviceAuthorization, DeviceAuthError>> request_device_authorization(
    const http::Client& client, std::string base, std::string client_id) {
    auto request = device_authorization_request(base, client_id);
    VELMOR_LOG_DEBUG(kLogTarget, "Device-Authorization wird angefordert", {"url", http::without_query(request.url)},
                     {"client_id", client_id});
    // Copied before the request is moved into send, because the error texts still need the address
    // afterwards.
    const std::string url = request.url;
    auto sent = co_await client.send(std::move(request));
    co_return interpret_authorization(sent, url, client_id);
}

asio::awaitable<DevicePollOutcome> poll_device_token(const http::Client& client, std::string base,
                                                     std::string client_id, std::string device_code) {
    auto request = device_token_request(base, client_id, device_code);
    VELMOR_LOG_DEBUG(kLogTarget, "Device-Token-Poll wird gesendet");
    const std::string url = request.url;
    auto sent = co_await client.send(std::move(request));
    co_return interpret_poll(sent, url);
}

// Without a device client id it finishes without sending anything. The token set is held by value,
// as it is read again after the suspension.
asio::awaitable<RefreshOutcome> token_refresh_request(const http::Client& client, std::string base, TokenSet tokens) {
    if (auto impossible = refresh_impossible(tokens)) co_return std::move(*impossible);
    auto request = token_refresh_form(base, *tokens.device_client_id, tokens.refresh_token);
    VELMOR_LOG_DEBUG(kLogTarget, "Token-Refresh wird gesendet", {"client_id", *tokens.device_client_id});
    const std::string url = request.url;
    auto sent = co_await client.send(std::move(request));
    co_return interpret_refresh(sent, url, tokens);
}

// Does the same as token_refresh_request on the calling thread and can be cancelled through the
// token. Sharing the check, the form and interpret_refresh keeps the outcomes of both the same.
RefreshOutcome token_refresh_blocking(const http::Client& client, std::string_view base, const TokenSet& tokens,
                                      const async::CancelToken& cancel) {
    if (auto impossible = refresh_impossible(tokens)) return std::move(*impossible);
    const auto request = token_refresh_form(base, *tokens.device_client_id, tokens.refresh_token);
    VELMOR_LOG_DEBUG(kLogTarget, "Token-Refresh wird gesendet", {"client_id", *tokens.device_client_id});
    // perform only gets to read the const request, so its address can be used here without a copy.
    return interpret_refresh(client.perform(request, cancel), request.url, tokens);
}

}  // namespace proxy_core::device_auth
