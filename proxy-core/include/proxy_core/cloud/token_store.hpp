// The token store: the bindings of every linked cloud account (tenant id and OAuth token set), kept
// as one document in the credential store. It is the only place where tokens are persisted.
//
// Contract:
//   * The document is the compact JSON of records::KeyringPayload in the entry with service
//     "velmor-connect" and user "token-set"; it is always written with `version` 2, and any 32-bit
//     version is read alike. Nothing is cached: every operation opens the entry and reads the whole
//     document, and changes write the whole document back in one call (a failed write leaves the
//     previous document in place).
//   * A missing entry is normal (no account linked yet): it reads as no bindings, and deleting it
//     counts as success.
//   * A document that does not parse reads as no bindings (with a WARN line) for the readers
//     (`bindings`, `tokens_for`), and `upsert_binding` replaces it with a fresh document holding only
//     the new binding, so one damaged document never blocks a new activation. `remove_binding`,
//     however, refuses to rewrite a document it cannot read: it writes nothing and answers the parse
//     error. Writing the empty list back there would erase the tokens of every other account.
//   * Every change (`upsert_binding`, `remove_binding`, `clear`) runs under one process-wide lock,
//     so that two concurrent changes (the refresh of two accounts) cannot lose each other's binding.
//     Reads take no lock. While it holds the lock the store takes no other lock; callers may hold
//     their own (a refresh lock) around the call, never the other way round.
//   * Errors are German texts, the credential store's own text after ": ". Tokens never appear in
//     an error or a log line.
//   * All calls block on the credential store; run them on the blocking pool.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/platform/credential_store.hpp"
#include "proxy_core/records/token.hpp"

namespace proxy_core::cloud {

using records::StoredBinding;
using records::TokenSet;

inline constexpr std::string_view kTokenSetUser = "token-set";
inline constexpr std::string_view kLegacyInstallationTokenUser = "installation-token";
inline constexpr std::string_view kTokenStoreLogTarget = "proxy_core::device_auth";

enum class LogLevel { Debug, Info, Warn };
// Receives the store's log lines (target kTokenStoreLogTarget). The default is to drop them.
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

// The shared handle through which other subsystems reach the bindings.
class BindingStore {
public:
    virtual ~BindingStore() = default;

    // Replaces the tokens of the first binding with this tenant id, or appends a new binding.
    virtual std::expected<void, std::string> upsert_binding(std::string_view tenant_id, const TokenSet& tokens) = 0;
    // The tokens of the first binding with this tenant id; every failure shows as none.
    virtual std::optional<TokenSet> tokens_for(std::string_view tenant_id) = 0;
    // All bindings in stored order; every failure shows as an empty list (after a WARN line).
    virtual std::vector<StoredBinding> bindings() = 0;
    // Removes every binding with this tenant id and writes the document back, also when none matched.
    virtual std::expected<void, std::string> remove_binding(std::string_view tenant_id) = 0;
    // Deletes the legacy entry and the whole "token-set" entry.
    virtual std::expected<void, std::string> clear() = 0;
};

class TokenStore final : public BindingStore {
public:
    explicit TokenStore(std::shared_ptr<platform::CredentialStore> store, LogSink log = {});

    std::expected<void, std::string> upsert_binding(std::string_view tenant_id, const TokenSet& tokens) override;
    std::optional<TokenSet> tokens_for(std::string_view tenant_id) override;
    std::vector<StoredBinding> bindings() override;
    std::expected<void, std::string> remove_binding(std::string_view tenant_id) override;
    std::expected<void, std::string> clear() override;

    // Opens the "token-set" entry. "Keyring-Eintrag konnte nicht erstellt werden: {}".
    std::expected<platform::CredentialEntry, std::string> entry() const;
    // Reads the bindings of an open entry: none for a missing entry or a document that does not
    // parse (logged); "Schlüsselbund konnte nicht gelesen werden: {}" for any other read failure.
    std::expected<std::vector<StoredBinding>, std::string> load(const platform::CredentialEntry& entry) const;
    // Writes the bindings as a version-2 document, replacing the entry's text.
    // "Bindungen konnten nicht serialisiert werden: {}" (a text that is not UTF-8 and could not be
    // stored faithfully), "Token konnte nicht im Schlüsselbund gespeichert werden: {}".
    std::expected<void, std::string> save(const platform::CredentialEntry& entry,
                                          const std::vector<StoredBinding>& bindings) const;

    // Start-up clean-ups (not under the lock).
    // Deletes the entry "installation-token" of the older single-account design; every failure is
    // ignored.
    void delete_legacy_entry() const;
    // Deletes a "token-set" entry whose text is not a KeyringPayload (an older single-token format)
    // and answers true; false when the entry is missing, unreadable or valid.
    bool discard_legacy_token() const;

    // The process-wide lock held across every read-modify-write of the document.
    static std::mutex& token_store_lock();

private:
    struct Loaded {
        std::vector<StoredBinding> bindings;
        std::optional<std::string> parse_error;  // set when the text did not parse
    };
    std::expected<Loaded, std::string> load_document(const platform::CredentialEntry& entry) const;
    void log(LogLevel level, std::string_view message) const;

    std::shared_ptr<platform::CredentialStore> store_;
    LogSink log_;
};

}  // namespace proxy_core::cloud
