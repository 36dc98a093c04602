// Binding the installation to a cloud account with the OAuth device authorisation grant.
//
// Contract:
// - `start_device_authorization` asks the cloud for a device code and keeps it as the one pending
//   activation (replacing an older one), with the account it re-activates when one is named; a
//   failure keeps the slot as it was.
// - `poll_activation` sends exactly one token request for the pending code; the slot lock is never
//   held across a request. Expired, denied and approved empty the slot, but only while it still
//   holds the code that was polled: an answer arriving after a newer start leaves the newer code.
// - An approval is done only once the cloud has said whose login it is (`me`): that question is
//   asked again with the cloud links' back-off (1 s doubling to 60 s, spread ±15 %) for as long as
//   it fails for a passing reason. Until then nothing of the new login is stored: a program that
//   ends meanwhile forgets the activation, as it forgets a pending code, and the accounts stay as
//   they were. A login the cloud has dropped or refused for good ends the approval as an error.
// - Then the login's practice (company) decides where its tokens go, under one lock so that two
//   approvals never both add a record of one practice:
//   - a re-activation of an account whose company the cloud names differently (or not at all, or
//     that never learned its own) is refused with a German text naming both practices; the account stays exactly as it was and
//     the new login is revoked at the cloud, as a logout would;
//   - a re-activation of its own practice takes that account over;
//   - any other activation takes over the record of its company, one waiting for a new activation
//     first, else the one bound already: its record, lab-request target, jobs and results stay, its
//     cloud side and tokens are the new login's. A practice never has two records;
//   - only a login of a company that has no record here, or that the cloud names no company for, is
//     a new binding under a new tenant id.
// - Storing: tokens into the credential store, then the record into config.bin. When config.bin
//   cannot be written, the tokens are put back as they were, so that no half binding is left
//   behind. Then `binding_added` and the engine start.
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

// `reactivates`: the account this activation is to give a new login ("Neu aktivieren"), if any.
asio::awaitable<std::expected<views::DeviceCodeInfo, proxy_core::device_auth::DeviceAuthError>>
start_device_authorization(state::AppState& state, std::optional<std::string> reactivates = std::nullopt);

asio::awaitable<std::expected<views::ActivationStatus, std::string>> poll_activation(state::AppState& state);

// Appends the record of a new binding.
std::expected<void, proxy_core::config_store::ConfigStoreError> store_tenant_record(
    const proxy_core::config_store::ConfigStore& store, proxy_core::records::TenantRecord record);

}  // namespace velmor_daveziz_lib::app_core
