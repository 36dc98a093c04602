#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <sodium.h>

#include "util/sodium.hpp"
#include "proxy_core/util/system_error.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/fsutil/entry.hpp"
#include "proxy_core/fsutil/read_file.hpp"
#include "proxy_core/fsutil/replace_file.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/write_refusal.hpp"

namespace proxy_core::config_store {

namespace {

// The whole file with its identity, or none when nothing exists under its name. Every other failure
// (no permission, a path component that is not a directory, a link in its place, a FIFO or other
// non-regular file, a read error) is an error: only a file that is really absent may stand for the
// starting configuration, and a save must not replace what stands there.
std::expected<std::optional<fsutil::IdentifiedContents>, std::error_code> read_whole(
    const std::filesystem::path& path) {
    auto read = fsutil::read_identified_file(path);
    if (read) return std::optional<fsutil::IdentifiedContents>{std::move(*read)};
    if (fsutil::is_absent(read.error())) return std::optional<fsutil::IdentifiedContents>{};
    return std::unexpected(read.error().code());
}

// Whether config.bin exists: a key may be created for a write only while it does not. Anything but a
// regular file in its place is refused before the key is asked for, so a dangling link is neither
// replaced by the rename nor the cause of a new key.
std::expected<bool, std::error_code> file_exists(const std::filesystem::path& path) {
    auto type = fsutil::entry_type(path);
    if (!type) return std::unexpected(type.error().code());
    switch (*type) {
        case fsutil::EntryType::Absent: return false;
        case fsutil::EntryType::Regular: return true;
        case fsutil::EntryType::Directory: return std::unexpected(util::errno_code(EISDIR));
        case fsutil::EntryType::Symlink: return std::unexpected(util::errno_code(ELOOP));
        case fsutil::EntryType::Other: break;
    }
    return std::unexpected(util::errno_code(EINVAL));
}

// config.bin -> config.tmp, in the same directory.
std::string temp_name_for(const std::filesystem::path& path) {
    std::filesystem::path name = path.filename();
    std::filesystem::path temp = name;
    temp.replace_extension("tmp");
    if (temp == name) temp += ".tmp";
    return util::path_to_utf8(temp);
}

// The document of a file's bytes.
std::expected<ConfigFile, ConfigStoreError> decode(const ConfigStore& store, std::string_view image) {
    auto plaintext = unseal(store.key_source(), image);
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    auto config = records::parse_config_file(*plaintext);
    if (!config) return std::unexpected(ConfigStoreError::json(std::move(config.error())));
    return std::move(*config);
}

// Reads config.bin; with `keep_copy` the document read becomes the store's copy (none on failure).
std::expected<ConfigFile, ConfigStoreError> read_config(const ConfigStore& store, bool keep_copy) {
    auto bytes = read_whole(store.path());
    if (!bytes || !*bytes) {
        if (keep_copy) store.forget();
        if (!bytes) return std::unexpected(ConfigStoreError::io(bytes.error()));
        return records::starting_config();
    }
    auto config = decode(store, (*bytes)->bytes);
    if (keep_copy) {
        if (config) {
            store.keep((*bytes)->identity, *config);
        } else {
            store.forget();
        }
    }
    return config;
}

}  // namespace

ConfigStore::ConfigStore(std::filesystem::path path, std::unique_ptr<ConfigKeySource> key_source)
    : path_(std::move(path)), key_source_(std::move(key_source)) {}

std::optional<ConfigFile> ConfigStore::cached_if(const fsutil::FileIdentity& identity) const {
    std::lock_guard lock(cache_mutex_);
    if (!cache_ || cache_->identity != identity) return std::nullopt;
    return cache_->config;
}

void ConfigStore::keep(fsutil::FileIdentity identity, const ConfigFile& config) const {
    std::lock_guard lock(cache_mutex_);
    cache_ = Cached{identity, config};
}

void ConfigStore::forget() const {
    std::lock_guard lock(cache_mutex_);
    cache_.reset();
}

std::shared_ptr<ConfigStore> ConfigStore::with_keyring(std::filesystem::path path,
                                                       std::shared_ptr<platform::CredentialStore> store) {
    return std::make_shared<ConfigStore>(std::move(path), std::make_unique<KeyringKeySource>(std::move(store)));
}

std::string seal(const Key& key, const std::array<std::uint8_t, kNonceSize>& nonce, std::string_view plaintext) {
    util::ensure_sodium();
    std::string image(kHeaderSize + plaintext.size() + kTagSize, '\0');
    std::copy(kMagic.begin(), kMagic.end(), image.begin());
    std::copy(nonce.begin(), nonce.end(), image.begin() + static_cast<std::ptrdiff_t>(kMagic.size()));
    auto* out = reinterpret_cast<unsigned char*>(image.data() + kHeaderSize);
    unsigned long long written = 0;
    // Cannot fail for buffers below the cipher's 256 GiB message limit.
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                                              plaintext.size(), nullptr, 0, nullptr, nonce.data(), key.data());
    image.resize(kHeaderSize + static_cast<std::size_t>(written));
    return image;
}

