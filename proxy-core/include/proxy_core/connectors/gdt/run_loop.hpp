// The result side of one GDT device: watches the device's import directory and imports every
// result file the watcher offers, one at a time, handing each result to the engine.
//
// Contract:
// - `run_loop` parses the device's settings; when they cannot be parsed it completes at once with
//   DavezizorError::Config carrying the parse error's text (for example "import_dir fehlt") and
//   watches nothing.
// - Otherwise it starts the watcher on `import_dir` with the single pattern "*.gdt" and the poll
//   interval from the hidden value `_test_poll_ms` (a non-negative whole number of milliseconds;
//   anything else means 3000 ms; the watcher raises very short intervals to its floor, so 0 does
//   not spin), and imports each offered file with `process_result_file` before it takes the next.
// - An `OpenFailed` event gives one warning and nothing else.
// - The loop completes with success when the watcher's events end, or when, after an event, the
//   results channel is found closed. It writes no log line of its own at start or end. Cancelling
//   its task drops the import in progress: the source file stays where it is.
#pragma once

#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/connectors/device_result.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/records/errors.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace proxy_core::connectors::gdt {

inline constexpr std::chrono::milliseconds kDefaultResultPollInterval{3000};

// The poll interval a device's values ask for: `_test_poll_ms` when it is a JSON whole number that
// is not negative, else 3000 ms.
std::chrono::steady_clock::duration result_poll_interval(const std::map<std::string, nlohmann::json>& values);

asio::awaitable<std::expected<void, records::DavezizorError>> run_loop(std::filesystem::path spool_dir,
                                                                       records::DeviceConfig device,
                                                                       async::Sender<DeviceResult> results);

}  // namespace proxy_core::connectors::gdt
