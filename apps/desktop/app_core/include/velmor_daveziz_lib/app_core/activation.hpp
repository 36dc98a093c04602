// Binding the installation to a cloud account with the OAuth device authorisation grant.
//
// Contract:
// - `start_device_authorization` asks the cloud for a device code and keeps it as the one pending
//   activation (replacing an older one); a failure keeps the slot as it was.
// - `poll_activation` sends exactly one token request for the pending code; the slot lock is never
//   held across a request. Expired, denied and approved empty the slot, but only while it still
//   holds the code that was polled: an answer arriving after a newer start leaves the newer code.
// - On approval: tokens into the credential store, a new TenantRecord into config.bin, the cloud
//   information, `binding_added`, then the engine start. When config.bin cannot be written the
//   tokens just stored are removed again, so that no half binding is left behind.
// - Requests have the device flow's time limit (about 30 s, "Zeitüberschreitung").
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/device_auth/device_auth.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::app_core {

inline constexpr std::string_view kNoActivation = "Kein aktiver Aktivierungsvorgang";

asio::awaitable<std::expected<views::DeviceCodeInfo, proxy_core::device_auth::DeviceAuthError>>
start_device_authorization(state::AppState& state);

asio::awaitable<std::expected<views::ActivationStatus, std::string>> poll_activation(state::AppState& state);

std::expected<void, proxy_core::config_store::ConfigStoreError> store_tenant_record(
    const proxy_core::config_store::ConfigStore& store, const std::string& tenant_id,
    const std::optional<std::string>& device_client_id);

}  // namespace velmor_daveziz_lib::app_core
