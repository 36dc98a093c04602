/*
 * Exercises an encrypted configuration store through what can be observed from outside: the bytes
 * on disk, the key entry in an in-memory credential store, and the kind and German text of the
 * errors returned. Each fixture test begins with an empty temporary folder and an empty keyring,
 * so no file and no key exist until the test writes or plants one. Data either takes the store's
 * own write and read path or is planted as a file sealed under a known key. The keyring counts its
 * calls and can be told to fail, which shows when the key was fetched and when a kept copy
 * answered instead. Tests of refused writes also check that the existing file or key entry was
 * left alone.
 */
#include "test_support/platform.hpp"
#include "proxy_core/config_store/config_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "proxy_core/fsutil/opened.hpp"

#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace cs = proxy_core::config_store;
namespace fs = std::filesystem;
using cs::ConfigFile;
using cs::ConfigStore;
using cs::ConfigStoreError;
using proxy_core::platform::CredentialError;
using proxy_core::platform::MemoryCredentialStore;
using proxy_core::records::DeviceConfig;
using proxy_core::records::TenantRecord;
using Op = MemoryCredentialStore::Operation;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Must agree with the service name the store itself uses; otherwise key_entry() would find nothing
// after a write and put_key() would plant a key that is not looked up.
constexpr const char* kService = "velmor-connect";
// Spells the same 32 bytes as fixed_key(), so a file sealed with that key opens once this text is
// in the keyring.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Differs from the starting configuration on purpose (48 hours instead of 24, "beta" instead of
// "stable", one device, one tenant), so a field lost on the way to disk and back cannot pass for a
// default. The name holds a non-ASCII letter for the same reason.
ConfigFile sample_config() {
    ConfigFile c = proxy_core::records::starting_config();
    DeviceConfig d;
    d.id = "6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f";
    d.name = "Labor Ä";
    d.connector = "gdt";
    // One string and one number, so the round trip has to keep the type of each value as well as
    // its content.
    d.values = {{"export_dir", "/srv/export"}, {"timeout_minuten", 30}};
    d.shared_with = {"c0mpany"};
    c.devices.push_back(d);
    c.settings.karenz_stunden = 48;
    c.settings.update_channel = "beta";
    TenantRecord t;
    t.tenant_id = "tenant-1";
    t.device_client_id = "dc";
    // A negative number shows that the sign survives the trip through JSON.
    t.device_id = -7;
    c.tenants.push_back(t);
    return c;
}

// The order of the fields matters: members are initialised from top to bottom, and the store is
// built from both the folder and the keyring, so those two have to stay above it. Test and store
// share one keyring object, which lets a test plant, remove or inspect the key behind the store's
// back.
class ConfigStoreTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<ConfigStore> store = ConfigStore::with_keyring(dir / "config.bin", keyring);

    fs::path file() const { return store->path(); }
    std::string bytes() const { return test_support::read_file(file()); }
    // Looks into the shared keyring directly, not through the store; nullopt means there is no
    // entry.
    std::optional<std::string> key_entry() const { return keyring->peek(kService, "config-key"); }
    void put_key(std::string_view hex) { keyring->put(kService, "config-key", hex); }
    // Binary counterpart of kKeyHex: byte i holds the value i, so byte 10 is 0x0a, written there
    // as the characters at positions 20 and 21.
    cs::Key fixed_key() const {
        cs::Key k{};
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
        return k;
    }
    // Plants a file without using the store's write path, so the plaintext may be something that
    // path would not produce, such as incomplete JSON. It makes no key entry: a keyring-backed
    // read needs put_key(kKeyHex) as well.
    void write_sealed(std::string_view plaintext) {
        std::array<std::uint8_t, cs::kNonceSize> nonce{};
        // The nonce is stored in the file, so a reader takes it from there and any value will do;
        // a constant one gives the same file on every run.
        nonce.fill(7);
        test_support::write_file(file(), cs::seal(fixed_key(), nonce, plaintext));
    }
};

// A missing file is a normal state, not an error: all three read functions succeed, and none of
// them leaves a file or a key behind.
TEST_F(ConfigStoreTest, WithoutAFileReadsTheStartingConfigurationAndTouchesNothing) {
    auto config = cs::load(*store);
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_TRUE(config->devices.empty());
    EXPECT_TRUE(config->tenants.empty());
    EXPECT_EQ(config->settings.karenz_stunden, 24u);
    EXPECT_EQ(config->settings.ergebnis_tage, 30u);
    EXPECT_EQ(config->settings.abruf_sekunden, 30u);
    EXPECT_TRUE(config->settings.auto_update);
    EXPECT_EQ(config->settings.update_channel, "stable");
    EXPECT_TRUE(config->settings.error_reporting);
    EXPECT_TRUE(cs::read_file(*store));
    EXPECT_TRUE(cs::load_without_tenants(*store));

    EXPECT_TRUE(fs::is_empty(dir.path()));
    const auto calls = keyring->calls();
    // The missing file is settled before the key is asked for. A get here would make reading the
    // defaults depend on the state of the credential store.
    EXPECT_EQ(calls.get + calls.set + calls.remove, 0u);
    EXPECT_EQ(cs::default_update_channel(), "stable");
}

