/*
 * Keeps the configuration key as hex text in the platform's credential store. Both public getters
 * go through fetch and differ only in whether a missing entry may be filled with a new random key;
 * failures come back as text.
 */
#include <fmt/format.h>

#include <sodium.h>

#include "util/sodium.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "util/hex.hpp"

namespace proxy_core::config_store {

namespace {

// The decoder's error texts name positions and counts only: the text is a secret.
std::expected<std::string, std::string> decode_hex(std::string_view text) {
    // Checked first because the loop reads two digits per step and would otherwise run past the
    // end.
    if (text.size() % 2 != 0) return std::unexpected(fmt::format("ungerade Anzahl von Ziffern ({})", text.size()));
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = util::hex_digit_value(text[i]);
        const int lo = util::hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::unexpected(fmt::format("ungültiges Zeichen an Stelle {}", hi < 0 ? i : i + 1));
        // The first digit is the high half: "a3" gives 10 * 16 + 3 = 163.
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

std::string encode_hex(const Key& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(key.size() * 2);
    for (auto b : key) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace

KeyringKeySource::KeyringKeySource(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

std::expected<Key, std::string> KeyringKeySource::get_key() const { return fetch(true); }

// For reading, and for writing over an existing file, where a missing entry must stay an error.
std::expected<Key, std::string> KeyringKeySource::get_existing_key() const { return fetch(false); }

std::expected<Key, std::string> KeyringKeySource::fetch(bool may_create) const {
    auto entry = store_->entry(platform::kCredentialService, kConfigKeyUser);
    if (!entry) return std::unexpected(fmt::format("Keyring-Eintrag: {}", entry.error()));

    auto text = entry->get();
    if (text) {
        auto bytes = decode_hex(*text);
        if (!bytes) return std::unexpected(fmt::format("Schlüssel-Hex ungültig: {}", bytes.error()));
        // The copy below fills a fixed-size array, so any other byte count has to be turned away
        // first.
        if (bytes->size() != kKeySize)
            return std::unexpected(fmt::format("Schlüssel hat falsche Länge: {}", bytes->size()));
        Key key{};
        std::copy(bytes->begin(), bytes->end(), key.begin());
        sodium_memzero(bytes->data(), bytes->size());
        return key;
    }
    // Only a definite "not found" may lead to a new key; after any other failure an existing key
    // could still be there and would be overwritten.
    if (!text.error().is_not_found()) return std::unexpected(fmt::format("Schlüsselbund-Fehler: {}", text.error()));

    // A new key can only ever open files written after it. With config.bin present, a fresh key
    // would make the file unreadable for good, so a missing entry is an error then.
    if (!may_create) return std::unexpected(std::string("Schlüssel fehlt für vorhandene Konfigurationsdatei"));

    util::ensure_sodium();
    Key key{};
    randombytes_buf(key.data(), key.size());
    std::string hex = encode_hex(key);
    auto stored = entry->set(hex);
    // Wiped before the result is checked, so the hex copy is cleared on failure too.
    sodium_memzero(hex.data(), hex.size());
    // A key that was not stored is not handed out, since a file sealed with it could not be opened
    // later.
    if (!stored) return std::unexpected(fmt::format("Schlüssel konnte nicht gespeichert werden: {}", stored.error()));
    return key;
}

}  // namespace proxy_core::config_store
