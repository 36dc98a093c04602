// The five user settings in config.bin that the settings page reads and changes.
//
// Contract:
// - Getters read the file without the write lock and answer one field, or the store's display text;
//   a missing config.bin answers the default and creates nothing.
// - Setters test their argument before anything else (a refused value touches no lock and no file),
//   then read, replace one field and write the whole file under the store's write lock, and record
//   their activity after the lock is released. A failed read or write records nothing and leaves the
//   file as it was. No comparison with the stored value is made.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "proxy_core/config_store/config_store.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"

namespace velmor_daveziz_lib::app_core {

std::expected<std::uint64_t, std::string> poll_interval_seconds(const state::AppCore& core);
std::expected<std::uint64_t, std::string> retention_hours(const state::AppCore& core);
std::expected<std::uint64_t, std::string> result_retention_days(const state::AppCore& core);
std::expected<std::string, std::string> update_channel(const state::AppCore& core);
std::expected<bool, std::string> auto_update(const state::AppCore& core);

std::expected<void, std::string> set_retention_hours(const state::AppCore& core, std::uint64_t hours);
std::expected<void, std::string> set_result_retention_days(const state::AppCore& core, std::uint64_t days);
std::expected<void, std::string> set_update_channel(const state::AppCore& core, const std::string& channel);
std::expected<void, std::string> set_auto_update(const state::AppCore& core, bool enabled);

// Stores abruf_sekunden only: the range test and the activity are the command's.
std::expected<void, proxy_core::config_store::ConfigStoreError> store_poll_interval(
    const proxy_core::config_store::ConfigStore& store, std::uint64_t seconds);

}  // namespace velmor_daveziz_lib::app_core