TEST_F(ConfigStoreTest, WriteThenReadGivesTheSameConfigurationUnderANewNonceEachTime) {
    const ConfigFile config = sample_config();
    ASSERT_TRUE(cs::write_file(*store, config));
    const std::string first = bytes();
    ASSERT_TRUE(cs::write_file(*store, config));
    const std::string second = bytes();

    EXPECT_EQ(first.substr(0, 4), "VLP1");
    // The plaintext is the same both times and the cipher does not pad, so only the nonce, the
    // ciphertext and the tag may differ, not the length.
    EXPECT_EQ(first.size(), second.size());
    // Two ChaCha20 messages under one key and one nonce share their keystream, and combining them
    // would reveal the XOR of both plaintexts. As the key stays the same between writes, the nonce
    // has to change.
    EXPECT_NE(first.substr(4, 12), second.substr(4, 12));
    EXPECT_NE(first, second);
    // 4 magic bytes and 12 nonce bytes, then ciphertext as long as the plaintext, then the 16-byte
    // tag.
    EXPECT_EQ(first.size(), 16 + proxy_core::records::write_config_file(config).size() + 16);
    // The new image is first written beside the target under this name; after a successful write
    // nothing of it may remain.
    EXPECT_FALSE(fs::exists(dir / "config.tmp"));

    auto back = cs::load(*store);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, config);
    auto partial = cs::load_without_tenants(*store);
    ASSERT_TRUE(partial);
    // The partial view is a pair of devices and settings; the tenants are left out.
    const auto& [devices, settings] = *partial;
    EXPECT_EQ(devices, config.devices);
    EXPECT_EQ(settings, config.settings);
}

TEST_F(ConfigStoreTest, TheKeyIsCreatedOnTheFirstWriteAsLowerCaseHexAndNeverChanged) {
    EXPECT_EQ(key_entry(), std::nullopt);
    ASSERT_TRUE(cs::write_file(*store, sample_config()));
    auto key = key_entry();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 64u);
    // npos means that no character lies outside the set, so an upper-case digit, a blank or a line
    // break would fail here.
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(cs::write_file(*store, sample_config()));
    // Were a new key made on each write, the file would still open afterwards, so only comparing
    // the entries shows that the first key was kept.
    EXPECT_EQ(key_entry(), key);
}

// The file opened with nothing but the documented layout and the cipher itself: "VLP1", the nonce
// at bytes 4..15, then IETF ChaCha20-Poly1305 of the compact JSON with its tag and no associated
// data, under the key given by the 64 hex digits in the credential store.
TEST_F(ConfigStoreTest, AWrittenFileOpensWithTheCipherAlone) {
    // sodium_init() answers 0 on the first call, 1 if the library was already initialised and -1
    // on failure, so both 0 and 1 are fine.
    ASSERT_GE(sodium_init(), 0);
    const ConfigFile config = sample_config();
    ASSERT_TRUE(cs::write_file(*store, config));
    const std::string image = bytes();
    const std::string hex = key_entry().value();
    ASSERT_EQ(hex.size(), 64u);
    unsigned char key[32];
    // Digits 2i and 2i+1 form byte i: for i = 3 these are the characters at positions 6 and 7.
    for (std::size_t i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));

    ASSERT_EQ(image.substr(0, 4), "VLP1");
    const auto* nonce = reinterpret_cast<const unsigned char*>(image.data() + 4);
    const auto* sealed = reinterpret_cast<const unsigned char*>(image.data() + 16);
    // What remains after the 16 header bytes and the 16-byte tag: an image of 132 bytes holds 100
    // bytes of plaintext.
    std::string plain(image.size() - 16 - crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long length = 0;
    // The result is 0 only if the tag matches. The null pointer with length 0 stands for no
    // associated data; had the store bound any to the message, the tag would not verify here.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length,
                                                        nullptr, sealed, image.size() - 16, nullptr, 0, nonce, key),
              0);
    EXPECT_EQ(length, plain.size());
    EXPECT_EQ(plain, proxy_core::records::write_config_file(config));
    // The equality above would follow a change made in write_config_file() itself. These literal
    // pieces pin the order devices, settings, tenants and the first field of each independently of
    // that function.
    EXPECT_THAT(plain, StartsWith(R"({"devices":[{"id":"6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f",)"));
    EXPECT_THAT(plain, HasSubstr(R"(],"settings":{"karenz_stunden":48,)"));
    EXPECT_THAT(plain, HasSubstr(R"(},"tenants":[{"tenant_id":"tenant-1",)"));
    // JSON escapes control characters inside strings, so a raw line break or tab could only come
    // from indented output.
    EXPECT_EQ(plain.find_first_of("\n\r\t"), std::string::npos);
}

