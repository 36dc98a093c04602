// The system credential store on Windows: generic credentials of the user's credential manager
// (CredReadW, CredWriteW, CredDeleteW), persisted on this machine.
//
// An entry (service, user) is the generic credential whose target name is "{user}.{service}" and
// whose user-name attribute is `user`; its secret is the text UTF-16 encoded. Entries that other
// programs or earlier versions wrote in that form are read as they are.
//
// Windows takes at most 2,560 bytes of secret per credential (1,280 UTF-16 units). A text that fits
// is written in the form above, alone. A longer one (several bindings, long tokens) is written in
// parts: the parts go first, each a credential "{user}.{service}#{generation}.{n}" of at most the
// limit, and only then the entry itself is replaced by a short index "\x01parts:{generation}:{count}"
// (a text no stored document starts with). A reader that finds the index joins the parts; a crash
// before the index is replaced leaves the old text readable, and parts of older generations are
// removed after each write. A write that cannot be stored whole fails: nothing is ever cut short.
//
// How the kinds come about: ERROR_NOT_FOUND is NotFound (of the entry, or of a part the index
// names: then the entry is unreadable, a Backend error, never "nothing stored"); ERROR_NO_SUCH_LOGON_SESSION
// (no user profile loaded, a service account) is Unavailable; ERROR_ACCESS_DENIED is
// AccessDenied; everything else is Backend with the system's text. Windows has no locked store.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "proxy_core/platform/credential_store.hpp"

namespace proxy_core::platform {

// The largest secret one Windows credential holds, in bytes (CRED_MAX_CREDENTIAL_BLOB_SIZE: 5 × 512).
inline constexpr std::size_t kWindowsCredentialBlobLimit = 2560;

class WindowsCredentialStore final : public CredentialStore {
public:
    WindowsCredentialStore() = default;

    std::expected<std::string, CredentialError> get(std::string_view service, std::string_view user) override;
    std::expected<void, CredentialError> set(std::string_view service, std::string_view user,
                                             std::string_view text) override;
    std::expected<void, CredentialError> remove(std::string_view service, std::string_view user) override;

private:
    std::mutex mutex_;
};

}  // namespace proxy_core::platform
