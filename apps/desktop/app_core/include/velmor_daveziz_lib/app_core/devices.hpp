// The configured devices and each account's lab-request target.
//
// Contract:
// - Every change is one read-change-write of config.bin under the store's write lock; the checks
//   before it read without the lock, and the store step re-applies its own rules to the fresh copy,
//   so a change made meanwhile by another command is kept.
// - A failed check or store writes, records and restarts nothing. A stored change records its
//   activities and then restarts the engine (awaited); its result does not depend on the restart.
// - Texts are the complete answers of the commands; a store failure is its display text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/engine/registry.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/records/schema.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::app_core {

using proxy_core::records::DeviceConfig;

std::expected<std::vector<DeviceConfig>, std::string> list_devices(const state::AppCore& core);
std::vector<views::DavezizorInfo> list_connectors();
std::optional<views::DavezizorInfo> connector_info(const proxy_core::engine::DavezizorRegistry& registry,
                                                   std::string_view kind);

// Checks a device's values against a connector's schema, in schema order; keys the schema does not
// name are ignored.
std::expected<void, std::string> validate_values(const std::vector<proxy_core::records::SchemaField>& schema,
                                                 const std::map<std::string, nlohmann::json>& values);

asio::awaitable<std::expected<void, std::string>> save_device(const state::AppCore& core, state::EngineSlot& slot,
                                                              DeviceConfig device);
// The tenant ids of the accounts that received the new device as their target.
std::expected<std::vector<std::string>, proxy_core::config_store::ConfigStoreError> save_device_config(
    const proxy_core::config_store::ConfigStore& store, const DeviceConfig& device);

asio::awaitable<std::expected<void, std::string>> delete_device(const state::AppCore& core, state::EngineSlot& slot,
                                                                std::string id);
std::expected<bool, proxy_core::config_store::ConfigStoreError> delete_device_config(
    const proxy_core::config_store::ConfigStore& store, std::string_view id);

asio::awaitable<std::expected<std::string, std::string>> test_device(const state::AppCore& core, std::string id);

asio::awaitable<std::expected<void, std::string>> set_lab_request_target(const state::AppCore& core,
                                                                         state::EngineSlot& slot, std::string tenant_id,
                                                                         std::optional<std::string> device_id);
std::expected<void, std::string> check_lab_request_target(const std::optional<std::string>& device_id,
                                                          const std::vector<DeviceConfig>& devices);
std::expected<void, proxy_core::config_store::ConfigStoreError> store_lab_request_target(
    const proxy_core::config_store::ConfigStore& store, const std::vector<std::string>& tenant_ids,
    const std::optional<std::string>& device_id);

}  // namespace velmor_daveziz_lib::app_core