// Separates the two questions a key source answers: get_existing_key() reports an absent entry as
// an error and leaves the keyring as it was, while get_key() creates and stores a key if there is
// none and otherwise returns the stored one.
TEST_F(ConfigStoreTest, TheKeySourceMakesAKeyOnlyWhenAskedForANewOne) {
    const cs::KeyringKeySource source(keyring);
    auto existing = source.get_existing_key();
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error(), "Schlüssel fehlt für vorhandene Konfigurationsdatei");
    EXPECT_EQ(key_entry(), std::nullopt);

    auto made = source.get_key();
    ASSERT_TRUE(made) << made.error();
    auto stored = key_entry();
    ASSERT_TRUE(stored);
    std::string hex;
    // The width of two keeps leading zeros: byte 7 has to give "07", or the text would be shorter
    // than 64 digits and out of step.
    for (auto b : *made) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(*stored, hex) << "64 lower-case hex digits of the key returned";

    auto again = source.get_key();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *made);
    EXPECT_EQ(source.get_existing_key(), made);
    EXPECT_EQ(key_entry(), stored);

    // With the entry exchanged behind its back, the same source object answers the new key, so it
    // reads the keyring again and does not hold on to the key it made earlier.
    put_key(kKeyHex);
    // Comparing an expected with a plain value is true only if it holds a value and that value is
    // equal, so an error would fail here too.
    EXPECT_EQ(source.get_key(), fixed_key());
}

// Any key source will do: one that knows only get_key() is asked for reads and writes alike.
TEST_F(ConfigStoreTest, AStoreWorksWithAnyKeySource) {
    // Overrides get_key() alone, so the question for an existing key has to be answered by the
    // base class.
    struct FixedKey final : cs::ConfigKeySource {
        cs::Key key;
        explicit FixedKey(cs::Key k) : key(k) {}
        std::expected<cs::Key, std::string> get_key() const override { return key; }
    };
    ConfigStore s(dir / "own.bin", std::make_unique<FixedKey>(fixed_key()));
    ASSERT_TRUE(cs::write_file(s, sample_config()));
    // The second write finds a file in place, which is the case where the store insists on an
    // existing key; a source that knows only get_key() has to pass that as well.
    ASSERT_TRUE(cs::write_file(s, sample_config()));
    auto back = cs::load(s);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, sample_config());
    EXPECT_EQ(keyring->calls().get + keyring->calls().set, 0u);

    // The same bytes under the same key are what the keyring-backed store reads.
    put_key(kKeyHex);
    // copy_file() fails by default if the target exists; this works because the fixture's own
    // store has not written anything yet.
    fs::copy_file(dir / "own.bin", file());
    auto via_keyring = cs::load(*store);
    ASSERT_TRUE(via_keyring) << via_keyring.error().display();
    EXPECT_EQ(*via_keyring, sample_config());
}

TEST_F(ConfigStoreTest, TheFileFormatIsSealedWithTheStoredKey) {
    // A file made from the documented layout alone (magic, nonce, IETF ChaCha20-Poly1305 with tag)
    // under a key given in upper-case hex is read.
    std::string upper = kKeyHex;
    // std::toupper() is undefined for negative values other than EOF, hence the cast to unsigned
    // char first. Decimal digits pass unchanged.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    put_key(upper);
    write_sealed(proxy_core::records::write_config_file(sample_config()));
    auto back = cs::load(*store);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, sample_config());
}

TEST_F(ConfigStoreTest, ErrorsCompareWithTheirKindByName) {
    // Every kind carries a text or a code, so a bare kind is no error of its own.
    static_assert(!std::is_convertible_v<ConfigStoreError::Kind, ConfigStoreError>);
    put_key(kKeyHex);
    test_support::write_file(file(), "XXXX");
    auto r = cs::load(*store);
    ASSERT_FALSE(r);
    // The error also carries a text about the file being too short; the comparison looks at the
    // kind alone, whether it is named through the class or through the enum.
    EXPECT_EQ(r.error(), ConfigStoreError::Format);
    EXPECT_EQ(r.error(), ConfigStoreError::Kind::Format);
    EXPECT_FALSE(r.error() == ConfigStoreError::Crypto);
}

