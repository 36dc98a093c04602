/*
 * Keeps credentials in a map in memory and can be told to refuse operations, so that callers'
 * error handling can be exercised without a system keyring. get, set and remove run one sequence
 * under the mutex: count the call, check the names, ask injected for a planned error, then touch
 * the map. fail, clear_failures and set_locked change what injected answers, while peek, put and
 * size go straight to the map, uncounted and unaffected by planned errors.
 */
#include "proxy_core/platform/memory_credential_store.hpp"

namespace proxy_core::platform {

namespace {

std::pair<std::string, std::string> key_of(std::string_view service, std::string_view user) {
    return {std::string(service), std::string(user)};
}

// Like the system keyring, names that cannot address an entry are refused before anything else.
std::expected<void, CredentialError> check_names(std::string_view service, std::string_view user) {
    if (auto ok = validate_entry_name(service); !ok) return ok;
    return validate_entry_name(user);
}

}  // namespace

// Takes no lock itself, so the caller must hold the mutex. The first match in failures_ wins, in
// the order fail added them, and goes before the locked state; an entry without only_user matches
// every user.
std::optional<CredentialError> MemoryCredentialStore::injected(Operation op, std::string_view user) const {
    for (const auto& f : failures_) {
        if (f.op == op && (!f.only_user || *f.only_user == user)) return f.error;
    }
    // Open is exempt: a locked store lets check_entry go on to the base class, while get, set and
    // remove are refused.
    if (locked_ && op != Operation::Open) return CredentialError::locked("Sammlung gesperrt (Testdouble)");
    return std::nullopt;
}

std::expected<void, CredentialError> MemoryCredentialStore::check_entry(std::string_view service,
                                                                        std::string_view user) {
    {
        // The lock ends with this block, so the base class check below runs without it.
        std::lock_guard lock(mutex_);
        if (auto e = injected(Operation::Open, user)) return std::unexpected(*e);
    }
    return CredentialStore::check_entry(service, user);
}

std::expected<std::string, CredentialError> MemoryCredentialStore::get(std::string_view service,
                                                                       std::string_view user) {
    std::lock_guard lock(mutex_);
    // Counted before the checks, so refused and failing calls show up in calls() too.
    ++calls_.get;
    if (auto ok = check_names(service, user); !ok) return std::unexpected(ok.error());
    if (auto e = injected(Operation::Get, user)) return std::unexpected(*e);
    auto it = entries_.find(key_of(service, user));
    if (it == entries_.end()) return std::unexpected(CredentialError::not_found());
    return it->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::set(std::string_view service, std::string_view user,
                                                                std::string_view text) {
    std::lock_guard lock(mutex_);
    ++calls_.set;
    if (auto ok = check_names(service, user); !ok) return std::unexpected(ok.error());
    if (auto e = injected(Operation::Set, user)) return std::unexpected(*e);
    entries_[key_of(service, user)] = std::string(text);
    return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(std::string_view service, std::string_view user) {
    std::lock_guard lock(mutex_);
    ++calls_.remove;
    if (auto ok = check_names(service, user); !ok) return std::unexpected(ok.error());
    if (auto e = injected(Operation::Remove, user)) return std::unexpected(*e);
    // erase answers how many entries went; zero becomes an error, not a silent success.
    if (entries_.erase(key_of(service, user)) == 0) return std::unexpected(CredentialError::not_found());
    return {};
}

void MemoryCredentialStore::fail(Operation op, CredentialError error, std::optional<std::string> only_user) {
    std::lock_guard lock(mutex_);
    // A planned failure is not used up by a match; it stays until clear_failures.
    failures_.push_back(Failure{op, std::move(error), std::move(only_user)});
}

void MemoryCredentialStore::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void MemoryCredentialStore::set_locked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key_of(service, user));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view user, std::string_view text) {
    std::lock_guard lock(mutex_);
    entries_[key_of(service, user)] = std::string(text);
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

MemoryCredentialStore::Calls MemoryCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace proxy_core::platform
