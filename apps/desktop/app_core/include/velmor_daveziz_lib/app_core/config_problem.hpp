// A configuration file that exists but cannot be read, as the pages and the pairing meet it: its key
// is gone from the credential store (the keyring was reset, or the data folder was copied to
// another computer), a key that does not open it, or a damaged file.
//
// Contract:
// - `note_config_read` records the outcome of a read of config.bin in the state's ConfigReads and
//   logs each change once (target velmor_daveziz_lib::app_core): a new failure at warn with its
//   cause ("Konfigurationsdatei kann nicht gelesen werden: {}"), and at info that the file can be
//   read again. The link status polls every few seconds; its reads log nothing more. Answers true
//   when the file can be read again after failing: the keyring was restored, and its bindings with
//   it, which the kept copy of the bindings does not know yet.
// - `config_problem_of` is the failure as the link status shows it: kind "key" for a key that is
//   missing or unusable or does not open the file (Key, Crypto), "file" for a file that is damaged
//   or cannot be read (Io, Format, Json); the cause is the error's display text.
// - `pairing_refusal` reads config.bin (through the store's copy) and, while it cannot be read,
//   answers why no device authorisation may start: the new binding could never be stored, and the
//   cloud would register a device that this installation does not keep. None while it is absent or
//   readable.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "proxy_core/config_store/config_store.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::app_core {

bool note_config_read(const state::AppCore& core,
                      const std::expected<void, proxy_core::config_store::ConfigStoreError>& outcome);

views::ConfigProblem config_problem_of(const proxy_core::config_store::ConfigStoreError& error);

std::optional<std::string> pairing_refusal(const state::AppCore& core);

}  // namespace velmor_daveziz_lib::app_core