TEST_F(ConfigStoreTest, DamagedFilesAreReportedByKind) {
    put_key(kKeyHex);
    struct Case {
        std::string content;
        ConfigStoreError::Kind kind;
        const char* display;
    };
    // The rows sit on the boundaries of the checks. Fewer than 16 bytes is too short: 4 + 11 = 15,
    // and "XXXX" is reported the same way although its magic is wrong too, so length is checked
    // first. With 4 + 12 = 16 the header is complete but nothing follows it, and with 4 + 27 = 31
    // there are 15 bytes after it, one less than a tag, so both fail in decryption. The last row
    // is long enough and fails on the magic alone.
    const std::vector<Case> cases = {
        {"", ConfigStoreError::Kind::Format, "Ungültiges Dateiformat: Datei zu kurz"},
        {std::string("VLP1") + std::string(11, 'x'), ConfigStoreError::Kind::Format,
         "Ungültiges Dateiformat: Datei zu kurz"},
        {"XXXX", ConfigStoreError::Kind::Format, "Ungültiges Dateiformat: Datei zu kurz"},
        {std::string("VLP1") + std::string(12, 'n'), ConfigStoreError::Kind::Crypto,
         "Kryptografie-Fehler: Entschlüsselung fehlgeschlagen: "},
        {std::string("VLP1") + std::string(27, 'n'), ConfigStoreError::Kind::Crypto,
         "Kryptografie-Fehler: Entschlüsselung fehlgeschlagen: "},
        {std::string("VLP2") + std::string(96, 'n'), ConfigStoreError::Kind::Format,
         "Ungültiges Dateiformat: Unbekanntes Dateiformat (Magic-Bytes falsch)"},
    };
    for (const auto& c : cases) {
        test_support::write_file(file(), c.content);
        auto r = cs::load(*store);
        ASSERT_FALSE(r) << c.content.size();
        EXPECT_EQ(r.error().kind(), c.kind) << c.content.size();
        EXPECT_THAT(r.error().display(), StartsWith(c.display)) << c.content.size();
        EXPECT_EQ(bytes(), c.content) << "reading never rewrites";
    }

    // Sealed under the key planted above, so decryption succeeds and the failure comes from the
    // JSON step: the text is valid JSON, but its settings lack a required field, which the message
    // has to name.
    write_sealed(R"({"devices":[],"settings":{"ergebnis_tage":3}})");
    auto json = cs::load(*store);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().kind(), ConfigStoreError::Kind::Json);
    EXPECT_THAT(json.error().display(), StartsWith("JSON-Fehler: "));
    EXPECT_THAT(json.error().display(), HasSubstr("karenz_stunden"));
}

// Goes through every offset of a real file, so that no part of it can change unnoticed. Each round
// starts from the good image, which keeps exactly one byte wrong at a time.
TEST_F(ConfigStoreTest, AnyFlippedByteMakesTheReadFail) {
    ASSERT_TRUE(cs::write_file(*store, sample_config()));
    const std::string good = bytes();
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        test_support::write_file(file(), bad);
        auto r = cs::load(*store);
        ASSERT_FALSE(r) << i;
        // Bytes 0 to 3 are caught by the magic check, before any decryption. From byte 4 on the
        // change hits the nonce, the ciphertext or the tag, and in each case the tag no longer
        // verifies.
        if (i < 4) {
            EXPECT_EQ(r.error().display(), "Ungültiges Dateiformat: Unbekanntes Dateiformat (Magic-Bytes falsch)") << i;
        } else {
            EXPECT_EQ(r.error().kind(), ConfigStoreError::Kind::Crypto) << i;
        }
    }
}

TEST_F(ConfigStoreTest, MalformedKeyEntriesAreKeyErrors) {
    // The content does not matter here: the key entry is judged before the file is decrypted, so
    // the answer has to be a key error and neither a crypto nor a JSON error.
    write_sealed("{}");
    struct Case {
        std::string stored;
        const char* display;
    };
    // Two different faults: text that is not hex (an odd count of 63 digits, "zz", a trailing line
    // break that is not trimmed away) and proper hex of the wrong length. The length is reported
    // in bytes, so 62 digits read as 31 and 66 digits as 33.
    const Case cases[] = {
        {std::string(kKeyHex).substr(0, 63), "Schlüsselfehler: Schlüssel-Hex ungültig: "},
        {std::string(kKeyHex).substr(0, 62), "Schlüsselfehler: Schlüssel hat falsche Länge: 31"},
        {std::string(kKeyHex) + "00", "Schlüsselfehler: Schlüssel hat falsche Länge: 33"},
        {std::string(kKeyHex).substr(0, 62) + "zz", "Schlüsselfehler: Schlüssel-Hex ungültig: "},
        {std::string(kKeyHex) + "\n", "Schlüsselfehler: Schlüssel-Hex ungültig: "},
    };
    for (const auto& c : cases) {
        put_key(c.stored);
        auto r = cs::load(*store);
        ASSERT_FALSE(r) << c.stored;
        EXPECT_EQ(r.error().kind(), ConfigStoreError::Kind::Key);
        EXPECT_THAT(r.error().display(), StartsWith(c.display)) << c.stored;
        // Each stored text contains this run of digits, so a message that quoted the entry would
        // be caught.
        EXPECT_THAT(r.error().display(), ::testing::Not(HasSubstr("0102030405"))) << "no key bytes in errors";
        // The existing file may depend on this entry, so overwriting it with a fresh key would
        // destroy what is left of the old one.
        EXPECT_EQ(key_entry(), c.stored) << "a malformed key is never replaced";
    }
}

