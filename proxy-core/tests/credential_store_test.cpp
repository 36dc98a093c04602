/*
 * Checks the credential error type, the rules for entry names, the in-memory store and the failure
 * path of the platform's own store. Errors are tested first, since the later tests tell outcomes
 * apart by their kind, above all "not found" from "could not look". The in-memory tests build a
 * store of their own, prepare it through put(), set_locked() or fail(), then drive get(), set()
 * and remove() and look behind the switches with peek() and size(). The system store is asked for
 * bad names, which it refuses up front, and outside Windows also with an unreachable session bus.
 */
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/platform.hpp"
#include "proxy_core/platform/credential_store.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#ifdef _WIN32
#include "proxy_core/platform/windows_credential_store.hpp"
#else
#include "proxy_core/platform/secret_service_credential_store.hpp"
#endif
#include "test_support/temp_dir.hpp"

namespace {

using proxy_core::platform::CredentialError;
using proxy_core::platform::kCredentialService;
using proxy_core::platform::MemoryCredentialStore;
#ifdef _WIN32
using SystemStore = proxy_core::platform::WindowsCredentialStore;
#else
using SystemStore = proxy_core::platform::SecretServiceCredentialStore;
#endif
using Kind = CredentialError::Kind;
using Op = MemoryCredentialStore::Operation;

// A bare kind can stand in for an error where no detail is needed, both when returning
// std::unexpected and when comparing.
TEST(CredentialError, DataLessKindsConvertAndKindsCompareByName) {
    const std::expected<std::string, CredentialError> missing = std::unexpected(CredentialError::NotFound);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CredentialError::NotFound);
    EXPECT_EQ(missing.error(), CredentialError::not_found());
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_EQ(CredentialError(CredentialError::Locked), CredentialError::locked());
    // The detail text does not take part in a comparison with a bare kind: a locked error that
    // carries a prompt message still equals Locked.
    EXPECT_EQ(CredentialError::locked("Prompt abgelehnt"), CredentialError::Locked);
    EXPECT_FALSE(CredentialError::backend("boom") == CredentialError::NotFound);

    MemoryCredentialStore store;
    auto entry = store.entry(kCredentialService, "fehlt");
    ASSERT_TRUE(entry);
    // Opening an entry that was never written succeeds; its absence shows up when the value is
    // read.
    EXPECT_EQ(entry->get().error(), CredentialError::NotFound);
}

// A kind whose text tells the user what went wrong must not come into being without it.
TEST(CredentialErrorDeathTest, KindsThatCarryADetailDoNotConvert) {
    // EXPECT_DEATH runs the statement in a child process, so the abort that the conversion causes
    // does not end the test program itself.
    EXPECT_DEATH((void)CredentialError(CredentialError::Backend), "");
    EXPECT_DEATH((void)CredentialError(CredentialError::InvalidEntry), "");
}

TEST(CredentialError, DisplayTexts) {
    struct Case {
        CredentialError error;
        const char* text;
    };
    const std::vector<Case> cases = {
        {CredentialError::not_found(), "Eintrag nicht gefunden"},
        {CredentialError::invalid_entry("leerer Name"), "Ungültiger Eintrag: leerer Name"},
        {CredentialError::locked(), "Schlüsselbund ist gesperrt"},
        {CredentialError::locked("Prompt abgelehnt"), "Schlüsselbund ist gesperrt: Prompt abgelehnt"},
        {CredentialError::unavailable("no bus"), "Schlüsselbunddienst nicht erreichbar: no bus"},
        {CredentialError::access_denied("denied"), "Zugriff auf den Schlüsselbund verweigert: denied"},
        {CredentialError::backend("boom"), "Fehler des Schlüsselbunddienstes: boom"},
    };
    // Every case is checked three ways: the plain text, the same text through the fmt formatter
    // behind a prefix, and is_not_found() against the kind. Callers that log with fmt and callers
    // that show display() therefore see the same wording.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(fmt::format("Schlüsselbund-Fehler: {}", c.error), std::string("Schlüsselbund-Fehler: ") + c.text);
        EXPECT_EQ(c.error.is_not_found(), c.error.kind() == Kind::NotFound);
    }
}

