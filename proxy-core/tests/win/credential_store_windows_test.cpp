// The Windows credential store itself, under the user's credential manager (Wine's under Wine):
// the stored form other programs read, and texts beyond one credential's 2,560-byte limit.
#include <string>

#include <gtest/gtest.h>
#include <windows.h>
#include <wincred.h>

#include "proxy_core/platform/windows_credential_store.hpp"
#include "proxy_core/util/uuid.hpp"

using proxy_core::platform::kWindowsCredentialBlobLimit;
using proxy_core::platform::WindowsCredentialStore;
using Kind = proxy_core::platform::CredentialError::Kind;

namespace {

// A service of the test's own, so that runs never meet each other's entries.
struct WindowsCredentials : testing::Test {
    const std::string service = "velmor-test-" + proxy_core::util::Uuid::new_v4().to_string();
    WindowsCredentialStore store;

    std::wstring target(const std::string& user) const {
        return std::wstring(user.begin(), user.end()) + L"." + std::wstring(service.begin(), service.end());
    }
    // The credentials of the entry "token-set", parts included.
    int credentials() const {
        DWORD count = 0;
        PCREDENTIALW* found = nullptr;
        const std::wstring filter = L"token-set." + std::wstring(service.begin(), service.end()) + L"*";
        if (!::CredEnumerateW(filter.c_str(), 0, &count, &found)) return 0;
        ::CredFree(found);
        return static_cast<int>(count);
    }
    ~WindowsCredentials() override {
        (void)store.remove(service, "token-set");
        (void)store.remove(service, "config-key");
    }
};

// A token document as long as `size` bytes, with letters beyond ASCII and beyond the 16-bit plane.
std::string document(std::size_t size) {
    std::string text =
        R"({"version":2,"bindings":[{"tenant_id":"Praxis Müller \xf0\x9f\xa6\xb7","tokens":{"access_token":")";
    while (text.size() + 3 < size) text += "ä";
    return text + "\"}";
}

}  // namespace

TEST_F(WindowsCredentials, TheEntryIsAGenericCredentialNamedUserDotServiceHoldingUtf16) {
    ASSERT_TRUE(store.set(service, "token-set", "{\"version\":2,\"bindings\":[]}"));
    PCREDENTIALW credential = nullptr;
    ASSERT_TRUE(::CredReadW(target("token-set").c_str(), CRED_TYPE_GENERIC, 0, &credential));
    EXPECT_EQ(std::wstring(credential->UserName), L"token-set");
    EXPECT_EQ(
        std::wstring(reinterpret_cast<const wchar_t*>(credential->CredentialBlob), credential->CredentialBlobSize / 2),
        L"{\"version\":2,\"bindings\":[]}");
    ::CredFree(credential);

    // What another writer stored in that form is read as it is.
    std::wstring text = L"schl\u00fcssel";
    std::wstring name = target("config-key");
    std::wstring user = L"config-key";
    CREDENTIALW written{};
    written.Type = CRED_TYPE_GENERIC;
    written.TargetName = name.data();
    written.UserName = user.data();
    written.Persist = CRED_PERSIST_LOCAL_MACHINE;
    written.CredentialBlobSize = static_cast<DWORD>(text.size() * 2);
    written.CredentialBlob = reinterpret_cast<LPBYTE>(text.data());
    ASSERT_TRUE(::CredWriteW(&written, 0));
    EXPECT_EQ(store.get(service, "config-key").value(), "schl\xc3\xbcssel");
}

TEST_F(WindowsCredentials, TextsOfAnySizeComeBackWholeAndEachCredentialKeepsTheLimit) {
    const std::size_t sizes[] = {10, kWindowsCredentialBlobLimit / 2, kWindowsCredentialBlobLimit,
                                 3 * kWindowsCredentialBlobLimit + 7, 40'000};
    for (const std::size_t size : sizes) {
        const std::string text = document(size);
        ASSERT_TRUE(store.set(service, "token-set", text)) << size;
        EXPECT_EQ(store.get(service, "token-set").value(), text) << size;
        DWORD count = 0;
        PCREDENTIALW* found = nullptr;
        const std::wstring filter = L"token-set." + std::wstring(service.begin(), service.end()) + L"*";
        ASSERT_TRUE(::CredEnumerateW(filter.c_str(), 0, &count, &found));
        for (DWORD i = 0; i < count; ++i) EXPECT_LE(found[i]->CredentialBlobSize, kWindowsCredentialBlobLimit);
        // A text that fits is the one entry alone; parts of an earlier, longer text are gone.
        if (text.size() * 2 <= kWindowsCredentialBlobLimit) {
            EXPECT_EQ(count, 1u) << size;
        }
        ::CredFree(found);
    }
    // A short text after a long one, then removal: nothing of either is left.
    ASSERT_TRUE(store.set(service, "token-set", document(20'000)));
    ASSERT_TRUE(store.set(service, "token-set", "{}"));
    EXPECT_EQ(credentials(), 1);
    ASSERT_TRUE(store.set(service, "token-set", document(20'000)));
    ASSERT_TRUE(store.remove(service, "token-set"));
    EXPECT_EQ(credentials(), 0);
    EXPECT_EQ(store.get(service, "token-set").error().kind(), Kind::NotFound);
}

TEST_F(WindowsCredentials, AMissingPartIsAnErrorAndATextLikeTheIndexIsStoredAsText) {
    const std::string looks_like_index = "\x01parts:abcdef01:2";
    ASSERT_TRUE(store.set(service, "token-set", looks_like_index));
    EXPECT_EQ(store.get(service, "token-set").value(), looks_like_index);

    ASSERT_TRUE(store.set(service, "token-set", document(10'000)));
    DWORD count = 0;
    PCREDENTIALW* found = nullptr;
    const std::wstring filter = L"token-set." + std::wstring(service.begin(), service.end()) + L"#*";
    ASSERT_TRUE(::CredEnumerateW(filter.c_str(), 0, &count, &found));
    ASSERT_GT(count, 1u);
    const std::wstring part = found[0]->TargetName;
    ::CredFree(found);
    ASSERT_TRUE(::CredDeleteW(part.c_str(), CRED_TYPE_GENERIC, 0));
    auto got = store.get(service, "token-set");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::Backend) << got.error().display();
}
