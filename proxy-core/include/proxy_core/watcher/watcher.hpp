// The result directory watcher: finds result files in a device's import directory, waits until each
// has stopped changing and can be taken, and hands it to its owner (the GDT connector's run loop).
//
// - `start(executor, config)` arms the change watch on `config.dir` (not its sub-directories) first,
//   so a file dropped right after it returns is seen, starts one notification thread and one loop
//   task on `executor`, and returns at once.
// - The loop polls every `poll_interval`, early when a candidate's next settling step falls due,
//   and early after a notification, never within `kNotificationGap` (more after a costly poll, at
//   most `kMinPollInterval`) of the previous poll's start, and never within `kNotificationPeriod`
//   of the previous poll a notification caused: a writer's stream of notifications polls at most
//   once per period. Polls decide everything; a lost notification only delays a file to the next
//   timed poll.
// - Candidates: regular files whose whole name matches one of `config.patterns` ("*" any run,
//   letters without regard to case, bytes that are not UTF-8 as U+FFFD): "*.gdt" takes A.GDT, not
//   x.gdt.tmp.
// - A candidate is offered (`WatchEvent::Ready`) once its size held over two settling periods of at
//   least `poll_interval` and the exclusive-open probe (probe.hpp) succeeds; after three failed
//   probes it goes into "fehlgeschlagen" under a free name (`WatchEvent::OpenFailed`, once). A file
//   another program merely holds (open without sharing, locked, busy: on Windows "in use" passes)
//   is not counted as failing: it is probed again one period after the other, like a file still
//   being written, until it is free or `held_limit` has passed since it was first found held; only
//   then does it go into "fehlgeschlagen" (`OpenFailed` with `held`). A move there that fails
//   leaves the file a candidate, offered again from the next poll on, never stuck until a
//   restart. Otherwise a file is offered again only when its size or last-write time changes,
//   another file takes its name, or `offer_again(path, after)` asks for it (at the first poll after
//   `after`).
// - Events go out on a mailbox of 64 (the loop waits while it is full); the notification thread
//   forwards on one of 16 with try_send only and never blocks.
// - `stop()` (or dropping the handle) ends the loop at its next check; its end closes the events
//   mailbox (drained, then `Closed`) and ends the thread. `join_blocking` / `join` wait, within a
//   real-time limit, for both: after a successful join nothing of the watcher touches the executor
//   or calls the hooks, so an owner whose hooks use its own things joins first. A handle dropped
//   without a successful join lets the thread end on its own.
// - Every wait and settling reads `config.clock` (with a ManualClock nothing moves until the test
//   advances it).
// - A folder that cannot be listed (a share gone, a medium pulled) is one outage until a listing
//   works again: a warning "Verzeichnis nicht lesbar: {}" and the activity
//   `device_folder_unreadable` (warn, naming the device and the folder) at its first poll, debug
//   lines at the later ones, and at its end the line "Verzeichnis wieder lesbar" and the activity
//   `device_folder_back` (info).
// - Log lines: target "proxy_core::watcher", paths quoted (fsutil::quoted_path), no file contents.
#pragma once

#include "proxy_core/async/event.hpp"
#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/util/clock.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace proxy_core::watcher {

inline constexpr std::string_view kLogTarget = "proxy_core::watcher";
inline constexpr std::string_view kFailedDirName = "fehlgeschlagen";
inline constexpr std::chrono::milliseconds kDefaultPollInterval{3000};
// How long a file another program holds is waited for: generous, since a viewer, a PDF printer or a
// virus scanner lets go after seconds or minutes, and a result set aside needs staff to act.
inline constexpr std::chrono::minutes kHeldLimit{30};
// The shortest pause between two polls; shorter intervals (a test value of 0) are raised to it.
inline constexpr std::chrono::milliseconds kMinPollInterval{50};
// The shortest time from the start of one poll to a poll that a notification causes, and how many
// times the last poll's duration it is at least (at most kMinPollInterval): notifications make the
// loop look again soon, but a writer that sends them without end cannot keep it polling.
inline constexpr std::chrono::milliseconds kNotificationGap{5};
inline constexpr int kNotificationGapFactor = 20;
// The shortest time between the starts of two polls that notifications cause. A device writing a
// result slowly sends a notification for every few bytes; one look per period sees all it wrote.
inline constexpr std::chrono::milliseconds kNotificationPeriod{50};
inline constexpr std::size_t kEventCapacity = 64;
inline constexpr std::size_t kPokeCapacity = 16;

struct WatchEvent {
    // A file that is ready for import.
    struct Ready {
        std::filesystem::path path;
    };
    // A file that could not be opened three times, or that another program held past the limit
    // (`held`): where it was, the last open error, and where it went inside "fehlgeschlagen"
    // (absent when moving it failed; it then stays in place and is offered again).
    struct OpenFailed {
        std::filesystem::path path;
        std::string error;
        std::optional<std::filesystem::path> moved_to;
        bool held = false;
    };

