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
// - An `OpenFailed` event gives one warning ("GDT-Datei konnte nicht geöffnet werden: {}", field
//   `path`) and one activity `result_file_set_aside` (import.hpp) on `RunOptions::events`; for a
//   file that could not be moved and stays, only the first time (the watcher offers it again).
// - A file another program holds is waited for: the watcher probes it again period after period,
//   and an import that finds the file or an attachment held (ImportOutcome::Held) has the watcher
//   offer it again at its next polls. Once it has been held for the held limit (watcher::kHeldLimit,
//   30 minutes; the hidden value `_test_held_limit_ms`, read as `_test_poll_ms`, for tests), it is
//   set aside with its activity. An import whose move into "fehlgeschlagen" failed
//   (SetAsideFailed) is offered again after the back-off below, as NotStored is.
// - The device's name (its id when it has none) and `RunOptions::events` go to the watcher and the
//   imports for their activities (files set aside, a folder that cannot be listed).
// - A result the engine did not store (NotStored) leaves its files in place, and the watcher offers
//   the file again after a back-off: `RunOptions::retry` (30 s, doubling with each further NotStored
//   of the same file, at most 15 minutes; storing fails for reasons such as a full disk or a locked
//   database that take a while to clear, and the device's other files go on meanwhile; the hidden
//   value `_test_import_retry_ms`, read as `_test_poll_ms`, makes every pause that long). A result
//   the engine did not answer in time (ImportOutcome::NoAnswer) is not offered again by this run:
//   the engine may still store it late. After a restart it is offered again, and the engine then
//   knows it by its stored result (StoreOutcome::AlreadyStored) and it is disposed of.
// - The loop completes with success when the watcher's events end, or after any event once the
//   results channel is closed (while no event comes the loop keeps waiting, and the engine ends it
//   by cancelling its task). It writes no log line of its own at start or end. Cancelling its task
//   drops the import in progress: the source file stays where it is.
// - However the run ends, completed or cancelled, the watcher's loop and notification thread have
//   ended before it does (waited for up to kWatcherJoinLimit), so the watcher hooks of `RunOptions`
//   are never called after the run has ended.
// - Each import's lines are written in the span "connector.gdt.import"; the open-failure warning
//   is the loop's own, outside it. All go to the process-wide logger.
// - `RunOptions::clock` is the run's time: the watcher's polls and pauses, the back-off and the
//   imports' answer limit all read it.
#pragma once

#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/connectors/device_result.hpp"
#include "proxy_core/connectors/gdt/import.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/connectors/error.hpp"
#include "proxy_core/watcher/watcher.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace proxy_core::connectors::gdt {

inline constexpr std::chrono::milliseconds kDefaultResultPollInterval{3000};
// Longer test intervals are cut to this, so that no value can overflow the clock arithmetic.
inline constexpr std::chrono::milliseconds kMaxResultPollInterval{24 * 60 * 60 * 1000};
inline constexpr std::string_view kResultFilePattern = "*.gdt";

// The poll interval a device's values ask for: `_test_poll_ms` when it is a JSON whole number that
// is not negative (at most kMaxResultPollInterval), else 3000 ms. The watcher raises intervals
// below its floor (watcher::kMinPollInterval).
std::chrono::steady_clock::duration result_poll_interval(const std::map<std::string, nlohmann::json>& values);
// The pause `_test_import_retry_ms` asks for, read the same way; none when it is not given as such.
std::optional<std::chrono::milliseconds> import_retry_pause(const std::map<std::string, nlohmann::json>& values);
// How long a held file is waited for: `_test_held_limit_ms`, read the same way, else
// watcher::kHeldLimit.
std::chrono::steady_clock::duration held_limit(const std::map<std::string, nlohmann::json>& values);

// How long a watcher may take to wind down when the run ends; it needs only to notice its stop.
inline constexpr std::chrono::seconds kWatcherJoinLimit{10};

// The pause before a file whose result was not stored is offered again: `first`, doubled with each
// further NotStored of the same file, at most `max`.
struct RetryBackoff {
    std::chrono::steady_clock::duration first = std::chrono::seconds(30);
    std::chrono::steady_clock::duration max = std::chrono::minutes(15);

    // The pause after the `attempt`-th NotStored in a row (1 for the first).
    std::chrono::steady_clock::duration after(unsigned attempt) const;
};

// What the program leaves at its defaults and tests set.
struct RunOptions {
    std::shared_ptr<watcher::WatcherHooks> watcher_hooks;  // empty: the watcher's defaults
    ImportOptions import;  // its clock is replaced by the run's
    RetryBackoff retry;
    const util::Clock* clock = &util::system_clock();  // must outlive the run
    event_log::SharedEventLog events;                    // none: no activities
};

asio::awaitable<std::expected<void, connectors::DavezizorError>> run_loop(std::filesystem::path spool_dir,
                                                                          records::DeviceConfig device,
                                                                          async::Sender<DeviceResult> results);
asio::awaitable<std::expected<void, connectors::DavezizorError>> run_loop(std::filesystem::path spool_dir,
                                                                          records::DeviceConfig device,
                                                                          async::Sender<DeviceResult> results,
                                                                          RunOptions options);

}  // namespace proxy_core::connectors::gdt
