// The configuration store: devices, settings and bound accounts in one encrypted file, config.bin.
//
// File: "VLP1", a 12-byte random nonce (new for every write), then the ChaCha20-Poly1305 (RFC 8439,
// IETF) ciphertext with its 16-byte tag of the compact JSON ConfigFile; no associated data. The
// 32-byte key lives in the credential store (service "velmor-connect", user "config-key") as 64
// lower-case hexadecimal digits; upper case is read as well. The program never deletes the key.
//
// Contract:
//   * Reading (`load`, `read_file`) answers the starting configuration only when nothing exists
//     under the name config.bin (ENOENT; a dangling link is not nothing). Any other failure to look
//     at or read the file is `Io`: answering defaults there would let the next save write them over
//     every device, account and setting. Anything but a regular file in its place (a symbolic link,
//     dangling or not, a FIFO, a directory) is refused by reads and writes alike, without blocking
//     and without replacing it. Reading never writes, repairs or deletes anything and never creates
//     a key.
//   * The key is created only by a write while no config.bin exists. A key entry that is missing
//     while the file exists is a `Key` error ("Schlüssel fehlt für vorhandene
//     Konfigurationsdatei"): a fresh key could never open the file and the next write would lose it.
//     Only `reset_local_data` (which deletes config.bin) leads out of that state.
//   * Writing replaces the file whole: config.tmp in the same directory, flushed to disk, renamed
//     over config.bin, directory flushed. A reader sees the old or the new content, never a mix.
//   * Every change is a read-modify-write under `write_lock()`: take the lock, `read_file`, change
//     the ConfigFile, `write_file`, release. If the read fails nothing is written. `update()` does
//     exactly that. Readers take no lock. The lock is never held while the queue or the token store
//     is called.
//   * Exactly one ConfigStore exists per process (shared by reference counting), so its lock
//     serialises every writer.
//   * The store keeps the last document it read through `load_cached` or wrote through
//     `write_file`, with the identity of its file (device, inode, size, modification time in
//     nanoseconds). `load_cached` answers that copy while the file under the name still has that
//     identity and reads (and decrypts) it again when anything replaced or changed it underneath;
//     the views that are polled read through it, so an unchanged file is not decrypted at every
//     poll. A failed read keeps no copy. Writers always read the file itself (`read_file`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proxy_core/fsutil/read_file.hpp"
#include "proxy_core/json/error.hpp"
#include "proxy_core/platform/credential_store.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/util/display_format.hpp"

namespace proxy_core::config_store {

using records::AppSettings;
using records::ConfigFile;
using records::DeviceConfig;
using records::TenantRecord;

inline constexpr std::string_view kConfigKeyUser = "config-key";
inline constexpr std::string_view kMagic = "VLP1";
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHeaderSize = kMagic.size() + kNonceSize;

using Key = std::array<std::uint8_t, kKeySize>;

class ConfigStoreError {
public:
    // Unscoped inside the class, so that both ConfigStoreError::Kind::Format and ConfigStoreError::Format name a variant.
    // Every kind carries a text or a code, so a bare kind does not convert to an error.
    enum Kind { Io, Json, Crypto, Format, Key };

    static ConfigStoreError io(std::error_code code);
    static ConfigStoreError json(json::JsonError error);
    static ConfigStoreError crypto(std::string text);
    static ConfigStoreError format(std::string text);
    static ConfigStoreError key(std::string text);

    Kind kind() const { return kind_; }
    const std::error_code& io_code() const { return code_; }  // Io only
    // The inner text: the system's text (Io), the JSON error's text, or the German text.
    const std::string& detail() const { return detail_; }

    // "I/O-Fehler: {}", "JSON-Fehler: {}", "Kryptografie-Fehler: {}", "Ungültiges Dateiformat: {}",
    // "Schlüsselfehler: {}".
    std::string display() const;

    friend bool operator==(const ConfigStoreError&, const ConfigStoreError&) = default;
    friend bool operator==(const ConfigStoreError& e, Kind k) { return e.kind() == k; }

private:
    ConfigStoreError(Kind kind, std::string detail, std::error_code code = {})
        : kind_(kind), detail_(std::move(detail)), code_(code) {}