    std::variant<Ready, OpenFailed> value;

    bool is_ready() const { return std::holds_alternative<Ready>(value); }
    const Ready* ready() const { return std::get_if<Ready>(&value); }
    const OpenFailed* open_failed() const { return std::get_if<OpenFailed>(&value); }
};

// The optional shared handle of a configuration: how the watcher moves files aside and is observed.
// Every member has a working default; tests replace single members.
struct WatcherHooks {
    // Moves a file that could not be opened into `failed_dir` (created by the watcher beforehand)
    // under a free name that never replaces a file; gives the new path or the error text.
    std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path& file,
                                                                    const std::filesystem::path& failed_dir)>
        move_to_failed;
    // Called at the start of every poll cycle (tests count cycles with it).
    std::function<void()> on_poll;
    // False: no notification thread is started (the loop polls on its timer alone), as when the
    // operating system's change watch cannot be set up.
    bool use_notifications = true;
};

struct WatcherConfig {
    std::filesystem::path dir;
    // The device whose folder this is; named in the log lines about the folder itself.
    std::string device_id;
    // Its name as staff know it (the id when empty), and where the activities about the folder go
    // (none without): one when the folder cannot be listed, one when it can again.
    std::string device_name;
    event_log::SharedEventLog events;
    std::vector<std::string> patterns;
    std::chrono::steady_clock::duration poll_interval = kDefaultPollInterval;
    // How long a file another program holds is waited for before it is set aside.
    std::chrono::steady_clock::duration held_limit = kHeldLimit;
    std::shared_ptr<WatcherHooks> hooks;
    // Must outlive the watcher.
    const util::Clock* clock = &util::system_clock();
};

// The interval the loop really uses: `requested`, but at least kMinPollInterval.
std::chrono::steady_clock::duration effective_poll_interval(std::chrono::steady_clock::duration requested);

// Whether `name` matches `pattern` in full: both as text (bytes that are not UTF-8 become U+FFFD)
// and lowercased; '*' matches any run of characters, also none.
bool matches_pattern(std::string_view name, std::string_view pattern);
bool matches_any(std::string_view name, const std::vector<std::string>& patterns);

// Steps `it` to the next entry that is a regular file (not following links) whose name matches a
// pattern, and gives its full path; nullopt at the end. Entries that cannot be read are skipped.
std::optional<std::filesystem::path> next_file(std::filesystem::directory_iterator& it,
                                               const std::vector<std::string>& patterns);
// All such entries of an open listing, in listing order.
std::vector<std::filesystem::path> list_files(std::filesystem::directory_iterator& it,
                                              const std::vector<std::string>& patterns);
// The same for a listing opened just for this call: list_files(directory_iterator(dir), patterns).
std::vector<std::filesystem::path> list_files(std::filesystem::directory_iterator&& it,
                                              const std::vector<std::string>& patterns);

// The owner's requests to see handed-over files again, on their way to the loop.
struct RetryRequests;

class ResultWatcher {
public:
    ResultWatcher(ResultWatcher&&) noexcept = default;
    // Stops the watcher this handle had before taking the other one, as dropping it would.
    ResultWatcher& operator=(ResultWatcher&& other) noexcept;
    ~ResultWatcher();

    // Ready and failed files, in the order the loop found them; `Closed` once the loop has ended and
    // everything sent was received.
    async::Receiver<WatchEvent>& events() { return parts_->events; }

    // Sets the stop value; the loop ends at its next check (at once while it waits). A loop waiting
    // for room in a full events mailbox goes on when the owner receives or drops the handle.
    void stop();
    bool stopping() const { return !parts_ || parts_->stop.stop_requested(); }

    // Asks the loop to offer `path` again once `after` has passed on the watcher's clock, although it was handed over
    // unchanged (its result could not be kept). Thread-safe; a path the loop no longer knows (the
    // file went away) is ignored.
    void offer_again(const std::filesystem::path& path, std::chrono::steady_clock::duration after);

    // Waits until the loop and the notification thread have both ended; false when `limit` passed.
    // join_blocking is for plain threads only, never an io_context thread.
    bool join_blocking(std::chrono::steady_clock::duration limit);
    asio::awaitable<bool> join(std::chrono::steady_clock::duration limit);

private:
    friend ResultWatcher start(const asio::any_io_executor& executor, WatcherConfig config);
    struct Parts {
        async::Receiver<WatchEvent> events;
        async::StopSignal stop;
        async::TaskHandle<void> loop;
        async::Event thread_done;
        std::shared_ptr<RetryRequests> retries;
        const util::Clock* clock;
        std::thread thread;  // not joinable when no notification thread runs
    };
    void reap_thread();
    void release();  // stops, and lets go without waiting
    explicit ResultWatcher(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

    std::unique_ptr<Parts> parts_;
};

ResultWatcher start(const asio::any_io_executor& executor, WatcherConfig config);

}  // namespace proxy_core::watcher