TEST_F(ConfigStoreTest, AMissingKeyForAnExistingFileIsAnErrorAndNoNewKeyIsMade) {
    ASSERT_TRUE(cs::write_file(*store, sample_config()));
    const std::string image = bytes();
    // Takes the key away while the file stays, as if the credential store had been reset.
    keyring->remove(kService, "config-key");

    auto r = cs::load(*store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Schlüsselfehler: Schlüssel fehlt für vorhandene Konfigurationsdatei");
    EXPECT_EQ(key_entry(), std::nullopt);

    auto w = cs::update(*store, [](ConfigFile& c) { c.settings.abruf_sekunden = 60; });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ConfigStoreError::Kind::Key);
    // A plain write does not need the old content and could succeed under a new key, so this is
    // the harder case: the mere presence of a file makes the store insist on the existing key, and
    // the data sealed under the lost one is not overwritten.
    auto direct = cs::write_file(*store, proxy_core::records::starting_config());
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().display(), "Schlüsselfehler: Schlüssel fehlt für vorhandene Konfigurationsdatei");
    EXPECT_EQ(key_entry(), std::nullopt);
    EXPECT_EQ(bytes(), image);
}

TEST_F(ConfigStoreTest, AKeyringThatCannotBeReadIsNeverTakenForAMissingKey) {
    // There is no file yet, so this write may create a key. If "locked" were taken for "no entry",
    // a new key would be made where one may already be stored.
    keyring->set_locked(true);
    auto w = cs::write_file(*store, sample_config());
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().display(), StartsWith("Schlüsselfehler: Schlüsselbund-Fehler: Schlüsselbund ist gesperrt"));
    EXPECT_FALSE(fs::exists(file()));
    keyring->set_locked(false);

    // Here the lookup works and finds nothing, but the new key cannot be stored. The file must not
    // be written in that case, because nobody could open it afterwards.
    keyring->fail(Op::Set, CredentialError::access_denied("nein"), "config-key");
    w = cs::write_file(*store, sample_config());
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().display(), StartsWith("Schlüsselfehler: Schlüssel konnte nicht gespeichert werden: "));
    EXPECT_FALSE(fs::exists(file()));
    keyring->clear_failures();

    keyring->fail(Op::Open, CredentialError::invalid_entry("x"), "config-key");
    w = cs::write_file(*store, sample_config());
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().display(), StartsWith("Schlüsselfehler: Keyring-Eintrag: "));
    keyring->clear_failures();

    // Once the failures are cleared, the same store object writes normally: an earlier key error
    // is not remembered.
    ASSERT_TRUE(cs::write_file(*store, sample_config()));
    // Now a file exists, and the failed lookup has to show as a keyring error, not as the text for
    // a missing key.
    keyring->fail(Op::Get, CredentialError::unavailable("kein Bus"), "config-key");
    auto r = cs::load(*store);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), StartsWith("Schlüsselfehler: Schlüsselbund-Fehler: "));
}

TEST_F(ConfigStoreTest, AFileFromAnotherInstallationDoesNotDecrypt) {
    ASSERT_TRUE(cs::write_file(*store, sample_config()));
    // Well formed, but not the key made by the write above. That gives a crypto error, where a
    // malformed or absent entry gives a key error.
    put_key(kKeyHex);
    auto r = cs::load(*store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigStoreError::Kind::Crypto);
}

// A config.bin that is there but cannot be read must never read as the starting configuration:
// the next save would write it over every device, account and setting.
TEST_F(ConfigStoreTest, AFileThatExistsButCannotBeReadIsAnErrorNotTheDefaults) {
    ASSERT_TRUE(cs::write_file(*store, sample_config()));
    const std::string image = bytes();

    struct Case {
        const char* name;
        std::function<fs::path()> arrange;  // answers the config path to use
    };
    std::vector<Case> cases = {
        {"a directory in its place (read error)",
         [&] {
             // Each arrangement lives under its own folder, so the fixture's config.bin stays in
             // place and can be compared at the end.
             fs::create_directories(dir / "d" / "config.bin");
             return dir / "d" / "config.bin";
         }},
        {"a path component that is a file",
         [&] {
             // On POSIX systems this lookup fails with ENOTDIR, not ENOENT. Code that took every
             // failed lookup for an absent file would answer the starting configuration here.
             test_support::write_file(dir / "plainfile", "x");
             return dir / "plainfile" / "config.bin";
         }},
    };
    // Where the system makes links (not under Wine).
    if (test_support::symlinks_supported()) {
        cases.push_back({"a link loop", [&] {
                             fs::create_directories(dir / "loop");
                             // The relative target is resolved against the folder of the link, so
                             // the link points at itself and following it never ends.
                             test_support::create_symlink("config.bin", dir / "loop" / "config.bin");
                             return dir / "loop" / "config.bin";
                         }});
    }
    for (const auto& c : cases) {
        const fs::path path = c.arrange();
        ConfigStore s(path, std::make_unique<cs::KeyringKeySource>(keyring));
        auto r = cs::load(s);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), ConfigStoreError::Kind::Io) << c.name;
        EXPECT_THAT(r.error().display(), StartsWith("I/O-Fehler: ")) << c.name;
        EXPECT_FALSE(cs::load_without_tenants(s)) << c.name;
        // If the failed read were replaced by defaults, this change would go on to be written; the
        // error has to stop the update before that.
        auto u = cs::update(s, [](ConfigFile& cfg) { cfg.devices.clear(); });
        ASSERT_FALSE(u) << c.name;
        EXPECT_EQ(u.error().kind(), ConfigStoreError::Kind::Io) << c.name;
    }
    EXPECT_EQ(bytes(), image);
}

