// The life cycle of the one engine of the process: gather its configuration, stop the engine that
// runs, start the new one and put it into the slot.
//
// Contract:
// - `start_engine` fails without touching a running engine when no binding is stored ("Kein Token
//   vorhanden — bitte erst aktivieren"), when config.bin cannot be read (the store's text), or when
//   the spool or archive directory cannot be created. Otherwise it takes the running engine out of
//   the slot and stops it (awaited, within the engine's time limit), starts the new engine and puts
//   it in. An engine that another overlapping start put into the slot meanwhile is taken out and
//   stopped too, never just dropped: after any number of overlapping starts exactly one engine runs.
//   Success records `engine_started`.
// - `restart_engine` never fails: without bindings it only clears engine_starting; otherwise it
//   sets the flag, starts, clears the flag, and records a failure as `engine_restart_failed`.
// - Log lines have the target velmor_daveziz_lib::app_core.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/engine/engine.hpp"
#include "proxy_core/engine/registry.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"

namespace velmor_daveziz_lib::app_core {

inline constexpr std::string_view kTarget = "velmor_daveziz_lib::app_core";

// A registry with the one GDT connector, holding `spool_dir`; an engine's connector also records
// the devices' activities in `events`.
std::shared_ptr<proxy_core::engine::DavezizorRegistry> connector_registry(
    const std::filesystem::path& spool_dir, proxy_core::event_log::SharedEventLog events = nullptr);

// The devices whose connector kind is registered, in stored order; each other device is left out
// with a warning and the activity device_connector_unknown.
std::vector<proxy_core::engine::EngineDevice> collect_device_connectors(
    std::vector<proxy_core::records::DeviceConfig> devices, const proxy_core::engine::DavezizorRegistry& registry,
    proxy_core::event_log::EventLog& events);

// The timing of the cloud links, which the activation's questions to the cloud keep too.
proxy_core::cloud::LinkBackoff link_backoff();

std::vector<proxy_core::engine::EngineBinding> build_cloud_clients(
    std::vector<proxy_core::records::StoredBinding> bindings, const state::AppCore& core);

asio::awaitable<std::expected<void, std::string>> start_engine(const state::AppCore& core, state::EngineSlot& slot);
asio::awaitable<void> restart_engine(const state::AppCore& core, state::EngineSlot& slot);

}  // namespace velmor_daveziz_lib::app_core
