// One bound account against the fake cloud, as the cloud suites need it: a fake cloud, an HTTP
// client, a token store on the in-memory credential store, a clock the test sets, and CloudClients
// for the account.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/token_store/token_store.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/fake_cloud.hpp"

namespace cloud_test {

inline constexpr std::int64_t kNow = 1'700'000'000;
inline constexpr const char* kTenant = "tenant-1";

struct Account {
    fake_cloud::FakeCloud cloud;
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kNow);
    proxy_core::http::UnixClock clock = [now = now] { return now->load(); };
    std::shared_ptr<proxy_core::http::Client> http =
        std::make_shared<proxy_core::http::Client>(proxy_core::http::Settings{.clock = clock});
    std::shared_ptr<proxy_core::platform::MemoryCredentialStore> keyring =
        std::make_shared<proxy_core::platform::MemoryCredentialStore>();
    std::shared_ptr<proxy_core::token_store::TokenStore> store =
        std::make_shared<proxy_core::token_store::TokenStore>(keyring);

    // A token set whose access token runs out `expires_in` seconds from now.
    proxy_core::records::TokenSet tokens(const std::string& name, std::int64_t expires_in) const {
        return {"acc-" + name, "ref-" + name, now->load() + expires_in, "dev-client"};
    }
    // A client for the account, its tokens also stored as the account's binding.
    std::shared_ptr<proxy_core::cloud::CloudClient> client(const proxy_core::records::TokenSet& t) {
        (void)store->upsert_binding(kTenant, t);
        return std::make_shared<proxy_core::cloud::CloudClient>(
            cloud.base_url(), http, store, kTenant, t, proxy_core::cloud::CloudClient::Options{.clock = clock});
    }
    // The token endpoint's answer for a renewal to the tokens named `name`.
    static nlohmann::json renewal(const std::string& name) {
        return {{"access_token", "acc-" + name}, {"refresh_token", "ref-" + name}, {"expires_in", 3600}};
    }
    std::optional<proxy_core::records::TokenSet> stored() const { return store->tokens_for(kTenant); }
};

}  // namespace cloud_test