// Only a name under which nothing exists stands for the starting configuration. A link in the place
// of config.bin (dangling or not) or a FIFO is refused by reads and writes alike: a save must not
// replace the link with a file, make a new key, or block on the FIFO.
TEST_F(ConfigStoreTest, ANameThatIsNoRegularFileIsRefusedAndNeverReplaced) {
    // Target for the link case below; its content is compared after each round to show that no
    // write went through the link.
    test_support::write_file(dir / "elsewhere.bin", "not ours");
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::file_type type;
    };
    std::vector<Case> cases;
    // Where the system makes links (not under Wine).
    if (test_support::symlinks_supported()) {
        // Following this link leads to nothing, so a lookup that follows links would report a
        // missing file and the defaults would be returned.
        cases.push_back({"a dangling link", [&] { test_support::create_symlink(dir / "gone.bin", file()); },
                         fs::file_type::symlink});
        cases.push_back({"a link to a regular file",
                         [&] { test_support::create_symlink(dir / "elsewhere.bin", file()); }, fs::file_type::symlink});
    }
#ifndef _WIN32
    cases.push_back({"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, fs::file_type::fifo});
#endif
    cases.push_back({"a folder", [&] { fs::create_directory(file()); }, fs::file_type::directory});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        // Run off the test's thread with a generous limit: a reader that blocks on the FIFO is
        // released by opening its other end, so the failure shows instead of hanging the suite.
        std::promise<std::expected<ConfigFile, ConfigStoreError>> done;
        auto answer = done.get_future();
        std::thread reader([&] { done.set_value(cs::load(*store)); });
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
#ifndef _WIN32
            ::close(::open(file().c_str(), O_WRONLY | O_NONBLOCK));
#endif
            // The join has to come before FAIL(), which returns from the test: destroying a thread
            // that is still joinable ends the whole program.
            reader.join();
            FAIL() << "the read blocked";
        }
        // The thread refers to the promise by reference, so it has to finish before this round's
        // locals go out of scope.
        reader.join();
        auto r = answer.get();
        ASSERT_FALSE(r);
        // Io also shows that the content was not looked at: reading "not ours" through the link, 8
        // bytes and so below the 16 of a header, would have given a Format error.
        EXPECT_EQ(r.error().kind(), ConfigStoreError::Kind::Io);

        auto u = cs::update(*store, [](ConfigFile& cfg) { cfg.settings.karenz_stunden = 1; });
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().kind(), ConfigStoreError::Kind::Io);
        auto w = cs::write_file(*store, sample_config());
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind(), ConfigStoreError::Kind::Io);

        // symlink_status() does not follow links, so a link that had been replaced by a regular
        // file would show up here.
        EXPECT_EQ(fs::symlink_status(file()).type(), c.type);
        // No write in this test succeeds, so a key entry could only come from one that was refused
        // too late.
        EXPECT_FALSE(key_entry());
        EXPECT_EQ(test_support::read_file(dir / "elsewhere.bin"), "not ours");
        // Removes the link itself, not its target, and frees the name for the next case. The
        // folder can go the same way because it is empty.
        fs::remove(file());
    }
}

#ifdef _WIN32
// Windows' form of a file that cannot be read: another program holds it without sharing it.
TEST_F(ConfigStoreTest, AFileAnotherProgramHoldsWithoutSharingIsAnError) {
    ASSERT_TRUE(cs::write_file(*store, sample_config()));
    // A share mode of 0 makes Windows refuse other opens of the file for as long as this handle is
    // open, so the load has to happen before it is closed.
    HANDLE held =
        ::CreateFileW(file().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto r = cs::load(*store);
    ::CloseHandle(held);
    // Checked only after the handle is closed, as a failed ASSERT returns at once and would leave
    // the file held.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigStoreError::Kind::Io);
}
#else
TEST_F(ConfigStoreTest, AFileWithoutReadPermissionIsAnError) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    ASSERT_TRUE(cs::write_file(*store, sample_config()));
    fs::permissions(file(), fs::perms::none);
    auto r = cs::load(*store);
    // Restored before the assertions, so that a failure does not leave an unreadable file behind.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigStoreError::Kind::Io);
}
#endif

