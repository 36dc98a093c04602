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
//   * Two forms of reading. `read_bindings` and `read_tokens_for` tell "could not read" from "no
//     bindings": a missing entry is an empty list (or no tokens), while an entry that cannot be
//     opened, a keyring that is locked or unreachable, and a damaged document are a BindingReadError.
//     Whoever decides from the answer that an account is gone (start-up clean-ups, commands) uses
//     these. `bindings` and `tokens_for` are the lenient forms over them: every failure shows as an
//     empty list or no tokens, after a WARN line.
//   * A document that does not parse reads as no bindings (with a WARN line) for the lenient readers
//     (`bindings`, `tokens_for`), and `upsert_binding` replaces it with a fresh document holding only
//     the new binding, so one damaged document never blocks a new activation. `remove_binding`,
//     however, refuses to rewrite a document it cannot read: it writes nothing and answers the parse
//     error. Writing the empty list back there would erase the tokens of every other account.
//   * Every change (`upsert_binding`, `remove_binding`, `clear`) runs under one process-wide lock,
//     so that two concurrent changes (the refresh of two accounts) cannot lose each other's binding.
//     Reads take no lock. While it holds the lock the store takes no other lock; callers may hold
//     their own (a refresh lock) around the call, never the other way round.
//   * Errors are German texts, the credential store's own text after ": ". Tokens never appear in
//     an error or a log line. Log lines go to the process-wide facility under kTokenStoreLogTarget.
//   * All calls block on the credential store; run them on the blocking pool.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy_core/platform/credential_store.hpp"
#include "proxy_core/records/token.hpp"

namespace proxy_core::token_store {

using records::StoredBinding;
using records::TokenSet;

inline constexpr std::string_view kTokenSetUser = "token-set";
inline constexpr std::string_view kLegacyInstallationTokenUser = "installation-token";
inline constexpr std::string_view kTokenStoreLogTarget = "proxy_core::device_auth";

// Why the bindings could not be read. Never means "no bindings".
class BindingReadError {
public:
    enum Kind {
        EntryUnavailable,  // the entry could not be opened
        Unreadable,        // the credential store refused or failed the read (locked, unreachable, ...)
        Damaged,           // the document is there but does not parse
    };

    BindingReadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    // "Keyring-Eintrag konnte nicht erstellt werden: {}", "Schlüsselbund konnte nicht gelesen werden:
    // {}" or "Bindungen im Schlüsselbund nicht deserialisierbar: {}".
    const std::string& display() const { return text_; }

    friend bool operator==(const BindingReadError&, const BindingReadError&) = default;
    friend bool operator==(const BindingReadError& e, Kind k) { return e.kind() == k; }

private:
    Kind kind_;
    std::string text_;
};

// The shared handle through which other subsystems reach the bindings.
class BindingStore {
public:
    virtual ~BindingStore() = default;

    // All bindings in stored order; an empty list only when there truly are none.
    virtual std::expected<std::vector<StoredBinding>, BindingReadError> read_bindings() = 0;
    // The tokens of the first binding with this tenant id; none only when it truly has none.
    virtual std::expected<std::optional<TokenSet>, BindingReadError> read_tokens_for(std::string_view tenant_id) = 0;

    // Replaces the tokens of the first binding with this tenant id, or appends a new binding.
    virtual std::expected<void, std::string> upsert_binding(std::string_view tenant_id, const TokenSet& tokens) = 0;
    // Replaces the tokens of the first binding with this tenant id; false (nothing written) when
    // there is none. A renewal uses it, so that a refresh finishing after the account was logged
    // out cannot bring its binding back.
    virtual std::expected<bool, std::string> replace_tokens(std::string_view tenant_id, const TokenSet& tokens) = 0;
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
    explicit TokenStore(std::shared_ptr<platform::CredentialStore> store);

    std::expected<std::vector<StoredBinding>, BindingReadError> read_bindings() override;
    std::expected<std::optional<TokenSet>, BindingReadError> read_tokens_for(std::string_view tenant_id) override;
    std::expected<void, std::string> upsert_binding(std::string_view tenant_id, const TokenSet& tokens) override;
    std::expected<bool, std::string> replace_tokens(std::string_view tenant_id, const TokenSet& tokens) override;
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
    // Replaces the binding's tokens, or appends a binding when `append`; whether one was written.
    std::expected<bool, std::string> store_tokens(std::string_view tenant_id, const TokenSet& tokens, bool append);

    std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace proxy_core::token_store
