/*
 * Sends the account information, customer lookup, customer search and logout requests to the
 * cloud. The functions that are handed a base and an access token make at most one request and
 * leave a 401 to their caller. Those that are handed a CloudClient take the token from
 * refresh_if_skewed and, after a 401, get another from refresh_after_401 and repeat the request
 * once. Query failures travel as RefreshError and logout outcomes as LogoutReply; the
 * account-level functions reduce both to the few results their callers can act on.
 */
#include "proxy_core/cloud/queries.hpp"

#include <utility>

#include <fmt/format.h>

#include "proxy_core/log/log.hpp"
#include "proxy_core/http/text.hpp"

namespace proxy_core::cloud {

namespace {

// The account information is the engine's business: its lines go under the engine's target.
constexpr std::string_view kEngineTarget = "proxy_core::engine";

// Compared with http::character_count, not with the byte size, so a multi-byte letter does not
// help a short text over the limit.
constexpr std::size_t kMinSearchCharacters = 3;

// Sends a GET of a resource and reads its envelope with `parse`.
template <typename Parse>
asio::awaitable<std::expected<decltype(std::declval<Parse>()(std::string_view())->data), RefreshError>> get_envelope(
    const http::Client& client, http::Request request, Parse parse) {
    // The client is only referenced while this coroutine is suspended, so it must outlive the
    // awaited call.
    auto sent = co_await client.send(std::move(request));
    auto checked = check_response(std::move(sent));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto inner = read_data_envelope(*checked, parse);
    // A successful status with an unreadable envelope counts as transient, so fetch_me_checked
    // reports it as Passing, not Final.
    if (!inner) co_return std::unexpected(RefreshError::transient(std::move(inner.error())));
    co_return std::move(*inner);
}

}  // namespace

asio::awaitable<std::expected<records::MeResponse, RefreshError>> fetch_me(std::string base, const http::Client& client,
                                                                           std::string access_token) {
    // The base and the token are taken by value, so they live in the coroutine frame and do not
    // depend on the caller's strings.
    auto request = resource_request(http::Method::Get, base, "me", access_token, kQueryTimeout);
    co_return co_await get_envelope(client, std::move(request), records::parse_me_envelope);
}

// Tells its caller whether asking again can help: Final stands for a missing valid token or a
// revoked device, Passing for every other failure.
asio::awaitable<std::expected<records::MeResponse, MeFailure>> fetch_me_checked(CloudClient& account) {
    auto token = co_await refresh_if_skewed(account);
    if (!token) {
        VELMOR_LOG_WARN(kEngineTarget, "Cloud-Auskunft übersprungen: kein gültiges Access-Token",
                        {"tenant_id", account.tenant_id()});
        co_return std::unexpected(token.error() == CloudAccessError::NoValidToken ? MeFailure::Final
                                                                                  : MeFailure::Passing);
    }
    auto me = co_await fetch_me(account.base_url(), account.http(), *token);
    // Only Unauthorized leads to a refresh; a revoked device or a transient failure falls through
    // to the handling below without a second request.
    if (!me && me.error() == RefreshError::Unauthorized) {
        auto fresh = co_await refresh_after_401(account);
        if (!fresh) {
            VELMOR_LOG_WARN(kEngineTarget, "Cloud-Auskunft: Token-Refresh fehlgeschlagen",
                            {"tenant_id", account.tenant_id()});
            co_return std::unexpected(fresh.error() == CloudAccessError::NoValidToken ? MeFailure::Final
                                                                                      : MeFailure::Passing);
        }
        // The repeat is the last attempt. A second 401 is not Revoked and so ends as Passing: 401,
        // refresh, 401 gives Passing, while 401, refresh, Revoked gives Final.
        me = co_await fetch_me(account.base_url(), account.http(), *fresh);
        // The second answer's failure has no line of its own.
        if (!me) co_return std::unexpected(me.error() == RefreshError::Revoked ? MeFailure::Final : MeFailure::Passing);
        co_return std::move(*me);
    }
    if (!me) {
        if (me.error() == RefreshError::Revoked) {
            VELMOR_LOG_WARN(kEngineTarget, "Cloud-Auskunft: Gerät ist widerrufen", {"tenant_id", account.tenant_id()});
            co_return std::unexpected(MeFailure::Final);
        }
        VELMOR_LOG_WARN(kEngineTarget, fmt::format("Cloud-Auskunft nicht abrufbar: {}", me.error().text()),
                        {"tenant_id", account.tenant_id()});
        co_return std::unexpected(MeFailure::Passing);
    }
    co_return std::move(*me);
}

asio::awaitable<std::optional<records::MeResponse>> fetch_me_with_refresh(CloudClient& account) {
    auto me = co_await fetch_me_checked(account);
    // Final and Passing both become an empty result here; a caller that must tell them apart needs
    // fetch_me_checked.
    if (!me) co_return std::nullopt;
    co_return std::move(*me);
}

asio::awaitable<std::expected<std::optional<records::CustomerLookupResponse>, RefreshError>> customer_lookup(
    std::optional<std::string> customer_number, std::optional<std::string> social_number, std::string base,
    const http::Client& client, std::string access_token) {
    std::vector<std::pair<std::string, std::string>> query;
    // Each number is sent only when given; with neither, the request still goes out with an empty
    // parameter list.
    if (customer_number) query.emplace_back("customer_number", *customer_number);
    if (social_number) query.emplace_back("social_number", *social_number);
    auto request = resource_request(http::Method::Get, base, "customers/lookup", access_token, kQueryTimeout);
    request.url = http::with_query(std::move(request.url), query);
    // Added to the 401 that resource_request has already put in the list, because the status alone
    // answers the lookup.
    request.skip_body_for.push_back(404);
    auto sent = co_await client.send(std::move(request));
    // Must come before check_response, which would turn the 404 into an error. An unknown customer
    // is a success with an empty optional, distinct from a failed lookup.
    if (sent && sent->status == 404) co_return std::optional<records::CustomerLookupResponse>();
    auto checked = check_response(std::move(sent));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto inner = read_data_envelope(*checked, records::parse_customer_lookup_envelope);
    if (!inner) co_return std::unexpected(RefreshError::transient(std::move(inner.error())));
    co_return std::optional<records::CustomerLookupResponse>(std::move(*inner));
}

asio::awaitable<std::expected<std::vector<records::CustomerRecord>, RefreshError>> customer_search(
    std::string base, std::string access_token, std::string text, const http::Client& client) {
    // Too short a text is answered with an empty list and no request: a count of 2 returns here, a
    // count of 3 is sent.
    if (http::character_count(text) < kMinSearchCharacters) co_return std::vector<records::CustomerRecord>();
    auto request = resource_request(http::Method::Get, base, "customers/search", access_token, kQueryTimeout);
    request.url = http::with_query(std::move(request.url), {{"q", text}});
    co_return co_await get_envelope(client, std::move(request), records::parse_customer_search_envelope);
}

asio::awaitable<LogoutReply> logout_request(std::string base, const http::Client& client, std::string access_token) {
    auto request = resource_request(http::Method::Post, base, "logout", access_token, kLogoutTimeout);
    auto sent = co_await client.send(std::move(request));
    // Unlike the queries, logout does not use check_response, since it has to keep Accepted,
    // Unauthorized and Failure apart.
    if (!sent) co_return LogoutReply{LogoutReply::Failure, fmt::format("Netzwerkfehler: {}", sent.error().message)};
    if (sent->success()) co_return LogoutReply{LogoutReply::Accepted, {}};
    if (sent->status == 401) co_return LogoutReply{LogoutReply::Unauthorized, {}};
    // A 403 means the cloud has dropped the device already only when it says so.
    if (sent->status == 403 && sent->body && error_code_of_body(*sent->body) == "client_revoked") {
        co_return LogoutReply{LogoutReply::Accepted, {}};
    }
    // Any other status ends here, including a 403 without a body or with another error code, which
    // yields "HTTP 403".
    co_return LogoutReply{LogoutReply::Failure, fmt::format("HTTP {}", sent->status)};
}

asio::awaitable<std::expected<void, CloudAccessError>> server_logout(CloudClient& account) {
    auto token = co_await refresh_if_skewed(account);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Accepted covers both a fresh logout and a device the cloud had already dropped, so repeating
    // a logout that went through is not an error.
    auto reply = co_await logout_request(account.base_url(), account.http(), *token);
    if (reply.kind == LogoutReply::Unauthorized) {
        VELMOR_LOG_WARN(kLogTarget, "daveziz/logout mit HTTP 401 abgelehnt → Token-Refresh");
        auto fresh = co_await refresh_after_401(account);
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        reply = co_await logout_request(account.base_url(), account.http(), *fresh);
        // A second 401 is reported as unreachable rather than refreshed again, which bounds the
        // exchange at two logout requests.
        if (reply.kind == LogoutReply::Unauthorized)
            co_return std::unexpected(CloudAccessError::unreachable("HTTP 401"));
    }
    // Reached by the first reply and by the repeated one, so a Failure from either carries its own
    // text to the caller.
    if (reply.kind == LogoutReply::Failure)
        co_return std::unexpected(CloudAccessError::unreachable(std::move(reply.text)));
    co_return std::expected<void, CloudAccessError>();
}

}  // namespace proxy_core::cloud
