// The Secret Service credential store against a real gnome-keyring. Runs only inside
// scripts/with-keyring.sh, which gives it a private session bus and a throw-away keyring; it refuses
// to run anywhere else so that it can never touch a real keyring.
//
//   UnlockedKeyring.*  an unlocked login keyring
//   LockedKeyring.*    the same, with the default collection locked before the first test; no
//                      password prompter exists on the private bus, so every unlock fails
//   NoSecretService.*  a private bus on which no Secret Service runs
//
// Beside the store itself, each run checks the configuration store and the token store on top of it.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proxy_core/token_store/token_store.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/platform/secret_service_credential_store.hpp"
#include "test_support/temp_dir.hpp"

// Must stand before the libsecret include: the functions on D-Bus object paths used below, for
// searching, resolving an alias and locking, are declared only when it is defined.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

namespace {

using proxy_core::platform::CredentialError;
using proxy_core::platform::SecretServiceCredentialStore;
using Kind = CredentialError::Kind;
namespace cs = proxy_core::config_store;
using proxy_core::records::TokenSet;
using proxy_core::token_store::TokenStore;

// Differs from "velmor-connect", the service name the configuration and token stores use, so
// direct store tests cannot collide with their entries.
constexpr const char* kService = "velmor-connect-test";

// Skips with the wrapper's reason when it found no session bus; fails when run outside the wrapper;
// skips (with the reason) when the wrapper runs in another mode than the suite needs.
void require_mode(const char* mode) {
    // The skip reason is looked at first and wins even when a mode is set as well.
    if (const char* skip = std::getenv("VELMOR_TEST_KEYRING_SKIP")) GTEST_SKIP() << skip;
    const char* actual = std::getenv("VELMOR_TEST_KEYRING");
    // Has to precede the comparison below, which builds a std::string and must not be given a null
    // pointer.
    if (actual == nullptr) {
        FAIL() << "run this program through scripts/with-keyring.sh; it must not touch a real keyring";
    }
    if (std::string(actual) != mode) {
        GTEST_SKIP() << "this suite needs with-keyring.sh in mode '" << mode << "', it runs in '" << actual << "'";
    }
}

// The items of an entry as the keyring itself sees them, found by their two attributes alone: shows
// that entries are stored as items with the attributes "service" and "user".
struct ItemCount {
    // The search reports unlocked and locked items in two separate lists. An item in a locked
    // collection can still be found by its attributes, so the counts work without an unlock.
    int unlocked = 0;
    int locked = 0;
};

ItemCount items_with(const std::string& service, const std::string& user) {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    // EXPECT with a hand-written return, because the ASSERT macros return without a value and
    // cannot be used in a function that returns ItemCount.
    EXPECT_NE(svc, nullptr) << (err ? err->message : "");
    if (svc == nullptr) {
        g_clear_error(&err);
        return {};
    }
    // Created without destroy functions, so the table only borrows its keys and values. The
    // service and user strings must outlive it, which holds as it is released before the function
    // returns.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    // The null schema leaves the attributes as the only filter. Should the call fail, both lists
    // stay null and are counted as 0; g_strfreev accepts null too.
    const gboolean ok =
        secret_service_search_for_dbus_paths_sync(svc, nullptr, attrs, nullptr, &unlocked, &locked, &err);
    EXPECT_TRUE(ok) << (err ? err->message : "");
    ItemCount count;
    count.unlocked = unlocked ? static_cast<int>(g_strv_length(unlocked)) : 0;
    count.locked = locked ? static_cast<int>(g_strv_length(locked)) : 0;
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_clear_error(&err);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
    return count;
}

class UnlockedKeyring : public ::testing::Test {
protected:
    void SetUp() override { require_mode("gnome-keyring"); }
    SecretServiceCredentialStore store;
};

TEST_F(UnlockedKeyring, TextsRoundTripExactly) {
    // The text with the embedded NUL passes its length of 7 (three letters, the NUL, three
    // letters), as otherwise it would end after "mit". The empty text must come back as a stored
    // entry with no content, not as NotFound.
    const std::vector<std::string> texts = {
        "kurz",
        std::string(64, 'a'),
        "Umlaute äöüß € und 😀",
        R"({"version":2,"bindings":[{"tenant_id":"t \"1\"\n","tokens":{}}]})",
        std::string("mit\0NUL", 7),
        std::string(20000, 'x'),
        "",
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // One user name for each text, so that a write that had no effect cannot be hidden by the
        // entry of an earlier round.
        const std::string user = "round-trip-" + std::to_string(i);
        ASSERT_TRUE(store.set(kService, user, texts[i])) << i;
        auto got = store.get(kService, user);
        // The streamed part is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(got) << i << ": " << got.error().display();
        EXPECT_EQ(*got, texts[i]) << i;
    }
}

