#include "proxy_core/cloud/cloud_client.hpp"

#include <utility>

#include "cloud/async_lock.hpp"
#include <fmt/format.h>

#include "proxy_core/log/log.hpp"
#include "proxy_core/device_auth/device_auth.hpp"

namespace proxy_core::cloud {

namespace {

using device_auth::RefreshOutcome;

// What one refresh did on the blocking pool.
struct RefreshRun {
    std::optional<records::TokenSet> adopted;  // the stored set was newer than this client's and was taken
    bool sent = false;                // a refresh request went out
    RefreshOutcome outcome;
    std::optional<std::string> store_error;  // the renewed set could not be stored
};

// Everything a refresh needs, by value: after an abort it runs on without its caller.
struct RefreshJob {
    std::shared_ptr<http::Client> http;
    std::shared_ptr<token_store::BindingStore> store;
    std::string base_url;
    std::string tenant_id;
    records::TokenSet tokens;
    std::optional<records::TokenSet> last_stored;
    bool proactive = false;
    std::int64_t skew_secs = 0;
    http::UnixClock clock;

    // Deliberately not cancellable: once the request is out, the cloud may have rotated the tokens,
    // and only the answer carries the new refresh token. The transfer is bounded by its time limit.
    RefreshRun operator()() const {
        RefreshRun run;
        records::TokenSet use = tokens;
        // A store that cannot be read now is no reason not to refresh with what is in memory.
        if (auto stored = store->read_tokens_for(tenant_id); stored && *stored && **stored != last_stored) {
            run.adopted = **stored;
            use = **stored;
            if (proactive && use.expires_at - clock() > skew_secs) return run;
        }
        run.sent = true;
        run.outcome = device_auth::token_refresh_blocking(*http, base_url, use);
        if (run.outcome.kind == RefreshOutcome::Renewed) {
            if (auto stored = store->replace_tokens(tenant_id, *run.outcome.tokens); !stored) {
                run.store_error = std::move(stored.error());
            } else if (!*stored) {
                run.store_error = "das Konto ist nicht mehr verbunden";
            }
        }
        return run;
    }
};

const CloudAccessError kAbandoned = CloudAccessError::unreachable("Vorgang abgebrochen");

}  // namespace

CloudClient::CloudClient(std::string base_url, std::shared_ptr<http::Client> http,
                         std::shared_ptr<token_store::BindingStore> store, std::string tenant_id,
                         records::TokenSet tokens, Options options)
    : base_url_(std::move(base_url)),
      http_(std::move(http)),
      store_(std::move(store)),
      tenant_id_(std::move(tenant_id)),
      options_(std::move(options)),
      lock_(std::make_unique<AsyncLock>()),
      tokens_(std::move(tokens)),
      last_stored_(tokens_) {
    if (!options_.clock) options_.clock = http::system_unix_now;
    options_.pool = &async::BlockingPool::given_or_shared(options_.pool);
}

CloudClient::~CloudClient() = default;

asio::awaitable<records::TokenSet> CloudClient::current_tokens() {
    auto guard = co_await lock_->lock();
    co_return tokens_;
}

asio::awaitable<std::expected<std::string, CloudAccessError>> CloudClient::refresh(bool proactive) {
    auto guard = co_await lock_->lock();
    if (!guard) co_return std::unexpected(kAbandoned);

    const std::int64_t skew = options_.skew.count();
    std::int64_t remaining = tokens_.expires_at - options_.clock();
    if (proactive) {
        if (remaining > skew) co_return tokens_.access_token;
        VELMOR_LOG_DEBUG(kLogTarget, "Proaktiver Token-Refresh (Skew erreicht)", {"remaining_secs", remaining});
    } else {
        VELMOR_LOG_DEBUG(kLogTarget, "Reaktiver Token-Refresh nach 401");
    }

    RefreshJob job{http_, store_, base_url_, tenant_id_, tokens_, last_stored_, proactive, skew, options_.clock};
    auto ran = co_await async::run_blocking(*options_.pool, std::move(job));
    if (!ran) co_return std::unexpected(kAbandoned);
    RefreshRun& run = *ran;

    if (run.adopted) {
        tokens_ = *run.adopted;
        last_stored_ = *run.adopted;
        remaining = tokens_.expires_at - options_.clock();
        if (!run.sent) co_return tokens_.access_token;
    }
    const char* const mode = proactive ? "Proaktiver" : "Reaktiver";
    switch (run.outcome.kind) {
        case RefreshOutcome::Renewed:
            if (run.store_error) {
                VELMOR_LOG_WARN(kLogTarget,
                                fmt::format("Erneuertes Token konnte nicht im Schlüsselbund gespeichert werden: {}",
                                            *run.store_error));
            } else {
                last_stored_ = *run.outcome.tokens;
            }
            tokens_ = std::move(*run.outcome.tokens);
            VELMOR_LOG_INFO(kLogTarget,
                            proactive ? "Proaktiver Token-Refresh erfolgreich" : "Reaktiver Token-Refresh erfolgreich");
            co_return tokens_.access_token;
        case RefreshOutcome::Terminal:
            VELMOR_LOG_WARN(kLogTarget, proactive ? "Proaktiver Token-Refresh terminal abgelehnt → Re-Onboarding"
                                                  : "Reaktiver Token-Refresh terminal abgelehnt → Re-Onboarding");
            co_return std::unexpected(CloudAccessError::no_valid_token());
        case RefreshOutcome::Transient:
            if (proactive) {
                VELMOR_LOG_WARN(kLogTarget,
                                fmt::format("{} Token-Refresh transient fehlgeschlagen: {}", mode, run.outcome.message),
                                {"access_token_expired", remaining <= 0});
            } else {
                VELMOR_LOG_WARN(kLogTarget, fmt::format("{} Token-Refresh transient fehlgeschlagen: {}", mode,
                                                        run.outcome.message));
            }
            // Before expiry the old token still serves for up to the skew; after a 401 it is spent.
            if (proactive && remaining > 0) co_return tokens_.access_token;
            co_return std::unexpected(CloudAccessError::unreachable(run.outcome.message));
    }
    co_return std::unexpected(CloudAccessError::unreachable(run.outcome.message));
}

asio::awaitable<std::expected<std::string, CloudAccessError>> refresh_if_skewed(CloudClient& client) {
    return client.refresh(true);
}

asio::awaitable<std::expected<std::string, CloudAccessError>> refresh_after_401(CloudClient& client) {
    return client.refresh(false);
}

}  // namespace proxy_core::cloud
