/*
 * Exercises TokenStore against an in-memory keyring, where the bindings of tenants to tokens lie
 * as one JSON document under a single entry. A change reads that document, edits its list and
 * writes the whole back, so many tests look at what becomes of the other bindings when a step
 * fails or the document is damaged. The fixture seeds and peeks at the entry past the store and
 * captures the log, where the lenient readers leave the reason for an empty answer. The last test
 * sets those readers beside the strict ones, which return the reason as an error.
 */
#include "proxy_core/token_store/token_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"

namespace {

using LogLevel = proxy_core::log::Level;
using proxy_core::records::StoredBinding;
using proxy_core::records::TokenSet;
using proxy_core::token_store::TokenStore;
using proxy_core::platform::CredentialError;
using proxy_core::platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Operation;
using ::testing::HasSubstr;

constexpr const char* kService = "velmor-connect";

// The refresh token is derived from the access token, so sets made from different access tokens
// differ in both fields and a mix-up of two bindings shows in a comparison.
TokenSet tokens(const std::string& access, std::optional<std::string> client = "dev-client") {
    return TokenSet{access, "refresh-" + access, 1700000000, std::move(client)};
}

// Members are built in declaration order, so the keyring must stay above the store that is
// constructed from it.
class TokenStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();
    proxy_core::log::CaptureLogs logs;
    TokenStore store{keyring};

    // Reads the entry without going through the store. An absent optional means that there is no
    // entry, which the tests keep apart from an entry whose document lists no bindings.
    std::optional<std::string> document() const { return keyring->peek(kService, "token-set"); }
    void seed(std::string_view text) { keyring->put(kService, "token-set", text); }
    // Searches every event captured since the sink was last cleared. A test that provokes the same
    // line repeatedly has to clear the sink first, or an earlier line would satisfy the check.
    bool logged(LogLevel level, std::string_view part) const {
        for (const auto& l : logs.events()) {
            if (l.level == level && l.target == "proxy_core::device_auth" &&
                l.message.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(TokenStoreTest, WithoutAnEntryReadsNothingAndTheFirstUpsertCreatesAVersion2Document) {
    EXPECT_TRUE(store.bindings().empty());
    EXPECT_EQ(store.tokens_for("t1"), std::nullopt);
    EXPECT_TRUE(logged(LogLevel::Debug, "Keine Bindung im Schlüsselbund"));
    // Reading must not create the entry as a side effect.
    EXPECT_EQ(document(), std::nullopt);

    ASSERT_TRUE(store.upsert_binding("t1", TokenSet{"a1", "r1", 1700000000, std::nullopt}));
    // The comparison is on the exact text, so key order, the lack of spaces and the explicit null
    // for a missing client id are all fixed here.
    EXPECT_EQ(document(),
              R"({"version":2,"bindings":[{"tenant_id":"t1","tokens":{"access_token":"a1","refresh_token":"r1",)"
              R"("expires_at":1700000000,"device_client_id":null}}]})");
    EXPECT_EQ(store.tokens_for("t1"), (TokenSet{"a1", "r1", 1700000000, std::nullopt}));

    ASSERT_TRUE(store.clear());
    EXPECT_EQ(document(), std::nullopt);
    EXPECT_TRUE(store.clear()) << "a missing entry counts as cleared";
}

TEST_F(TokenStoreTest, UpsertReplacesTheFirstMatchInPlaceAndAppendsNewOnes) {
    ASSERT_TRUE(store.upsert_binding("t1", tokens("a")));
    ASSERT_TRUE(store.upsert_binding("t2", tokens("bb")));
    ASSERT_TRUE(store.upsert_binding("t1", tokens("ccc")));
    // The third upsert hits t1 again, so the list keeps two elements and t1 stays at index 0 with
    // the new tokens instead of moving behind t2.
    auto list = store.bindings();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (StoredBinding{"t1", tokens("ccc")}));
    EXPECT_EQ(list[1], (StoredBinding{"t2", tokens("bb")}));
}

TEST_F(TokenStoreTest, OlderAndNewerVersionsAreReadAndWrittenBackAsVersion2) {
    // 4294967295 is the largest unsigned 32-bit number. The seeded text also lacks
    // device_client_id, has an unknown key and puts the version last, and none of this may stop it
    // from being read.
    for (const char* version : {"1", "7", "4294967295"}) {
        seed(std::string(R"({"bindings":[{"tenant_id":"t1","tokens":{"access_token":"a","refresh_token":"r",)"
                         R"("expires_at":5}}],"extra":{"x":1},"version":)") +
             version + "}");
        auto list = store.bindings();
        ASSERT_EQ(list.size(), 1u) << version;
        EXPECT_EQ(list[0].tokens.device_client_id, std::nullopt);
        ASSERT_TRUE(store.upsert_binding("t2", tokens("b")));
        // Writing normalises the document: whatever version was read, 2 is written, and the client
        // id that was absent for t1 now appears as null. The binding t1 itself keeps its place and
        // its expiry of 5.
        EXPECT_THAT(*document(), ::testing::StartsWith(R"({"version":2,"bindings":[{"tenant_id":"t1")"));
        EXPECT_THAT(*document(), HasSubstr(R"("expires_at":5,"device_client_id":null})"));
    }
}

TEST_F(TokenStoreTest, DuplicateTenantIdsUseTheFirstAndRemoveAll) {
    seed(
        R"({"version":2,"bindings":[)"
        R"({"tenant_id":"t1","tokens":{"access_token":"first","refresh_token":"r","expires_at":1,"device_client_id":null}},)"
        R"({"tenant_id":"t2","tokens":{"access_token":"other","refresh_token":"r","expires_at":1,"device_client_id":null}},)"
        R"({"tenant_id":"t1","tokens":{"access_token":"second","refresh_token":"r","expires_at":1,"device_client_id":null}}]})");
    EXPECT_EQ(store.tokens_for("t1")->access_token, "first");

    // An upsert touches just the first of the two t1 bindings, so the later one stays in the list,
    // hidden from lookups by the first. Removal has to take both, otherwise deleting the first
    // would bring the tokens named second back into use.
    ASSERT_TRUE(store.upsert_binding("t1", tokens("new")));
    auto list = store.bindings();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].tokens.access_token, "new");
    EXPECT_EQ(list[2].tokens.access_token, "second");

    ASSERT_TRUE(store.remove_binding("t1"));
    list = store.bindings();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tenant_id, "t2");
}