TEST(CredentialStoreNames, OnlyNonEmptyUtf8WithoutNulCanNameAnEntry) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The explicit length of 3 keeps the NUL inside the name. Built from the pointer alone, the
    // string would end after "a" and pass as a valid name.
    const std::vector<Case> cases = {
        {"velmor-connect", true},
        {"Grüße €", true},
        {"\xF0\x9F\x98\x80", true},
        {"", false},
        {std::string("a\0b", 3), false},
        {"\xC3", false},              // cut-off sequence
        {"\xC0\xAF", false},          // overlong '/'
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
    };
    MemoryCredentialStore store;
    SystemStore system_store;  // refuses bad names before any call to the system
    for (const auto& c : cases) {
        auto checked = proxy_core::platform::validate_entry_name(c.name);
        // PrintToString escapes the raw bytes, so a failing case with broken UTF-8 stays readable
        // in the test output.
        EXPECT_EQ(checked.has_value(), c.valid) << testing::PrintToString(c.name);
        // Valid names stop here, so the system store below is called with bad names alone and the
        // test leaves the user's real keyring untouched.
        if (c.valid) continue;
        EXPECT_EQ(checked.error().kind(), Kind::InvalidEntry);
        // The bad name is tried both as the user and as the service, because either half of the
        // key must pass the same check. It is also tried through entry() and through the direct
        // calls, so neither way in skips the validation.
        EXPECT_EQ(store.entry(kCredentialService, c.name).error().kind(), Kind::InvalidEntry);
        EXPECT_EQ(store.entry(c.name, "user").error().kind(), Kind::InvalidEntry);
        EXPECT_EQ(store.set(kCredentialService, c.name, "x").error().kind(), Kind::InvalidEntry);
        EXPECT_EQ(system_store.get(kCredentialService, c.name).error().kind(), Kind::InvalidEntry);
        EXPECT_EQ(system_store.entry(c.name, "user").error().kind(), Kind::InvalidEntry);
    }
    // A refused set() must leave nothing behind, not even an entry under a shortened or repaired
    // name.
    EXPECT_EQ(store.size(), 0u);
}

TEST(MemoryCredentialStore, SetGetRemoveAndNotFound) {
    MemoryCredentialStore store;
    EXPECT_EQ(store.get(kCredentialService, "config-key").error().kind(), Kind::NotFound);
    EXPECT_EQ(store.remove(kCredentialService, "config-key").error().kind(), Kind::NotFound);

    ASSERT_TRUE(store.set(kCredentialService, "config-key", "eins"));
    // Writing to an existing key replaces its value. That is why the four writes here leave three
    // entries: "config-key" and "token-set" under the main service, and "config-key" under the
    // other one.
    ASSERT_TRUE(store.set(kCredentialService, "config-key", "zwei"));
    ASSERT_TRUE(store.set(kCredentialService, "token-set", "{}"));
    ASSERT_TRUE(store.set("other-service", "config-key", "fremd"));
    EXPECT_EQ(store.get(kCredentialService, "config-key").value(), "zwei");
    EXPECT_EQ(store.get(kCredentialService, "token-set").value(), "{}");
    EXPECT_EQ(store.get("other-service", "config-key").value(), "fremd");
    EXPECT_EQ(store.size(), 3u);

    // Removal takes the full pair of service and user. The entry of the same user under
    // "other-service" survives, and a second removal reports NotFound instead of succeeding
    // silently.
    ASSERT_TRUE(store.remove(kCredentialService, "config-key"));
    EXPECT_EQ(store.get(kCredentialService, "config-key").error().kind(), Kind::NotFound);
    EXPECT_EQ(store.remove(kCredentialService, "config-key").error().kind(), Kind::NotFound);
    EXPECT_EQ(store.get("other-service", "config-key").value(), "fremd");

    // An opened entry remembers its service and user and reads the value through the store that
    // made it.
    auto entry = store.entry(kCredentialService, "token-set");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->service(), kCredentialService);
    EXPECT_EQ(entry->user(), "token-set");
    EXPECT_EQ(entry->get().value(), "{}");
}

// A locked double must behave like a locked keyring: nothing reads as "not found", not even an
// entry that was never written, and the entries come back once it is unlocked.
TEST(MemoryCredentialStore, LockedStoreNeverSaysNotFound) {
    MemoryCredentialStore store;
    // put() fills the store directly, and the lock is set afterwards; a set() on the locked store
    // would be refused.
    store.put(kCredentialService, "config-key", "geheim");
    store.set_locked(true);

    // One user exists and the other was never written, yet both must give Locked. If the missing
    // one gave NotFound, a caller could take a locked keyring for an empty one and create new
    // secrets over the old.
    for (const char* user : {"config-key", "missing"}) {
        auto got = store.get(kCredentialService, user);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), Kind::Locked) << user;
        auto removed = store.remove(kCredentialService, user);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind(), Kind::Locked) << user;
        auto set = store.set(kCredentialService, user, "neu");
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().kind(), Kind::Locked) << user;
    }
    EXPECT_TRUE(store.entry(kCredentialService, "config-key")) << "opening touches no keyring";

    store.set_locked(false);
    // Neither the refused remove() nor the refused set() took effect: the old value is back, and
    // the count of 1 shows that no entry was made for "missing".
    EXPECT_EQ(store.get(kCredentialService, "config-key").value(), "geheim");
    EXPECT_EQ(store.size(), 1u);
}