TEST_F(UnlockedKeyring, OverwriteReplacesTheOneItem) {
    ASSERT_TRUE(store.set(kService, "overwrite", "erster Wert"));
    ASSERT_TRUE(store.set(kService, "overwrite", "zweiter Wert"));
    auto got = store.get(kService, "overwrite");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, "zweiter Wert");
    // Reading back alone would not reveal a second item left beside the new one, so the items are
    // counted in the keyring itself.
    const ItemCount count = items_with(kService, "overwrite");
    EXPECT_EQ(count.unlocked, 1);
    EXPECT_EQ(count.locked, 0);
}

TEST_F(UnlockedKeyring, EntriesAreAddressedByServiceAndUser) {
    ASSERT_TRUE(store.set(kService, "a", "service 1, user a"));
    ASSERT_TRUE(store.set(kService, "b", "service 1, user b"));
    ASSERT_TRUE(store.set("velmor-other-service", "a", "service 2, user a"));
    // value_or turns an error into "?", which then shows up as an ordinary mismatch instead of an
    // access to a missing value.
    EXPECT_EQ(store.get(kService, "a").value_or("?"), "service 1, user a");
    EXPECT_EQ(store.get(kService, "b").value_or("?"), "service 1, user b");
    EXPECT_EQ(store.get("velmor-other-service", "a").value_or("?"), "service 2, user a");
    // The two entries left each differ from the removed one in a single attribute, so a removal
    // that matched on user or service alone would take one of them along.
    ASSERT_TRUE(store.remove(kService, "a"));
    EXPECT_EQ(store.get("velmor-other-service", "a").value_or("?"), "service 2, user a");
    EXPECT_EQ(store.get(kService, "b").value_or("?"), "service 1, user b");
}

TEST_F(UnlockedKeyring, MissingEntryIsNotFound) {
    // The fixture does not empty the keyring between tests, so this user name must not be written
    // by any other test.
    auto got = store.get(kService, "never-written");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::NotFound);
    EXPECT_EQ(got.error().display(), "Eintrag nicht gefunden");
}

TEST_F(UnlockedKeyring, RemoveDeletesAndASecondRemoveIsNotFound) {
    ASSERT_TRUE(store.set(kService, "remove-me", "weg damit"));
    ASSERT_TRUE(store.remove(kService, "remove-me"));
    // Asks the keyring directly, so the check does not depend on the store's own idea of what is
    // gone.
    EXPECT_EQ(items_with(kService, "remove-me").unlocked, 0);
    auto got = store.get(kService, "remove-me");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::NotFound);
    auto again = store.remove(kService, "remove-me");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::NotFound);
}

TEST_F(UnlockedKeyring, RemoveOfAnEntryNeverWrittenIsNotFound) {
    auto r = store.remove(kService, "never-there");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::NotFound);
}

TEST_F(UnlockedKeyring, EntryHandleForwardsToTheStore) {
    // The handle carries service and user, so the calls on it name neither.
    auto entry = store.entry(kService, "handle");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->set("über das Handle"));
    EXPECT_EQ(entry->get().value_or("?"), "über das Handle");
    EXPECT_TRUE(entry->remove());
    EXPECT_EQ(entry->get().error().kind(), Kind::NotFound);
}