TEST_F(TokenStoreTest, TenantIdsAreComparedExactly) {
    ASSERT_TRUE(store.upsert_binding("abc", tokens("a")));
    // The variants differ by case, a leading space, a trailing space and a missing last letter.
    // Removing an id that matches nothing still succeeds and leaves abc bound.
    for (const char* other : {"ABC", " abc", "abc ", "ab"}) {
        EXPECT_EQ(store.tokens_for(other), std::nullopt) << other;
        ASSERT_TRUE(store.remove_binding(other));
    }
    EXPECT_EQ(store.bindings().size(), 1u);
}

// A removal writes its result even when nothing matched, so an entry comes into being where there
// was none. That differs from clear, which deletes the entry itself.
TEST_F(TokenStoreTest, RemovingAnUnknownTenantWithoutEntryWritesAnEmptyDocument) {
    ASSERT_TRUE(store.remove_binding("nobody"));
    EXPECT_EQ(document(), R"({"version":2,"bindings":[]})");
    ASSERT_TRUE(store.upsert_binding("t1", tokens("a")));
    ASSERT_TRUE(store.remove_binding("t1"));
    EXPECT_EQ(document(), R"({"version":2,"bindings":[]})") << "the last removal keeps the entry";
}

TEST_F(TokenStoreTest, ADocumentThatDoesNotParseIsNeverRewrittenByARemoval) {
    // One binding lacks expires_at: the whole document is unreadable, but the other account's tokens
    // are still in it and must survive a removal of some account.
    const std::string damaged =
        R"({"version":2,"bindings":[{"tenant_id":"t1","tokens":{"access_token":"a","refresh_token":"r"}},)"
        R"({"tenant_id":"t2","tokens":{"access_token":"b","refresh_token":"r","expires_at":1}}]})";
    // The damaged text is well-formed JSON with a missing field, while the legacy token is not
    // JSON at all. Both must be treated alike.
    for (const std::string& text : {damaged, std::string("legacy-bare-token"), std::string()}) {
        seed(text);
        logs.sink().clear();
        EXPECT_TRUE(store.bindings().empty());
        EXPECT_TRUE(logged(LogLevel::Warn, "Bindungen im Schlüsselbund nicht deserialisierbar: "));
        // Counting the set calls also catches a rewrite with identical bytes, which the comparison
        // of the text below would miss.
        const auto sets_before = keyring->calls().set;
        auto removed = store.remove_binding("t1");
        ASSERT_FALSE(removed) << text;
        EXPECT_THAT(removed.error(), ::testing::StartsWith("Bindungen im Schlüsselbund nicht deserialisierbar: "));
        EXPECT_EQ(keyring->calls().set, sets_before);
        EXPECT_EQ(document(), text);
    }
}

