#include "proxy_core/connectors/gdt/run_loop.hpp"

#include "proxy_core/connectors/gdt/settings.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <utility>

namespace proxy_core::connectors::gdt {

std::chrono::steady_clock::duration RetryBackoff::after(unsigned attempt) const {
    auto pause = first;
    for (unsigned i = 1; i < attempt && pause < max; ++i) pause *= 2;
    return pause < max ? pause : max;
}

namespace {

// "30 Minuten", or "20 s" below a minute.
std::string describe_duration(std::chrono::steady_clock::duration d) {
    if (d >= std::chrono::minutes(1))
        return fmt::format("{} Minuten", std::chrono::ceil<std::chrono::minutes>(d).count());
    return fmt::format("{} s", std::chrono::ceil<std::chrono::seconds>(d).count());
}

// Takes the watcher's events one at a time until the watcher ends, the engine is found gone, or the
// task is aborted.
asio::awaitable<void> import_offered_files(watcher::ResultWatcher& watch, const GdtSettings& settings,
                                           const std::filesystem::path& spool_dir, const std::string& device_id,
                                           async::Sender<DeviceResult>& results, const RunOptions& options,
                                           std::chrono::steady_clock::duration held_limit) {
    // NotStored answers in a row per file, for the back-off; a file leaves it with any other outcome.
    std::map<std::filesystem::path, unsigned> not_stored;
    // When an import first found a file (or an attachment of it) held by another program.
    std::map<std::filesystem::path, std::chrono::steady_clock::time_point> held_since;
    // Files that could not be moved aside and stay: their activity is told once, not at every offer.
    std::set<std::filesystem::path> left_in_place;
    for (;;) {
        auto event = co_await watch.events().receive();
        if (!event) co_return;  // the watcher has ended, or this task is being aborted
        if (const auto* ready = event->ready()) {
            ImportOptions import = options.import;
            const auto now = options.clock->monotonic();
            if (auto it = held_since.find(ready->path); it != held_since.end()) {
                import.held_past_limit = now - it->second >= held_limit;
            }
            // One file at a time: the next event waits until this import has fully finished.
            const ImportOutcome outcome =
                co_await process_result_file(ready->path, settings.import_dir, spool_dir, device_id, settings.charset,
                                             settings.debug_archive, results, std::move(import));
            if (outcome == ImportOutcome::Cancelled) co_return;
            // Nobody takes results any more: end instead of reading files that would only stay.
            if (outcome == ImportOutcome::ChannelClosed) co_return;
            if (outcome == ImportOutcome::Held) {
                // Offered again at the next polls, as a file still being written is.
                held_since.try_emplace(ready->path, now);
                watch.offer_again(ready->path, std::chrono::steady_clock::duration::zero());
            } else {
                held_since.erase(ready->path);
            }
            if (outcome == ImportOutcome::NotStored || outcome == ImportOutcome::SetAsideFailed) {
                watch.offer_again(ready->path, options.retry.after(++not_stored[ready->path]));
            } else if (outcome != ImportOutcome::Held) {
                not_stored.erase(ready->path);
                left_in_place.erase(ready->path);
            }
        } else if (const auto* failed = event->open_failed()) {
            VELMOR_LOG_WARN(kLogTarget, fmt::format("GDT-Datei konnte nicht geöffnet werden: {}", failed->error),
                            {"path", util::to_valid_utf8(util::path_to_utf8(failed->path))});
            const bool first = failed->moved_to || left_in_place.insert(failed->path).second;
            if (options.events && first) {
                const std::string reason = failed->held
                                               ? fmt::format("länger als {} von einem anderen Programm geöffnet: {}",
                                                             describe_duration(held_limit), failed->error)
                                               : fmt::format("nach drei Versuchen nicht zu öffnen: {}", failed->error);
                report_set_aside(*options.events, options.import.device_name, reason, failed->moved_to.has_value());
            }
        }
        // The engine is gone: whatever comes next could not be delivered.
        if (results.is_closed()) co_return;
    }
}

}  // namespace

namespace {

// A hidden test value in milliseconds: a JSON whole number that is not negative, at most
// kMaxResultPollInterval.
std::optional<std::chrono::milliseconds> hidden_millis(const std::map<std::string, nlohmann::json>& values,
                                                       const std::string& key) {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    const nlohmann::json& value = it->second;
    std::uint64_t ms = 0;
    if (value.is_number_unsigned()) {
        ms = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        ms = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    const auto max = static_cast<std::uint64_t>(kMaxResultPollInterval.count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms < max ? ms : max));
}

}  // namespace

std::chrono::steady_clock::duration result_poll_interval(const std::map<std::string, nlohmann::json>& values) {
    return hidden_millis(values, "_test_poll_ms").value_or(kDefaultResultPollInterval);
}

std::optional<std::chrono::milliseconds> import_retry_pause(const std::map<std::string, nlohmann::json>& values) {
    return hidden_millis(values, "_test_import_retry_ms");
}

std::chrono::steady_clock::duration held_limit(const std::map<std::string, nlohmann::json>& values) {
    if (auto limit = hidden_millis(values, "_test_held_limit_ms")) return *limit;
    return watcher::kHeldLimit;
}

asio::awaitable<std::expected<void, connectors::DavezizorError>> run_loop(std::filesystem::path spool_dir,
                                                                          records::DeviceConfig device,
                                                                          async::Sender<DeviceResult> results) {
    // Named before the await (the coroutine rule of async/task.hpp): it owns texts and handles.
    RunOptions options;
    co_return co_await run_loop(std::move(spool_dir), std::move(device), std::move(results), std::move(options));
}

asio::awaitable<std::expected<void, connectors::DavezizorError>> run_loop(std::filesystem::path spool_dir,
                                                                          records::DeviceConfig device,
                                                                          async::Sender<DeviceResult> results,
                                                                          RunOptions options) {
    auto settings = parse_settings(device.values);
    if (!settings) co_return std::unexpected(connectors::DavezizorError::config(settings.error()));

    options.import.clock = options.clock;
    const std::string& device_name = device.name.empty() ? device.id : device.name;
    options.import.device_name = device_name;
    options.import.events = options.events;
    if (auto pause = import_retry_pause(device.values)) options.retry = RetryBackoff{*pause, *pause};

    watcher::WatcherConfig config;
    config.dir = settings->import_dir;
    config.device_id = device.id;
    config.device_name = device_name;
    config.events = options.events;
    config.patterns = {std::string(kResultFilePattern)};
    config.poll_interval = result_poll_interval(device.values);
    config.held_limit = held_limit(device.values);
    config.hooks = options.watcher_hooks;
    config.clock = options.clock;
    auto executor = co_await asio::this_coro::executor;
    watcher::ResultWatcher watch = watcher::start(executor, std::move(config));

    std::exception_ptr failure;
    try {
        co_await import_offered_files(watch, *settings, spool_dir, device.id, results, options,
                                      held_limit(device.values));
    } catch (...) {
        // An abort that met no parked wait arrives as an exception; the watcher must end all the same.
        failure = std::current_exception();
    }

    // However the run ends, the watcher ends before it: its hooks are the caller's, who may let go of
    // them once the run has ended. Closing the events lets a loop waiting for room go on to its stop.
    watch.stop();
    watch.events().close();
    // After an abort every further co_await would throw at once; this wait is part of ending.
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await watch.join(kWatcherJoinLimit);
    results.reset();
    if (failure) std::rethrow_exception(failure);
    co_return std::expected<void, connectors::DavezizorError>{};
}

}  // namespace proxy_core::connectors::gdt
