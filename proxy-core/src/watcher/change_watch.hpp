// The watcher's operating-system side, with one implementation for each platform (linux/): the
// change notifications of the watched directory, on a thread of their own, and a file's metadata.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy_core/async/event.hpp"
#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/util/clock.hpp"
#include "proxy_core/watcher/candidate.hpp"
#include "proxy_core/watcher/watcher.hpp"

namespace proxy_core::watcher::detail {

// A change was seen in the directory; the loop looks again.
struct Poke {};

// What the loop and the notification thread share; nothing of it changes after start.
struct Context {
    std::filesystem::path dir;
    std::string device_id;
    std::string device_name;
    event_log::SharedEventLog events;
    std::vector<std::string> patterns;
    std::chrono::steady_clock::duration poll_interval;
    std::chrono::steady_clock::duration held_limit;
    std::shared_ptr<WatcherHooks> hooks;
    const util::Clock* clock;

    Instant now() const { return clock->monotonic(); }
};

// The loop's end tells the notification thread through this ("the thread-stop channel closes").
// Signalled once; the thread sees it from then on.
class ThreadStop {
public:
    ThreadStop();
    ~ThreadStop();
    ThreadStop(const ThreadStop&) = delete;
    ThreadStop& operator=(const ThreadStop&) = delete;

    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }  // the errno of the set-up when not ok()
    int fd() const { return fd_; }
    void signal() const;

private:
    int fd_;
    int error_;
};

// The change watch of the directory. Armed by `start` itself, before the loop can list the
// directory for the first time: a file that arrives between that listing and a watch set up later
// would wait for the next timed poll.
struct ArmedWatch {
    int fd = -1;
    int wd = -1;
};

// None, after a warning in the log, when the system refuses the watch.
std::optional<ArmedWatch> arm_change_watch(const Context& ctx);
// Lets go of a watch that no thread took over.
void disarm(const ArmedWatch& watch);
// The thread's body: pokes the loop once per batch of changes until `stop` is signalled, then lets
// go of the watch and sets `done`.
void notification_thread(std::shared_ptr<const Context> ctx, async::Sender<Poke> pokes,
                         std::shared_ptr<const ThreadStop> stop, async::Event done, ArmedWatch watch);

// Size, last-write time and identity of the file under `path` (links followed); empty when it
// cannot be read.
FileMeta read_meta(const std::filesystem::path& path);
bool metadata_readable(const std::filesystem::path& path);

}  // namespace proxy_core::watcher::detail
