/*
 * Each call makes a new Windows credential store and returns it, with shared ownership, as the
 * common interface.
 */
#include "proxy_core/platform/windows_credential_store.hpp"
#include "velmor_daveziz_lib/platform/credentials.hpp"

namespace velmor_daveziz_lib::platform {

std::shared_ptr<proxy_core::platform::CredentialStore> system_credential_store() {
    return std::make_shared<proxy_core::platform::WindowsCredentialStore>();
}

}  // namespace velmor_daveziz_lib::platform