// Switches are set one after another without clearing, so the test also shows that a switch for
// one operation leaves the others working until they get their own.
TEST(MemoryCredentialStore, FailureSwitchesPerOperationAndChangeNothing) {
    MemoryCredentialStore store;
    store.put(kCredentialService, "token-set", "alt");

    store.fail(Op::Set, CredentialError::backend("Schreiben verweigert"));
    auto set = store.set(kCredentialService, "token-set", "neu");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), CredentialError::backend("Schreiben verweigert"));
    // peek() reads past the switches, which shows that the stored value is unchanged whatever
    // get() would report.
    EXPECT_EQ(store.peek(kCredentialService, "token-set"), "alt");
    EXPECT_EQ(store.get(kCredentialService, "token-set").value(), "alt") << "only set fails";

    store.fail(Op::Remove, CredentialError::unavailable("kein Bus"));
    EXPECT_EQ(store.remove(kCredentialService, "token-set").error().kind(), Kind::Unavailable);
    EXPECT_EQ(store.peek(kCredentialService, "token-set"), "alt");

    store.fail(Op::Get, CredentialError::access_denied("nein"));
    EXPECT_EQ(store.get(kCredentialService, "token-set").error().kind(), Kind::AccessDenied);
    // The switch answers before the lookup counts: a user that was never stored gets AccessDenied
    // too, not NotFound.
    EXPECT_EQ(store.get(kCredentialService, "missing").error().kind(), Kind::AccessDenied);

    // Open is a switch of its own, checked when an entry is opened, before a value is read or
    // written.
    store.fail(Op::Open, CredentialError::backend("kein Eintrag möglich"));
    EXPECT_EQ(store.entry(kCredentialService, "token-set").error().kind(), Kind::Backend);

    // Clearing drops the switches together, so opening, writing and reading work again in one go.
    store.clear_failures();
    EXPECT_TRUE(store.entry(kCredentialService, "token-set"));
    ASSERT_TRUE(store.set(kCredentialService, "token-set", "neu"));
    EXPECT_EQ(store.get(kCredentialService, "token-set").value(), "neu");
}

TEST(MemoryCredentialStore, FailureSwitchForOneUserLeavesTheOthers) {
    MemoryCredentialStore store;
    store.put(kCredentialService, "installation-token", "legacy");
    store.put(kCredentialService, "token-set", "doc");
    // Both switches match "installation-token", and the one registered first decides, giving
    // AccessDenied. "token-set" matches the general one alone and gets Backend. Registered the
    // other way round, the general switch would hide the specific one.
    store.fail(Op::Remove, CredentialError::access_denied("legacy gesperrt"), "installation-token");
    store.fail(Op::Remove, CredentialError::backend("gilt für alle übrigen"));

    EXPECT_EQ(store.remove(kCredentialService, "installation-token").error().kind(), Kind::AccessDenied)
        << "the first matching switch wins";
    EXPECT_EQ(store.remove(kCredentialService, "token-set").error().kind(), Kind::Backend);
    // With the general switch gone, the one for a single user must not touch others: removing
    // "token-set" now succeeds while "installation-token" keeps its value.
    store.clear_failures();
    store.fail(Op::Remove, CredentialError::access_denied("legacy gesperrt"), "installation-token");
    EXPECT_TRUE(store.remove(kCredentialService, "token-set"));
    EXPECT_EQ(store.peek(kCredentialService, "installation-token"), "legacy");
}

TEST(MemoryCredentialStore, CountsCallsButNotDirectAccess) {
    MemoryCredentialStore store;
    store.put(kCredentialService, "config-key", "k");
    (void)store.peek(kCredentialService, "config-key");
    // put() and peek() are the test's own access, so they stay out of the counts; otherwise
    // preparing a store would blur the number of calls made by the code under test.
    EXPECT_EQ(store.calls().get + store.calls().set + store.calls().remove, 0u);

    (void)store.get(kCredentialService, "config-key");
    store.set_locked(true);
    (void)store.get(kCredentialService, "config-key");
    (void)store.set(kCredentialService, "config-key", "x");
    (void)store.remove(kCredentialService, "config-key");
    // Refused calls count as well: the two gets are one before the lock and one after it, while
    // the single set and the single remove were both turned away.
    const auto calls = store.calls();
    EXPECT_EQ(calls.get, 2u);
    EXPECT_EQ(calls.set, 1u);
    EXPECT_EQ(calls.remove, 1u);
}

#ifndef _WIN32
// No session bus at all (the address names a socket that does not exist): every operation of the
// system store is "unavailable", never "not found". The address is set before anything in this
// process has touched D-Bus; each test of this program runs in a process of its own under CTest.
TEST(SecretServiceCredentialStore, UnreachableSessionBusIsUnavailable) {
    // The folder is fresh and the socket is never created in it, so the address is well formed but
    // leads nowhere.
    test_support::TempDir dir("velmor-nobus");
    const std::string address = "unix:path=" + (dir.path() / "no-such-socket").string();
    // The last argument overwrites an address inherited from the session; without it the test
    // could reach the developer's real keyring. An ASSERT is used because going on after a failure
    // here would do just that.
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
    ::unsetenv("DISPLAY");

    SystemStore store;
    auto got = store.get(kCredentialService, "config-key");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::Unavailable) << got.error().display();
    // Only the beginning is compared, since the detail after the colon comes from the failed
    // connection and its wording may differ between systems.
    EXPECT_TRUE(got.error().display().starts_with("Schlüsselbunddienst nicht erreichbar: ")) << got.error().display();
    auto set = store.set(kCredentialService, "config-key", "00");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), Kind::Unavailable) << set.error().display();
    auto removed = store.remove(kCredentialService, "config-key");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), Kind::Unavailable) << removed.error().display();
}
#endif

}  // namespace
