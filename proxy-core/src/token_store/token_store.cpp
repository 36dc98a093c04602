/*
 * Keeps the token bindings of all tenants as one document in a single entry of the credential
 * store. A change is a read-modify-write of that whole document: store_tokens and remove_binding
 * load the list, edit it in memory and hand it to save, holding one process-wide mutex throughout.
 * Readers go through load_document, which tells an absent document, a failing store and an
 * unparsable text apart. read_bindings and read_tokens_for pass those differences on, while
 * bindings and tokens_for turn them into an empty result.
 */
#include "proxy_core/token_store/token_store.hpp"

#include <fmt/format.h>

#include <utility>

#include "proxy_core/util/utf8.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::token_store {

namespace {

using platform::CredentialEntry;
using platform::kCredentialService;

constexpr std::string_view kUnparsable = "Bindungen im Schlüsselbund nicht deserialisierbar: {}";

// Checks each text that save is about to write. An absent device_client_id passes, and so does an
// empty list.
bool all_texts_utf8(const std::vector<StoredBinding>& bindings) {
    for (const auto& b : bindings) {
        const auto& t = b.tokens;
        if (!util::is_valid_utf8(b.tenant_id) || !util::is_valid_utf8(t.access_token) ||
            !util::is_valid_utf8(t.refresh_token) ||
            (t.device_client_id && !util::is_valid_utf8(*t.device_client_id))) {
            return false;
        }
    }
    return true;
}

}  // namespace

TokenStore::TokenStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

// The static local gives all TokenStore instances the same mutex, since they edit the same
// credential entry. It is not recursive: code that already holds it must not call upsert_binding,
// replace_tokens, remove_binding or clear, which lock it themselves.
std::mutex& TokenStore::token_store_lock() {
    static std::mutex lock;
    return lock;
}

std::expected<CredentialEntry, std::string> TokenStore::entry() const {
    auto e = store_->entry(kCredentialService, kTokenSetUser);
    if (!e) return std::unexpected(fmt::format("Keyring-Eintrag konnte nicht erstellt werden: {}", e.error()));
    return std::move(*e);
}

// Has three outcomes: an error when the store fails, an empty list without parse_error when there
// is no entry, and an empty list with parse_error set when the text does not parse. An empty list
// alone therefore does not prove that nothing is stored; a caller that cares must look at
// parse_error.
std::expected<TokenStore::Loaded, std::string> TokenStore::load_document(const CredentialEntry& entry) const {
    auto text = entry.get();
    if (!text) {
        if (text.error().is_not_found()) {
            VELMOR_LOG_DEBUG(kTokenStoreLogTarget, "Keine Bindung im Schlüsselbund — Gerät noch nicht verbunden");
            return Loaded{};
        }
        return std::unexpected(fmt::format("Schlüsselbund konnte nicht gelesen werden: {}", text.error()));
    }
    auto payload = records::parse_keyring_payload(*text);
    if (!payload) {
        // The parser's text names keys and positions only, never the values (the tokens).
        std::string error = payload.error().text();
        VELMOR_LOG_WARN(kTokenStoreLogTarget, fmt::format(fmt::runtime(kUnparsable), error));
        return Loaded{{}, std::move(error)};
    }
    return Loaded{std::move(payload->bindings), std::nullopt};
}

// Drops parse_error on purpose, so a damaged document looks like an empty one. That suits
// store_tokens, which may start afresh; remove_binding and read_bindings use load_document
// directly because they must notice the damage.
std::expected<std::vector<StoredBinding>, std::string> TokenStore::load(const CredentialEntry& entry) const {
    auto loaded = load_document(entry);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::move(loaded->bindings);
}

// Overwrites the entry with exactly the bindings given, so the caller must pass the full list and
// not just the changed one.
std::expected<void, std::string> TokenStore::save(const CredentialEntry& entry,
                                                  const std::vector<StoredBinding>& bindings) const {
    // The writer would replace bad bytes by U+FFFD; a token altered that way is useless, so such a
    // text is refused rather than stored changed.
    if (!all_texts_utf8(bindings)) {
        return std::unexpected(
            std::string("Bindungen konnten nicht serialisiert werden: Text ist kein gültiges UTF-8"));
    }
    records::KeyringPayload payload;
    payload.version = records::kKeyringPayloadVersion;
    payload.bindings = bindings;
    const std::string text = records::write_keyring_payload(payload);
    if (auto ok = entry.set(text); !ok) {
        return std::unexpected(fmt::format("Token konnte nicht im Schlüsselbund gespeichert werden: {}", ok.error()));
    }
    return {};
}