    Kind kind_;
    std::string detail_;
    std::error_code code_;
};

// Where the 32-byte key comes from. Errors are German texts, shown behind "Schlüsselfehler: ".
class ConfigKeySource {
public:
    virtual ~ConfigKeySource() = default;
    // The key; when none is stored yet, a new one is made and stored. The store calls this only
    // while no config.bin exists.
    virtual std::expected<Key, std::string> get_key() const = 0;
    // The key of an existing config.bin: never makes a new one, since a fresh key could never open
    // that file and the next write would lose it. The default asks get_key().
    virtual std::expected<Key, std::string> get_existing_key() const { return get_key(); }
};

// The key in the credential store entry "velmor-connect" / "config-key". Texts:
//   "Keyring-Eintrag: {}"                                 the entry cannot be opened
//   "Schlüssel-Hex ungültig: {}"                          odd digit count or a non-hex character
//   "Schlüssel hat falsche Länge: {}"                     decoded length (bytes) other than 32
//   "Schlüssel konnte nicht gespeichert werden: {}"       no entry (get_key), storing the new one failed
//   "Schlüssel fehlt für vorhandene Konfigurationsdatei"  no entry (get_existing_key)
//   "Schlüsselbund-Fehler: {}"                            any other read failure (locked, ...)
class KeyringKeySource final : public ConfigKeySource {
public:
    explicit KeyringKeySource(std::shared_ptr<platform::CredentialStore> store);
    std::expected<Key, std::string> get_key() const override;
    std::expected<Key, std::string> get_existing_key() const override;

private:
    std::expected<Key, std::string> fetch(bool may_create) const;

    std::shared_ptr<platform::CredentialStore> store_;
};

class ConfigStore {
public:
    ConfigStore(std::filesystem::path path, std::unique_ptr<ConfigKeySource> key_source);
    // The store of the application: the key in the credential store.
    static std::shared_ptr<ConfigStore> with_keyring(std::filesystem::path path,
                                                     std::shared_ptr<platform::CredentialStore> store);

    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const ConfigKeySource& key_source() const { return *key_source_; }
    // Held by every caller across one read-modify-write of the file. It guards no data.
    std::mutex& write_lock() const { return write_lock_; }

    // The last document read or written, with the identity of the file it came from or went to.
    struct Cached {
        fsutil::FileIdentity identity;
        ConfigFile config;
    };
    std::optional<ConfigFile> cached_if(const fsutil::FileIdentity& identity) const;
    void keep(fsutil::FileIdentity identity, const ConfigFile& config) const;
    void forget() const;

private:
    std::filesystem::path path_;
    std::unique_ptr<ConfigKeySource> key_source_;
    mutable std::mutex write_lock_;
    // Guards only the copy below; held for a comparison or a copy, never across file work.
    mutable std::mutex cache_mutex_;
    mutable std::optional<Cached> cache_;
};

// The devices list and the settings: `auto [devices, settings] = *load_without_tenants(store);`.
using DevicesAndSettings = std::pair<std::vector<DeviceConfig>, AppSettings>;

// The configuration, or the starting configuration (records::starting_config) while config.bin
// does not exist.
std::expected<ConfigFile, ConfigStoreError> load(const ConfigStore& store);
// The same, with the accounts read and dropped.
std::expected<DevicesAndSettings, ConfigStoreError> load_without_tenants(const ConfigStore& store);
// The same as load(), answered from the store's copy while config.bin is unchanged (see above).
std::expected<ConfigFile, ConfigStoreError> load_cached(const ConfigStore& store);
std::expected<DevicesAndSettings, ConfigStoreError> load_without_tenants_cached(const ConfigStore& store);
// The same as load(); called by writers while they hold write_lock().
std::expected<ConfigFile, ConfigStoreError> read_file(const ConfigStore& store);
// Replaces config.bin whole with `config`, under a new nonce. Caller holds write_lock().
std::expected<void, ConfigStoreError> write_file(const ConfigStore& store, const ConfigFile& config);

// The read-modify-write protocol in one call: lock, read, `change`, write, unlock. Nothing is
// written when the read fails.
std::expected<void, ConfigStoreError> update(const ConfigStore& store, const std::function<void(ConfigFile&)>& change);

// Marks (or unmarks) every record of the account as waiting for a new activation
// (TenantRecord::awaiting_reactivation), through update().
std::expected<void, ConfigStoreError> set_awaiting_reactivation(const ConfigStore& store, std::string_view tenant_id,
                                                                bool waiting);

// The file image for `plaintext` under `key` and `nonce`, and the plaintext of an image; exposed for
// tests of the format.
std::string seal(const Key& key, const std::array<std::uint8_t, kNonceSize>& nonce, std::string_view plaintext);
std::expected<std::string, ConfigStoreError> unseal(const ConfigKeySource& keys, std::string_view image);

// "stable": the update channel a stored file without that key takes.
std::string default_update_channel();

}  // namespace proxy_core::config_store