TEST_F(UnlockedKeyring, SeveralThreadsUseTheStoreAtOnce) {
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized. Each thread touches only its own element,
    // so the counters need no lock, and they are read after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // All threads share the fixture's one store but write under their own user names. A thread
        // must therefore read back exactly what it wrote last, and any other text means that calls
        // got mixed up.
        threads.emplace_back([this, t, &failures] {
            const std::string user = "thread-" + std::to_string(t);
            for (int i = 0; i < 10; ++i) {
                const std::string text = user + "-" + std::to_string(i);
                if (!store.set(kService, user, text)) ++failures[t];
                auto got = store.get(kService, user);
                if (!got || *got != text) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The configuration store and the token store on the real keyring, under the program's own
// service name (the keyring is a throw-away one of the wrapper).
TEST_F(UnlockedKeyring, ConfigKeyAndTokenDocumentLiveInTheKeyring) {
    // Shared, because the configuration store and the token store hold the same object while the
    // test reads the raw entries through it.
    auto keyring = std::make_shared<SecretServiceCredentialStore>();
    test_support::TempDir dir;
    auto config_store = cs::ConfigStore::with_keyring(dir / "config.bin", keyring);
    auto config = proxy_core::records::starting_config();
    config.settings.abruf_sekunden = 90;
    auto written = cs::write_file(*config_store, config);
    ASSERT_TRUE(written) << written.error().display();
    auto key = keyring->get("velmor-connect", "config-key");
    ASSERT_TRUE(key) << key.error().display();
    // 64 lower-case hex digits, which is 32 bytes at two digits a byte.
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);

    // A store made anew (the next start of the program) reads the file with the same key.
    auto again = cs::ConfigStore::with_keyring(dir / "config.bin", std::make_shared<SecretServiceCredentialStore>());
    auto back = cs::load(*again);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, config);
    // Writing through the second store must use the key that is already there. A new key in the
    // keyring would leave files written with the old one unreadable, so the entry is compared with
    // the first value.
    ASSERT_TRUE(cs::write_file(*again, config));
    EXPECT_EQ(keyring->get("velmor-connect", "config-key").value_or("?"), *key);

    TokenStore tokens(keyring);
    auto up = tokens.upsert_binding("t1", TokenSet{"access", "refresh", 1700000000, "client"});
    ASSERT_TRUE(up) << up.error();
    // Compared as literal text, because this is the stored format: a change of field names, order
    // or version would show here even if the token store could still read its own output.
    EXPECT_EQ(keyring->get("velmor-connect", "token-set").value_or("?"),
              R"({"version":2,"bindings":[{"tenant_id":"t1","tokens":{"access_token":"access",)"
              R"("refresh_token":"refresh","expires_at":1700000000,"device_client_id":"client"}}]})");
    // A fresh TokenStore has seen nothing of the upsert, so the tokens have to come from the
    // keyring.
    EXPECT_EQ(TokenStore(keyring).tokens_for("t1"), (TokenSet{"access", "refresh", 1700000000, "client"}));
    ASSERT_TRUE(tokens.clear());
    // Clearing removes the whole entry rather than leaving a document without bindings, so a
    // direct read gives NotFound.
    EXPECT_EQ(keyring->get("velmor-connect", "token-set").error().kind(), Kind::NotFound);
    EXPECT_TRUE(tokens.clear()) << "a missing document counts as cleared";
    EXPECT_TRUE(keyring->get("velmor-connect", "config-key")) << "the key is never deleted";
}

// Locks the default collection once for the whole suite, after storing one entry in it. Nothing
// can unlock it again: the private bus has no password prompter.
class LockedKeyring : public ::testing::Test {
protected:
    // Runs once before the first test, and the order matters: the entry has to be stored while the
    // collection is still unlocked, since afterwards every write fails.
    static void SetUpTestSuite() {
        // Repeats the environment checks because this runs before any SetUp and would otherwise
        // write to and lock whatever keyring it found. The null check comes first, as std::string
        // must not be built from a null pointer.
        if (std::getenv("VELMOR_TEST_KEYRING") == nullptr || std::getenv("VELMOR_TEST_KEYRING_SKIP") != nullptr ||
            std::string(std::getenv("VELMOR_TEST_KEYRING")) != "gnome-keyring") {
            return;  // SetUp reports why
        }
        SecretServiceCredentialStore store;
        auto stored = store.set(kService, "present", "vorhanden");
        ASSERT_TRUE(stored) << stored.error().display();

        GError* err = nullptr;
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
        ASSERT_NE(svc, nullptr) << (err ? err->message : "");
        // Resolves the alias to the object path of the collection. The result can be null without
        // an error when no collection has the alias, hence the fallback message below.
        gchar* path = secret_service_read_alias_dbus_path_sync(svc, "default", nullptr, &err);
        ASSERT_NE(path, nullptr) << (err ? err->message : "no default collection");
        // The lock call takes a null-terminated list of paths.
        const gchar* paths[] = {path, nullptr};
        gchar** locked = nullptr;
        // Returns how many objects were locked; with one path given, anything but 1 means the
        // collection is still open.
        const gint n = secret_service_lock_dbus_paths_sync(svc, paths, nullptr, &locked, &err);
        ASSERT_EQ(n, 1) << (err ? err->message : "");
        g_strfreev(locked);
        g_free(path);
        g_object_unref(svc);
        // Set last, so it stays false unless every step above succeeded.
        locked_ = true;
    }

    void SetUp() override {
        require_mode("gnome-keyring");
        ASSERT_TRUE(locked_) << "the default collection could not be locked";
    }

    // Compares only the start of the message, so that detail may follow it.
    static void expect_locked(const CredentialError& e) {
        EXPECT_EQ(e.kind(), Kind::Locked) << e.display();
        EXPECT_NE(e.kind(), Kind::NotFound);
        EXPECT_TRUE(e.display().starts_with("Schlüsselbund ist gesperrt")) << e.display();
    }

    // Static, because gtest makes a new fixture object for each test while the lock is taken once
    // for the suite.
    static inline bool locked_ = false;
    SecretServiceCredentialStore store;
};

TEST_F(LockedKeyring, ReadingAStoredEntryIsLocked) {
    auto got = store.get(kService, "present");
    ASSERT_FALSE(got);
    expect_locked(got.error());
}

// The entry does not exist, but a locked collection might hide it: a locked store never answers
// "not found", or the configuration store would make a second key.
TEST_F(LockedKeyring, ReadingAMissingEntryIsLockedNotNotFound) {
    auto got = store.get(kService, "absent");
    ASSERT_FALSE(got);
    expect_locked(got.error());
}

TEST_F(LockedKeyring, WritingIsLocked) {
    auto r = store.set(kService, "new-entry", "neu");
    ASSERT_FALSE(r);
    expect_locked(r.error());
    // Creating an item and replacing an existing one are checked apart, as an overwrite must be
    // refused as well.
    auto r2 = store.set(kService, "present", "überschrieben");
    ASSERT_FALSE(r2);
    expect_locked(r2.error());
}

TEST_F(LockedKeyring, RemovingIsLockedAndKeepsTheEntry) {
    auto r = store.remove(kService, "present");
    ASSERT_FALSE(r);
    expect_locked(r.error());
    const ItemCount count = items_with(kService, "present");
    // The sum is checked because only the survival of the item matters here, not which of the two
    // lists it appears in.
    EXPECT_EQ(count.unlocked + count.locked, 1);

    auto missing = store.remove(kService, "absent");
    ASSERT_FALSE(missing);
    expect_locked(missing.error());
}

// A locked keyring must never look empty to the stores built on it: no second key, no lost tokens.
TEST_F(LockedKeyring, TheStoresMakeNoKeyAndReadNoEmptyDocument) {
    auto keyring = std::make_shared<SecretServiceCredentialStore>();
    test_support::TempDir dir;
    auto config_store = cs::ConfigStore::with_keyring(dir / "config.bin", keyring);
    // With no file present, load succeeds with a configuration and needs no key. Writing it does
    // need one, so the locked keyring is first met in write_file.
    auto defaults = cs::load(*config_store);
    ASSERT_TRUE(defaults) << "no file: no keyring call at all";
    auto written = cs::write_file(*config_store, *defaults);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), cs::ConfigStoreError::Kind::Key);
    // The message is built in layers: the prefix of the configuration store, then that of the
    // keyring access, then the text of the credential error.
    EXPECT_TRUE(
        written.error().display().starts_with("Schlüsselfehler: Schlüsselbund-Fehler: Schlüsselbund ist gesperrt"))
        << written.error().display();
    // The write must fail before a file appears, or the next load would find one for which no key
    // was ever stored.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.bin"));

    TokenStore tokens(keyring);
    // bindings() returns a plain list and has no way to report the lock, so empty here does not
    // mean that nothing is stored. The changing calls below have to report the error themselves.
    EXPECT_TRUE(tokens.bindings().empty());
    // An upsert reads the stored document first. If it took the lock for an empty document, it
    // would go on to write one holding t1 alone and drop the other bindings.
    auto up = tokens.upsert_binding("t1", TokenSet{"a", "r", 1, std::nullopt});
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().starts_with("Schlüsselbund konnte nicht gelesen werden: Schlüsselbund ist gesperrt"))
        << up.error();
    auto removed = tokens.remove_binding("t1");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("Schlüsselbund konnte nicht gelesen werden: ")) << removed.error();
    // The message speaks of removing, not of reading, unlike the two calls before it: clear
    // reports a failed deletion of the entry.
    auto cleared = tokens.clear();
    ASSERT_FALSE(cleared);
    EXPECT_TRUE(cleared.error().starts_with("Token konnte nicht aus Schlüsselbund entfernt werden: "))
        << cleared.error();
}