TEST_F(ConfigStoreTest, AFailedWriteLeavesTheFileUnchanged) {
    ASSERT_TRUE(cs::write_file(*store, sample_config()));
    const std::string image = bytes();
    // A non-empty directory where the temporary file must go cannot be replaced.
    fs::create_directories(dir / "config.tmp" / "inside");
    auto w = cs::write_file(*store, proxy_core::records::starting_config());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ConfigStoreError::Kind::Io);
    EXPECT_THAT(w.error().display(), StartsWith("I/O-Fehler: "));
    // The target is touched only by the final move into place, so a failure at the temporary file
    // leaves the old image whole.
    EXPECT_EQ(bytes(), image);
    fs::remove_all(dir / "config.tmp");

    // The store does not create missing parent folders; the write reports an I/O error instead.
    ConfigStore missing_dir(dir / "nope" / "config.bin", std::make_unique<cs::KeyringKeySource>(keyring));
    auto m = cs::write_file(missing_dir, sample_config());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ConfigStoreError::Kind::Io);
}

// Writes `bytes` over the file's start through the file itself (same file, same size when they
// fill it) and sets its last-write time a second after the one it had: the clock may not have moved
// on since the last write.
void rewrite_in_place(const fs::path& path, const std::string& bytes) {
#ifdef _WIN32
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME written{};
    ASSERT_TRUE(::GetFileTime(h, nullptr, nullptr, &written));
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    ASSERT_EQ(n, bytes.size());
    // FILETIME splits its 64-bit count into two 32-bit halves; the union lets the addition carry
    // from the low half into the high one.
    ULARGE_INTEGER t{};
    t.LowPart = written.dwLowDateTime;
    t.HighPart = written.dwHighDateTime;
    t.QuadPart += 10'000'000;  // one second in 100 ns ticks
    const FILETIME later{t.LowPart, t.HighPart};
    // Has to follow the write, which would otherwise move the time itself.
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &later));
    ::CloseHandle(h);
#else
    // Taken before the write, so the new time is counted from the previous version's and not from
    // the moment of this write.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Opened without O_TRUNC, so the file keeps its inode and never shrinks in between.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // futimens() sets both times at once, so the access time is passed back as it was and only the
    // modification time moves.
    timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_sec += 1;
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
#endif
}

// The polled views read through the store's copy: an unchanged file is not decrypted again, and a
// file changed underneath in any way (replaced by another writer, rewritten in place with the same
// size, damaged, removed) is read again.
TEST_F(ConfigStoreTest, TheKeptCopyIsAnsweredUntilTheFileChangesUnderneath) {
    // Opening the file needs the key, so the number of keyring gets stands for the number of
    // decryptions. Writes can add to it, so the counts are compared only across stretches that
    // contain nothing but reads.
    const auto decryptions = [this] { return keyring->calls().get; };
    ConfigFile first = sample_config();
    ASSERT_TRUE(cs::write_file(*store, first));
    const auto after_write = decryptions();
    for (int i = 0; i < 3; ++i) {
        auto c = cs::load_cached(*store);
        ASSERT_TRUE(c) << c.error().display();
        EXPECT_EQ(*c, first);
    }
    ASSERT_TRUE(cs::load_without_tenants_cached(*store));
    EXPECT_EQ(cs::load_without_tenants_cached(*store)->second, first.settings);
    EXPECT_EQ(decryptions(), after_write) << "a write leaves its document as the copy";

    // Another writer (another store on the same file, as another process would) replaces the file
    // with one of exactly the same size.
    ConfigFile second = first;
    // 49 has as many digits as 48, so the JSON and with it the file keep their length, and size
    // alone cannot give the change away.
    second.settings.karenz_stunden = 49;
    ConfigStore other(file(), std::make_unique<cs::KeyringKeySource>(keyring));
    const auto size_before = fs::file_size(file());
    ASSERT_TRUE(cs::write_file(other, second));
    ASSERT_EQ(fs::file_size(file()), size_before);
    // Counted only after the other store's write, because both stores share this keyring.
    const auto before_reads = decryptions();
    EXPECT_EQ(cs::load_cached(*store).value(), second);
    EXPECT_EQ(cs::load_cached(*store).value(), second);
    // Two reads but one get: the first notices the replaced file and decrypts it, the second is
    // answered from the new copy.
    EXPECT_EQ(decryptions(), before_reads + 1);

    // Rewritten in place, same inode and size, under a later time.
    ConfigFile third = first;
    third.settings.karenz_stunden = 50;
    // Written only to obtain a valid sealed image of this configuration; the next write puts the
    // second one back, so the rewrite below has something to change.
    ASSERT_TRUE(cs::write_file(other, third));
    const std::string third_image = bytes();
    ASSERT_TRUE(cs::write_file(other, second));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // lambda that returns one; a failed open is recorded and answers an empty identity.
    const auto identity = [&] {
        auto opened = proxy_core::fsutil::Opened::file(file());
        EXPECT_TRUE(opened);
        return opened ? opened->identity() : proxy_core::fsutil::FileIdentity{};
    };
    const auto before = identity();
    // Makes the second configuration the kept copy, tied to the file as it is now. Without this
    // read the rewrite would not be testing a stale copy.
    EXPECT_EQ(cs::load_cached(*store).value(), second);
    rewrite_in_place(file(), third_image);
    const auto after = identity();
    ASSERT_EQ(after.inode, before.inode);
    ASSERT_EQ(after.size, before.size);
    // With inode and size shown to be equal, the store can only get this right if it looks at more
    // than those two.
    EXPECT_EQ(cs::load_cached(*store).value(), third);

    // A damaged file is an error and leaves no copy behind; repaired, it is read again.
    std::string damaged = third_image;
    // The last byte belongs to the tag, so the length and the header stay right and only
    // decryption can notice.
    damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
    test_support::write_file(file(), damaged);
    auto broken = cs::load_cached(*store);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ConfigStoreError::Kind::Crypto);
    // A write replaces the whole file without reading the old one, so it works over a damaged file
    // as long as the key is there.
    ASSERT_TRUE(cs::write_file(other, first));
    EXPECT_EQ(cs::load_cached(*store).value(), first);

    // Gone: the starting configuration, as for load().
    fs::remove(file());
    EXPECT_EQ(cs::load_cached(*store).value(), proxy_core::records::starting_config());

    // A write through the store itself becomes the copy at once.
    ASSERT_TRUE(cs::write_file(*store, second));
    const auto after_own_write = decryptions();
    EXPECT_EQ(cs::load_cached(*store).value(), second);
    EXPECT_EQ(decryptions(), after_own_write);
}