std::expected<std::string, ConfigStoreError> unseal(const ConfigKeySource& keys, std::string_view image) {
    if (image.size() < kHeaderSize) return std::unexpected(ConfigStoreError::format("Datei zu kurz"));
    if (image.substr(0, kMagic.size()) != kMagic) {
        return std::unexpected(ConfigStoreError::format("Unbekanntes Dateiformat (Magic-Bytes falsch)"));
    }
    auto key = keys.get_existing_key();
    if (!key) return std::unexpected(ConfigStoreError::key(std::move(key.error())));

    util::ensure_sodium();
    const auto* nonce = reinterpret_cast<const unsigned char*>(image.data() + kMagic.size());
    const std::string_view sealed = image.substr(kHeaderSize);
    std::string plaintext(sealed.size() >= kTagSize ? sealed.size() - kTagSize : 0, '\0');
    unsigned long long length = 0;
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plaintext.data()), &length, nullptr,
        reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), nullptr, 0, nonce, key->data());
    sodium_memzero(key->data(), key->size());
    if (rc != 0) {
        return std::unexpected(
            ConfigStoreError::crypto("Entschlüsselung fehlgeschlagen: Authentifizierung fehlgeschlagen"));
    }
    plaintext.resize(static_cast<std::size_t>(length));
    return plaintext;
}

std::expected<ConfigFile, ConfigStoreError> read_file(const ConfigStore& store) { return read_config(store, false); }

std::expected<ConfigFile, ConfigStoreError> load(const ConfigStore& store) { return read_config(store, false); }

std::expected<DevicesAndSettings, ConfigStoreError> load_without_tenants(const ConfigStore& store) {
    auto config = read_config(store, false);
    if (!config) return std::unexpected(std::move(config.error()));
    return DevicesAndSettings{std::move(config->devices), std::move(config->settings)};
}

std::expected<ConfigFile, ConfigStoreError> load_cached(const ConfigStore& store) {
    // One look at the name decides; the read that follows a change keeps the identity of the file
    // it really read, so a replacement between the look and the read is noticed at the next call.
    auto identity = fsutil::file_identity(store.path());
    if (identity && *identity) {
        if (auto copy = store.cached_if(**identity)) return std::move(*copy);
    }
    return read_config(store, true);
}

std::expected<DevicesAndSettings, ConfigStoreError> load_without_tenants_cached(const ConfigStore& store) {
    auto config = load_cached(store);
    if (!config) return std::unexpected(std::move(config.error()));
    return DevicesAndSettings{std::move(config->devices), std::move(config->settings)};
}

std::expected<void, ConfigStoreError> write_file(const ConfigStore& store, const ConfigFile& config) {
    const std::string plaintext = records::write_config_file(config);

    auto exists = file_exists(store.path());
    if (!exists) return std::unexpected(ConfigStoreError::io(exists.error()));
    auto key = *exists ? store.key_source().get_existing_key() : store.key_source().get_key();
    if (!key) return std::unexpected(ConfigStoreError::key(std::move(key.error())));

    util::ensure_sodium();
    std::array<std::uint8_t, kNonceSize> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    const std::string image = seal(*key, nonce, plaintext);
    sodium_memzero(key->data(), key->size());

    if (auto ok = fsutil::replace_file(store.path(), temp_name_for(store.path()), image); !ok) {
        store.forget();
        if (util::is_write_refusal(ok.error().code())) util::report_refused_write(store.path());
        return std::unexpected(ConfigStoreError::io(ok.error().code()));
    }
    // Writers hold the write lock, so the file under the name is the one just renamed into place.
    auto identity = fsutil::file_identity(store.path());
    if (identity && *identity) {
        store.keep(**identity, config);
    } else {
        store.forget();
    }
    return {};
}

std::expected<void, ConfigStoreError> update(const ConfigStore& store, const std::function<void(ConfigFile&)>& change) {
    std::lock_guard lock(store.write_lock());
    auto config = read_file(store);
    if (!config) return std::unexpected(std::move(config.error()));
    change(*config);
    return write_file(store, *config);
}

std::expected<void, ConfigStoreError> set_awaiting_reactivation(const ConfigStore& store, std::string_view tenant_id,
                                                                bool waiting) {
    return update(store, [&](ConfigFile& file) {
        for (auto& record : file.tenants) {
            if (record.tenant_id == tenant_id) record.awaiting_reactivation = waiting;
        }
    });
}

}  // namespace proxy_core::config_store
