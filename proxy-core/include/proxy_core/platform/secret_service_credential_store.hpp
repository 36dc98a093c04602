// The system credential store on Linux: the freedesktop Secret Service (gnome-keyring, KWallet,
// KeePassXC) over the session D-Bus, through libsecret's synchronous calls.
//
// Entries are items of the schema "org.velmor.Daveziz.Credential" with the string attributes
// "service" and "user"; new items go into the default collection. There is no fallback: without a
// reachable Secret Service every call fails with `Unavailable`, and nothing is ever written to a
// file of ours.
//
// How the kinds come about:
//   - NotFound only when the service searched every collection it has without finding the entry
//     and none of those collections is locked (a locked collection of some services hides its items
//     from searches, so an empty search over a locked collection proves nothing). Locked items and
//     collections are unlocked first; unlocking may show the keyring's own password prompt.
//   - Locked when an unlock is refused, dismissed or impossible (no prompter), or when the service
//     reports a locked collection on writing.
//   - Unavailable when no session bus or no Secret Service can be reached.
//   - AccessDenied when D-Bus refuses the call; Backend for everything else.
//
// Calls are serialised inside the object: they are short, and while an unlock prompt is open a
// second caller would need the same unlock anyway.
#pragma once

#include <mutex>
#include <string>

#include "proxy_core/platform/credential_store.hpp"

namespace proxy_core::platform {

class SecretServiceCredentialStore final : public CredentialStore {
public:
    SecretServiceCredentialStore() = default;

    std::expected<std::string, CredentialError> get(std::string_view service, std::string_view user) override;
    std::expected<void, CredentialError> set(std::string_view service, std::string_view user,
                                             std::string_view text) override;
    std::expected<void, CredentialError> remove(std::string_view service, std::string_view user) override;

private:
    std::mutex mutex_;
};

}  // namespace proxy_core::platform
