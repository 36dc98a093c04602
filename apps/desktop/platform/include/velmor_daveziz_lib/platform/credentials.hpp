// The system's credential store, as the program uses it: the Secret Service on Linux, the Windows
// credential manager on Windows (proxy_core/platform holds both and their contracts).
#pragma once

#include <memory>

#include "proxy_core/platform/credential_store.hpp"

namespace velmor_daveziz_lib::platform {

std::shared_ptr<proxy_core::platform::CredentialStore> system_credential_store();

}  // namespace velmor_daveziz_lib::platform