// Unlike a removal, an upsert does not refuse here: it starts a fresh list, so t9 is the sole
// binding afterwards and the old text is gone.
TEST_F(TokenStoreTest, AnUpsertReplacesADocumentThatDoesNotParse) {
    seed("legacy-bare-token");
    ASSERT_TRUE(store.upsert_binding("t9", tokens("a")));
    auto list = store.bindings();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tenant_id, "t9");
}

TEST_F(TokenStoreTest, DiscardLegacyTokenDeletesOnlyAnUnparsableDocument) {
    EXPECT_FALSE(store.discard_legacy_token()) << "no entry";
    ASSERT_TRUE(store.upsert_binding("t1", tokens("a")));
    EXPECT_FALSE(store.discard_legacy_token()) << "valid document";
    EXPECT_TRUE(document());

    seed("eyJhbGciOi.single.token");
    // While the keyring is locked the text cannot be examined, so it must not be judged a legacy
    // token and deleted. The same entry is discarded once the lock is lifted.
    keyring->set_locked(true);
    EXPECT_FALSE(store.discard_legacy_token()) << "unreadable store";
    keyring->set_locked(false);
    EXPECT_TRUE(document());

    EXPECT_TRUE(store.discard_legacy_token());
    EXPECT_EQ(document(), std::nullopt);
    EXPECT_TRUE(logged(LogLevel::Info, "Alter Einzel-Token-Eintrag im Schlüsselbund verworfen"));

    seed("broken");
    keyring->fail(Op::Remove, CredentialError::access_denied("nein"));
    // The result says that an unparsable document was found, not that the entry is gone, so a
    // caller cannot take true as proof of deletion.
    EXPECT_TRUE(store.discard_legacy_token()) << "a failed deletion is ignored";
}

TEST_F(TokenStoreTest, ClearDeletesTheLegacyEntryAndTheDocumentButNotTheConfigKey) {
    keyring->put(kService, "installation-token", "old");
    keyring->put(kService, "config-key", std::string(64, 'a'));
    ASSERT_TRUE(store.upsert_binding("t1", tokens("a")));
    ASSERT_TRUE(store.clear());
    EXPECT_EQ(keyring->peek(kService, "installation-token"), std::nullopt);
    EXPECT_EQ(document(), std::nullopt);
    EXPECT_TRUE(keyring->peek(kService, "config-key"));

    // The legacy entry's outcome is not looked at.
    ASSERT_TRUE(store.upsert_binding("t1", tokens("a")));
    // The failure is limited to the legacy entry by its name, so deleting the document still works
    // and clear reports success.
    keyring->fail(Op::Remove, CredentialError::locked(), "installation-token");
    EXPECT_TRUE(store.clear());
    EXPECT_EQ(document(), std::nullopt);
}