TEST_F(ConfigStoreTest, TheTemporaryNameReplacesTheExtension) {
    // A name other than config.bin shows that the temporary name is derived from the path:
    // settings.dat gives settings.tmp, not settings.dat.tmp or a fixed name. The blocked folder
    // makes that visible, as the write fails while it stands and succeeds once it is gone.
    ConfigStore s(dir / "settings.dat", std::make_unique<cs::KeyringKeySource>(keyring));
    fs::create_directories(dir / "settings.tmp" / "block");  // occupies the temporary name
    EXPECT_FALSE(cs::write_file(s, sample_config()));
    fs::remove_all(dir / "settings.tmp");
    EXPECT_TRUE(cs::write_file(s, sample_config()));
    EXPECT_TRUE(fs::exists(dir / "settings.dat"));
}

TEST_F(ConfigStoreTest, ConcurrentReadModifyWritesLoseNoUpdateAndReadersSeeWholeFiles) {
    // Gives all threads a file and a key to start from, so the test is about updates and not about
    // who creates the key.
    ASSERT_TRUE(cs::write_file(*store, proxy_core::records::starting_config()));
    constexpr int kWriters = 8;
    constexpr int kPerWriter = 5;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto r = cs::load(*store);
            // A failed ASSERT leaves only this thread's function, so the join below still returns.
            // Any error here would mean that a read caught a file in mid-change.
            ASSERT_TRUE(r) << r.error().display();
            reads.fetch_add(1);
            // On Windows a reader that has the file open holds off the rename over it, which the
            // write retries for about a second; the program reads the file seldom (it keeps a copy),
            // and a reader that lets go only for an instant would fail writers under Wine's load.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                // Read, change and write have to act as one step. If two writers read the same 10
                // devices, each would write 11 and the later write would drop the other's device.
                auto ok = cs::update(*store, [&](ConfigFile& c) {
                    DeviceConfig d;
                    // Unique across threads and rounds, for example dev-3-4, so each update can be
                    // traced in the final file.
                    d.id = "dev-" + std::to_string(w) + "-" + std::to_string(i);
                    d.name = d.id;
                    d.connector = "gdt";
                    c.devices.push_back(d);
                });
                ASSERT_TRUE(ok) << ok.error().display();
            }
        });
    }
    for (auto& t : writers) t.join();
    // Set only after all writers have finished, so the reader keeps loading for as long as the
    // file is being replaced.
    done = true;
    reader.join();

    auto final_config = cs::load(*store);
    ASSERT_TRUE(final_config);
    ASSERT_EQ(final_config->devices.size(), static_cast<std::size_t>(kWriters * kPerWriter));
    std::set<std::string> ids;
    for (const auto& d : final_config->devices) ids.insert(d.id);
    // 8 writers with 5 updates each make 40 devices. The count together with 40 distinct ids rules
    // out a lost update hidden by a doubled one.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kPerWriter));
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