std::expected<bool, std::string> TokenStore::store_tokens(std::string_view tenant_id, const TokenSet& tokens,
                                                          bool append) {
    // Held from the load to the save. Two writers that both loaded the old list would otherwise
    // each write back their own version, and the later one would erase the other's binding.
    std::lock_guard lock(token_store_lock());
    auto e = entry();
    if (!e) return std::unexpected(std::move(e.error()));
    // A document that does not parse is replaced by one holding only this binding: its content is
    // lost to every reader already, and keeping it would block every new activation.
    auto list = load(*e);
    if (!list) return std::unexpected(std::move(list.error()));
    bool replaced = false;
    // Stopping at the first match is enough, because a binding is appended only when no entry has
    // this tenant_id.
    for (auto& b : *list) {
        if (b.tenant_id == tenant_id) {
            b.tokens = tokens;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        // Returns before save, so replace_tokens for an unknown tenant writes nothing. A damaged
        // document loads as an empty list, so it also ends here and stays untouched; only
        // upsert_binding overwrites it.
        if (!append) return false;
        list->push_back(StoredBinding{std::string(tenant_id), tokens});
    }
    if (auto saved = save(*e, *list); !saved) return std::unexpected(std::move(saved.error()));
    return true;
}

// With append set, success is always true, so the flag carries no news and is dropped.
std::expected<void, std::string> TokenStore::upsert_binding(std::string_view tenant_id, const TokenSet& tokens) {
    auto stored = store_tokens(tenant_id, tokens, true);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
}

std::expected<bool, std::string> TokenStore::replace_tokens(std::string_view tenant_id, const TokenSet& tokens) {
    return store_tokens(tenant_id, tokens, false);
}

// Takes no lock, so it may also be called while token_store_lock() is held.
std::expected<std::vector<StoredBinding>, BindingReadError> TokenStore::read_bindings() {
    auto e = entry();
    if (!e) return std::unexpected(BindingReadError(BindingReadError::EntryUnavailable, std::move(e.error())));
    auto loaded = load_document(*e);
    if (!loaded) return std::unexpected(BindingReadError(BindingReadError::Unreadable, std::move(loaded.error())));
    if (loaded->parse_error) {
        return std::unexpected(
            BindingReadError(BindingReadError::Damaged, fmt::format(fmt::runtime(kUnparsable), *loaded->parse_error)));
    }
    return std::move(loaded->bindings);
}

// An error means the bindings could not be read, while an empty optional means they were read and
// this tenant has none. Callers that need not tell the two apart can use tokens_for.
std::expected<std::optional<TokenSet>, BindingReadError> TokenStore::read_tokens_for(std::string_view tenant_id) {
    auto list = read_bindings();
    if (!list) return std::unexpected(std::move(list.error()));
    for (auto& b : *list) {
        if (b.tenant_id == tenant_id) return std::optional<TokenSet>(std::move(b.tokens));
    }
    return std::optional<TokenSet>();
}

// Moving the tokens out is fine here: the loop runs over a temporary list that belongs to this
// call and lives until the loop ends.
std::optional<TokenSet> TokenStore::tokens_for(std::string_view tenant_id) {
    for (auto& b : bindings()) {
        if (b.tenant_id == tenant_id) return std::move(b.tokens);
    }
    return std::nullopt;
}

std::vector<StoredBinding> TokenStore::bindings() {
    auto list = read_bindings();
    if (list) return std::move(*list);
    switch (list.error().kind()) {
        case BindingReadError::EntryUnavailable:
            VELMOR_LOG_WARN(kTokenStoreLogTarget, "Keyring-Eintrag konnte nicht geöffnet werden");
            break;
        case BindingReadError::Unreadable: VELMOR_LOG_WARN(kTokenStoreLogTarget, list.error().display()); break;
        case BindingReadError::Damaged: break;  // the WARN line was written while reading
    }
    return {};
}

// Removing a tenant that has no binding succeeds and writes the list back unchanged. Removing the
// last one leaves a document with an empty list; only clear deletes the entry itself.
std::expected<void, std::string> TokenStore::remove_binding(std::string_view tenant_id) {
    std::lock_guard lock(token_store_lock());
    auto e = entry();
    if (!e) return std::unexpected(std::move(e.error()));
    auto loaded = load_document(*e);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Writing back a document we could not read would drop every other account's tokens.
    if (loaded->parse_error) return std::unexpected(fmt::format(fmt::runtime(kUnparsable), *loaded->parse_error));
    auto& list = loaded->bindings;
    std::erase_if(list, [&](const StoredBinding& b) { return b.tenant_id == tenant_id; });
    return save(*e, list);
}

std::expected<void, std::string> TokenStore::clear() {
    std::lock_guard lock(token_store_lock());
    // Comes first, so the legacy entry is tried even when the current one cannot be opened or
    // removed below.
    delete_legacy_entry();
    auto e = entry();
    if (!e) return std::unexpected(std::move(e.error()));
    // An entry that is already gone counts as cleared, which makes a repeated clear succeed.
    if (auto ok = e->remove(); !ok && !ok.error().is_not_found()) {
        return std::unexpected(fmt::format("Token konnte nicht aus Schlüsselbund entfernt werden: {}", ok.error()));
    }
    return {};
}

// Best effort: a failure here is ignored and does not change the result of clear.
void TokenStore::delete_legacy_entry() const {
    auto e = store_->entry(kCredentialService, kLegacyInstallationTokenUser);
    if (!e) return;
    (void)e->remove();
}

// Acts only on an entry that was read and does not parse as the current payload. A missing or
// unreadable entry gives false and is left alone, because a failed read says nothing about its
// format.
bool TokenStore::discard_legacy_token() const {
    auto e = entry();
    if (!e) return false;
    auto text = e->get();
    if (!text) return false;
    if (records::parse_keyring_payload(*text)) return false;
    (void)e->remove();
    VELMOR_LOG_INFO(kTokenStoreLogTarget,
                    "Alter Einzel-Token-Eintrag im Schlüsselbund verworfen — bitte neu verbinden");
    return true;
}

}  // namespace proxy_core::token_store