class NoSecretService : public ::testing::Test {
protected:
    void SetUp() override { require_mode("none"); }
    SecretServiceCredentialStore store;
};

TEST_F(NoSecretService, EveryOperationIsUnavailableNeverNotFound) {
    auto got = store.get(kService, "any");
    ASSERT_FALSE(got);
    // Unavailable has to stay distinct from NotFound, because a caller may answer a missing entry
    // by creating a new one.
    EXPECT_EQ(got.error().kind(), Kind::Unavailable) << got.error().display();
    EXPECT_TRUE(got.error().display().starts_with("Schlüsselbunddienst nicht erreichbar: ")) << got.error().display();

    auto set = store.set(kService, "any", "text");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), Kind::Unavailable) << set.error().display();

    auto removed = store.remove(kService, "any");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), Kind::Unavailable) << removed.error().display();
}

TEST_F(NoSecretService, TheStoresReportTheMissingServiceNeverAnEmptyEntry) {
    auto keyring = std::make_shared<SecretServiceCredentialStore>();
    test_support::TempDir dir;
    auto config_store = cs::ConfigStore::with_keyring(dir / "config.bin", keyring);
    auto written = cs::write_file(*config_store, proxy_core::records::starting_config());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().display().starts_with(
        "Schlüsselfehler: Schlüsselbund-Fehler: Schlüsselbunddienst nicht erreichbar: "))
        << written.error().display();
    EXPECT_FALSE(std::filesystem::exists(dir / "config.bin"));

    TokenStore tokens(keyring);
    // Although this is a write, the expected message is about reading, since the stored document
    // is fetched before it is changed.
    auto up = tokens.upsert_binding("t1", TokenSet{"a", "r", 1, std::nullopt});
    ASSERT_FALSE(up);
    EXPECT_TRUE(
        up.error().starts_with("Schlüsselbund konnte nicht gelesen werden: Schlüsselbunddienst nicht erreichbar: "))
        << up.error();
}

}  // namespace