TEST_F(TokenStoreTest, CredentialStoreFailuresAreReportedNotTakenForAMissingEntry) {
    ASSERT_TRUE(store.upsert_binding("t1", tokens("a")));
    const std::string before = *document();

    struct Case {
        Op op;
        const char* prefix;
    };
    const Case cases[] = {
        {Op::Open, "Keyring-Eintrag konnte nicht erstellt werden: "},
        {Op::Get, "Schlüsselbund konnte nicht gelesen werden: "},
        {Op::Set, "Token konnte nicht im Schlüsselbund gespeichert werden: "},
    };
    // Both changes must fail at whichever step is broken and carry the cause in their text. If an
    // upsert took a failed read for a missing entry, it would write a document with t2 alone and
    // lose the tokens of t1.
    for (const Case& c : cases) {
        keyring->fail(c.op, CredentialError::unavailable("kein Bus"), "token-set");
        auto up = store.upsert_binding("t2", tokens("b"));
        ASSERT_FALSE(up);
        EXPECT_THAT(up.error(), ::testing::StartsWith(c.prefix));
        EXPECT_THAT(up.error(), HasSubstr("kein Bus"));
        auto rm = store.remove_binding("t1");
        ASSERT_FALSE(rm);
        EXPECT_THAT(rm.error(), ::testing::StartsWith(c.prefix));
        // This runs while the failure is still in force, so it relies on peek not being subject to
        // injected failures.
        EXPECT_EQ(*document(), before);
        // An injected failure lasts beyond one call, as the upsert and the removal both meet it,
        // and has to be lifted before the next case.
        keyring->clear_failures();
    }

    // With the keyring locked, the lenient readers give nothing and log a warning, whereas clear
    // returns an error because a caller must not believe that the tokens were removed.
    keyring->set_locked(true);
    logs.sink().clear();
    EXPECT_TRUE(store.bindings().empty());
    EXPECT_EQ(store.tokens_for("t1"), std::nullopt);
    EXPECT_TRUE(logged(LogLevel::Warn, "Schlüsselbund konnte nicht gelesen werden: Schlüsselbund ist gesperrt"));
    auto cleared = store.clear();
    ASSERT_FALSE(cleared);
    EXPECT_THAT(cleared.error(), ::testing::StartsWith("Token konnte nicht aus Schlüsselbund entfernt werden: "));
    keyring->set_locked(false);
    EXPECT_EQ(*document(), before);

    // A reader that cannot open the entry logs a different text from the one the writers return
    // for the same failed operation in the table above.
    keyring->fail(Op::Open, CredentialError::invalid_entry("x"), "token-set");
    logs.sink().clear();
    EXPECT_TRUE(store.bindings().empty());
    EXPECT_TRUE(logged(LogLevel::Warn, "Keyring-Eintrag konnte nicht geöffnet werden"));
}

TEST_F(TokenStoreTest, ErrorsAndLogLinesNeverCarryTokens) {
    // The expiry is a string where a number belongs, so reading fails in a document that holds
    // both tokens. An error text that quoted its input would leak them.
    seed(
        R"({"version":2,"bindings":[{"tenant_id":"t1","tokens":{"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_at":"x"}}]})");
    auto rm = store.remove_binding("t1");
    ASSERT_FALSE(rm);
    EXPECT_THAT(rm.error(), ::testing::Not(HasSubstr("SECRET")));
    for (const auto& l : logs.events()) EXPECT_THAT(l.message, ::testing::Not(HasSubstr("SECRET")));
}

