// The per-account cloud client: the one object through which every cloud call of an account gets a
// valid access token.
//
// Contract:
// - It holds the account's token set behind an asynchronous refresh lock (one holder at a time,
//   waiters yield to the runtime). `refresh_if_skewed` hands out the current access token, refreshing
//   first when `skew` (60 s) or less remain; `refresh_after_401` always refreshes. A renewed token
//   set is written to the token store at once; a failed write is logged and the new tokens are used
//   in memory all the same.
// - The lock is held across the whole refresh, request and store write included, so one account
//   refreshes at most once at a time, and a caller that waited for the lock sees the renewed tokens
//   (its proactive test then finds enough time left and sends nothing). The refresh lock is always
//   taken before the token store's lock, never the other way round.
// - Before a refresh the stored token set is read again under the lock: when another holder of the
//   same account (a command's own client, or a refresh that was abandoned after it had been stored)
//   renewed the tokens since this client last saw the store, the stored set is taken, so a rotated
//   refresh token is never sent again (that would be refused for good and cost the account).
// - The refresh and its store write run together on the blocking pool: when the caller is aborted
//   midway, the lock is released and the tokens in memory stay as they were, but the refresh request
//   is not cut off (the cloud may have rotated the tokens already): its renewal is still stored, and
//   taken up by the next refresh through the re-read above.
// - `NoValidToken`: the refresh was refused for good (or the token set has no device client id); the
//   caller decides about re-onboarding. `Unreachable`: a passing failure with its German text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/token_store/token_store.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/cloud/error.hpp"

namespace proxy_core::cloud {

// This module's log target. Its lines never carry a token, a bearer header, a URL with its query or
// a whole body (excerpts only).
inline constexpr std::string_view kLogTarget = "proxy_core::cloud";

inline constexpr std::chrono::seconds kRefreshSkew{60};

class AsyncLock;

class CloudClient {
public:
    struct Options {
        std::chrono::seconds skew = kRefreshSkew;
        http::UnixClock clock{};              // default: the system time in Unix seconds
        async::BlockingPool* pool = nullptr;  // default: the process-wide blocking pool
    };

    CloudClient(std::string base_url, std::shared_ptr<http::Client> http,
                std::shared_ptr<token_store::BindingStore> store, std::string tenant_id, records::TokenSet tokens,
                Options options);
    CloudClient(std::string base_url, std::shared_ptr<http::Client> http,
                std::shared_ptr<token_store::BindingStore> store, std::string tenant_id, records::TokenSet tokens)
        : CloudClient(std::move(base_url), std::move(http), std::move(store), std::move(tenant_id), std::move(tokens),
                      Options{}) {}
    ~CloudClient();
    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

    const std::string& base_url() const { return base_url_; }
    const std::string& tenant_id() const { return tenant_id_; }
    const http::Client& http() const { return *http_; }

    // A copy of the tokens in memory (takes the lock for a moment).
    asio::awaitable<records::TokenSet> current_tokens();

private:
    friend asio::awaitable<std::expected<std::string, CloudAccessError>> refresh_if_skewed(CloudClient& client);
    friend asio::awaitable<std::expected<std::string, CloudAccessError>> refresh_after_401(CloudClient& client);
    asio::awaitable<std::expected<std::string, CloudAccessError>> refresh(bool proactive);

    std::string base_url_;
    std::shared_ptr<http::Client> http_;
    std::shared_ptr<token_store::BindingStore> store_;
    std::string tenant_id_;
    Options options_;
    std::unique_ptr<AsyncLock> lock_;
    // Guarded by lock_.
    records::TokenSet tokens_;
    std::optional<records::TokenSet> last_stored_;  // what this client last read from or wrote to the store
};

// The access token for the next request, refreshed first when the skew is reached.
asio::awaitable<std::expected<std::string, CloudAccessError>> refresh_if_skewed(CloudClient& client);
// After a request of this account was answered 401: a fresh access token.
asio::awaitable<std::expected<std::string, CloudAccessError>> refresh_after_401(CloudClient& client);

}  // namespace proxy_core::cloud
