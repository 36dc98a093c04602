// An in-memory credential store for tests of the code built on `CredentialStore` (the configuration
// key, the token document). It behaves like a keyring that is always reachable and unlocked, and has
// switches to make it behave like one that is not:
//
//   fail(op, error)          every later call of `op` fails with `error` (all entries, or only the
//                            entries with the given user name) until `clear_failures()`;
//   set_locked(true)         every get, set and remove fails with `Locked`, also for entries that do
//                            not exist, as a locked keyring does; the entries are kept and come back
//                            with `set_locked(false)`.
//
// A failing call changes nothing. `peek`, `put` and `calls` look at and seed the contents without
// going through the switches and without being counted. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy_core/platform/credential_store.hpp"

namespace proxy_core::platform {

class MemoryCredentialStore final : public CredentialStore {
public:
    enum class Operation { Open, Get, Set, Remove };

    struct Calls {
        std::size_t get = 0;
        std::size_t set = 0;
        std::size_t remove = 0;
    };

    std::expected<std::string, CredentialError> get(std::string_view service, std::string_view user) override;
    std::expected<void, CredentialError> set(std::string_view service, std::string_view user,
                                             std::string_view text) override;
    std::expected<void, CredentialError> remove(std::string_view service, std::string_view user) override;

    // Failure switches. A switch with a user name applies only to entries of that user name; the
    // first matching switch (in the order they were set) wins.
    void fail(Operation op, CredentialError error, std::optional<std::string> only_user = std::nullopt);
    void clear_failures();
    void set_locked(bool locked);

    // Direct access for test set-up and checks; neither counted nor subject to the switches.
    std::optional<std::string> peek(std::string_view service, std::string_view user) const;
    void put(std::string_view service, std::string_view user, std::string_view text);
    std::size_t size() const;
    // How often get, set and remove were called (failed calls included).
    Calls calls() const;

protected:
    std::expected<void, CredentialError> check_entry(std::string_view service, std::string_view user) override;

private:
    struct Failure {
        Operation op;
        CredentialError error;
        std::optional<std::string> only_user;
    };

    // The error a call of `op` on this entry must fail with, if any. Caller holds `mutex_`.
    std::optional<CredentialError> injected(Operation op, std::string_view user) const;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string, std::less<>> entries_;
    std::vector<Failure> failures_;
    bool locked_ = false;
    Calls calls_;
};

}  // namespace proxy_core::platform