TEST_F(TokenStoreTest, TextsThatAreNotUtf8AreRefusedRatherThanStoredAltered) {
    ASSERT_TRUE(store.upsert_binding("t1", tokens("a")));
    const std::string before = *document();
    // The byte 0xff cannot occur in UTF-8, so serialising fails. This happens before the keyring
    // is written, and the document with t1 stays as it was.
    auto r = store.upsert_binding("t2", TokenSet{"a\xff", "r", 1, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("Bindungen konnten nicht serialisiert werden: "));
    EXPECT_EQ(*document(), before);
}

TEST_F(TokenStoreTest, ConcurrentUpsertsFromSeveralHandlesLoseNoBinding) {
    // Two handles on one keyring, as the engine and a command would hold: the lock is process-wide.
    TokenStore other(keyring);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads use one handle and odd threads the other, so a lock held per handle
            // would let two read-edit-write rounds overlap and one binding vanish.
            TokenStore& s = (t % 2 == 0) ? store : other;
            for (int i = 0; i < kPerThread; ++i) {
                auto id = "t" + std::to_string(t) + "-" + std::to_string(i);
                ASSERT_TRUE(s.upsert_binding(id, tokens(id)));
                // At i = 2, 5, 8 and 11 the thread removes the id it added one step earlier.
                // Threads touch just their own ids, so the outcome does not depend on how they
                // interleave.
                if (i % 3 == 2) {
                    ASSERT_TRUE(s.remove_binding("t" + std::to_string(t) + "-" + std::to_string(i - 1)));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    auto list = other.bindings();
    // Each thread keeps 12 - 12 / 3 = 8 bindings, which makes 64 for the eight threads. The
    // division is exact only while kPerThread is a multiple of 3.
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kThreads * (kPerThread - kPerThread / 3)));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            auto id = "t" + std::to_string(t) + "-" + std::to_string(i);
            const bool removed = i % 3 == 1;
            EXPECT_EQ(store.tokens_for(id).has_value(), !removed) << id;
        }
    }
}

}  // namespace

namespace {

using proxy_core::token_store::BindingReadError;

// The strict readers tell each reason for "could not read" from "no bindings"; the lenient ones show
// all of them as nothing.
TEST_F(TokenStoreTest, StrictReadersTellCouldNotReadFromNoBindings) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<BindingReadError::Kind> error;  // none: read fine
        std::size_t bindings;
    };
    const std::vector<Case> cases = {
        {"no entry", [] {}, std::nullopt, 0},
        {"empty document", [this] { seed(R"({"version":2,"bindings":[]})"); }, std::nullopt, 0},
        {"one binding", [this] { ASSERT_TRUE(store.upsert_binding("t1", tokens("a"))); }, std::nullopt, 1},
        {"locked keyring",
         [this] {
             // The document is valid, so the lock alone accounts for the error.
             seed(R"({"version":2,"bindings":[]})");
             keyring->set_locked(true);
         },
         BindingReadError::Unreadable, 0},
        {"unreachable keyring", [this] { keyring->fail(Op::Get, CredentialError::unavailable("kein Bus")); },
         BindingReadError::Unreadable, 0},
        {"entry cannot be opened", [this] { keyring->fail(Op::Open, CredentialError::invalid_entry("x")); },
         BindingReadError::EntryUnavailable, 0},
        {"damaged document", [this] { seed("kein json"); }, BindingReadError::Damaged, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lock and the injected failures are lifted before the entry is removed, since either
        // could make the removal fail and carry the previous case's document over.
        keyring->set_locked(false);
        keyring->clear_failures();
        (void)keyring->remove(kService, "token-set");
        c.arrange();
        auto strict = store.read_bindings();
        auto one = store.read_tokens_for("t1");
        if (c.error) {
            ASSERT_FALSE(strict.has_value());
            EXPECT_EQ(strict.error(), *c.error);
            EXPECT_FALSE(strict.error().display().empty());
            ASSERT_FALSE(one.has_value());
            EXPECT_EQ(one.error(), *c.error);
        } else {
            ASSERT_TRUE(strict.has_value()) << strict.error().display();
            EXPECT_EQ(strict->size(), c.bindings);
            // The result has two layers: the outer one says whether the keyring could be read, the
            // inner one whether t1 has a binding.
            ASSERT_TRUE(one.has_value());
            EXPECT_EQ(one->has_value(), c.bindings == 1);
        }
        // The lenient readers give the same empty answer for an error as for a document without
        // bindings, which is why the table expects 0 in every error case.
        EXPECT_EQ(store.bindings().size(), c.bindings);
        EXPECT_EQ(store.tokens_for("t1").has_value(), c.bindings == 1);
    }
    keyring->set_locked(false);
}

}  // namespace
