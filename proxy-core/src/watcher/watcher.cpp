#include "proxy_core/watcher/watcher.hpp"

#include "proxy_core/async/select.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/json/utf8.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/watcher/candidate.hpp"
#include "proxy_core/watcher/probe.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace proxy_core::watcher {

struct RetryRequests {
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, Instant>> items;

    void add(std::filesystem::path path, Instant at) {
        std::lock_guard lock(mutex);
        items.emplace_back(std::move(path), at);
    }
    std::vector<std::pair<std::filesystem::path, Instant>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(items, {});
    }
};

namespace {

struct Poke {};

// Paths in the watcher's log lines are shown as they are, not quoted.
std::string shown(const std::filesystem::path& path) { return json::to_valid_utf8(path.native()); }

// What the loop and the notification thread share; nothing of it changes after start.
struct Context {
    std::filesystem::path dir;
    std::vector<std::string> patterns;
    std::chrono::steady_clock::duration poll_interval;
    std::shared_ptr<WatcherHooks> hooks;
    const util::Clock* clock;

    Instant now() const { return clock->monotonic(); }
};

std::expected<std::filesystem::path, std::string> default_move_to_failed(const std::filesystem::path& file,
                                                                         const std::filesystem::path& failed_dir) {
    auto moved = fsutil::move_to_free_name(file, failed_dir);
    if (!moved) return std::unexpected(moved.error().display());
    return *moved;
}

std::shared_ptr<WatcherHooks> complete_hooks(const std::shared_ptr<WatcherHooks>& given) {
    auto hooks = given ? std::make_shared<WatcherHooks>(*given) : std::make_shared<WatcherHooks>();
    if (!hooks->move_to_failed) hooks->move_to_failed = default_move_to_failed;
    return hooks;
}

// The loop's end tells the notification thread through this eventfd ("the thread-stop channel
// closes"). Written once; the thread's poll() sees it readable from then on.
class ThreadStop {
public:
    ThreadStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(fd_ < 0 ? errno : 0) {}
    ~ThreadStop() {
        if (fd_ >= 0) ::close(fd_);
    }
    ThreadStop(const ThreadStop&) = delete;
    ThreadStop& operator=(const ThreadStop&) = delete;

    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }
    int fd() const { return fd_; }
    void signal() const {
        if (fd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
    int error_;
};

// Entries created or modified, renames (either end) counting as modifications, as do metadata
// changes such as a new last-write time. Access (also closing after writing) and removal are of no
// interest: they cannot make a file ready.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;

// An inotify instance watching the directory. Armed by `start` itself, before the loop can list the
// directory for the first time: a file that arrives between that listing and a watch set up later
// would wait for the next timed poll.
struct ArmedWatch {
    int fd = -1;
    int wd = -1;
};

std::optional<ArmedWatch> arm_change_watch(const Context& ctx) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Änderungsüberwachung konnte nicht gestartet werden: {}", std::strerror(err)));
        return std::nullopt;
    }
    const int wd = ::inotify_add_watch(fd, ctx.dir.c_str(), kChangeMask | IN_ONLYDIR | IN_EXCL_UNLINK);
    if (wd < 0) {
        const int err = errno;
        ::close(fd);
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Überwachung des Verzeichnisses fehlgeschlagen: {}: {}", shown(ctx.dir),
                                               std::strerror(err)));
        return std::nullopt;
    }
    return ArmedWatch{fd, wd};
}

void notification_thread(std::shared_ptr<const Context> ctx, async::Sender<Poke> pokes,
                         std::shared_ptr<const ThreadStop> stop, async::Event done, ArmedWatch watch) {
    // `done` is what joining waits for: everything that can reach the caller's hooks (the context
    // holds them) is let go first.
    struct Done {
        std::shared_ptr<const Context>& ctx;
        async::Sender<Poke>& pokes;
        async::Event& event;
        ~Done() {
            pokes.reset();
            ctx.reset();
            event.set();
        }
    } done_guard{ctx, pokes, done};

    const int fd = watch.fd;
    const int wd = watch.wd;

    alignas(inotify_event) std::array<char, 4096> buffer{};
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop->fd(), POLLIN, 0}};
    for (;;) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Änderungsüberwachung abgebrochen: {}", std::strerror(err)));
            break;
        }
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;  // EAGAIN: drained
            for (ssize_t off = 0; off < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + off);
                // An overflow (IN_Q_OVERFLOW) is an error report and ignored: the timed poll
                // covers whatever was lost.
                if ((event->mask & IN_Q_OVERFLOW) == 0 && (event->mask & kChangeMask) != 0) changed = true;
                off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // One signal per batch is as good as one per notification: the loop polls the whole
        // directory anyway. A full or closed mailbox drops it; never wait here.
        if (changed) (void)pokes.try_send(Poke{});
    }
    VELMOR_LOG_DEBUG(kLogTarget, "Änderungsüberwachung beendet");
    ::inotify_rm_watch(fd, wd);
    ::close(fd);
}

FileMeta read_meta(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    FileMeta meta;
    meta.size = static_cast<std::uintmax_t>(st.st_size);
    meta.modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    meta.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return meta;
}

bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// One poll of the directory: list, advance every candidate, offer or give up, forget vanished
// files. When the owner is gone, the rest of the listing is skipped.
asio::awaitable<void> poll_once(const Context& ctx, std::map<std::filesystem::path, Candidate>& candidates,
                                async::Sender<WatchEvent>& events) {
    std::vector<std::filesystem::path> files;
    {
        std::error_code ec;
        std::filesystem::directory_iterator it(ctx.dir, ec);
        if (ec) {
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Verzeichnis nicht lesbar: {}", ec.message()));
        } else {
            files = list_files(it, ctx.patterns);
        }
    }

    for (const auto& path : files) {
        const FileMeta meta = read_meta(path);
        const Instant now = ctx.now();
        auto [it, inserted] = candidates.try_emplace(path, Candidate::first_seen(meta, now));
        if (inserted) continue;
        Candidate& candidate = it->second;
        const Step step = advance(candidate, meta, now, ctx.poll_interval);
        if (step == Step::Replaced) {
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Datei ersetzt, neuer Kandidat: {}", shown(path)));
            continue;
        }
        if (step == Step::Retry) {
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Datei wird erneut angeboten: {}", shown(path)));
            continue;
        }
        if (step != Step::Probe) continue;

        auto opened = open_exclusive(path);
        if (opened) {
            candidate.handled = true;
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Ready: {}", shown(path)));
            // Built as a named value first: g++ 12 destroys brace-initialised temporaries inside a
            // co_await expression twice.
            WatchEvent event{WatchEvent::Ready{path}};
            auto sent = co_await events.send(std::move(event));
            // `opened` closes here, once the item is in the mailbox (or could not be sent).
            if (!sent) break;
            continue;
        }
        const bool given_up = record_open_failure(candidate);
        VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Öffnen fehlgeschlagen ({}/{}): {}: {}", candidate.open_failures,
                                             kMaxOpenFailures, shown(path), opened.error()));
        if (!given_up) continue;

        const auto failed_dir = path.parent_path() / std::string(kFailedDirName);
        std::error_code ignored;
        std::filesystem::create_directories(failed_dir, ignored);
        std::optional<std::filesystem::path> moved_to;
        if (auto moved = ctx.hooks->move_to_failed(path, failed_dir)) {
            moved_to = std::move(*moved);
        } else {
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Verschieben nach fehlgeschlagen/ fehlgeschlagen: {}", moved.error()));
        }
        WatchEvent event{WatchEvent::OpenFailed{path, opened.error(), moved_to}};
        auto sent = co_await events.send(std::move(event));
        if (!sent) break;
    }

    std::erase_if(candidates, [](const auto& entry) { return !metadata_readable(entry.first); });
}

// Hands the owner's retry requests to the candidates they name.
void take_retries(RetryRequests& retries, std::map<std::filesystem::path, Candidate>& candidates) {
    for (auto& [path, at] : retries.take()) {
        auto it = candidates.find(path);
        if (it != candidates.end() && it->second.handled) it->second.retry_at = at;
    }
}

asio::awaitable<void> run(std::shared_ptr<const Context> ctx, async::Sender<WatchEvent> events,
                          async::Receiver<Poke> pokes, async::StopSignal stop, std::shared_ptr<const ThreadStop> thread_stop,
                          std::shared_ptr<RetryRequests> retries) {
    // However the loop ends (stop, abort, its context going away), the thread is told.
    struct End {
        std::shared_ptr<const ThreadStop> thread_stop;
        ~End() { thread_stop->signal(); }
    } end{thread_stop};

    std::map<std::filesystem::path, Candidate> candidates;
    async::Selector selector;
    bool pokes_open = true;
    for (;;) {
        if (stop.stop_requested()) {
            VELMOR_LOG_DEBUG(kLogTarget, "Watcher gestoppt");
            co_return;
        }
        const Instant poll_began = ctx->now();
        if (ctx->hooks->on_poll) ctx->hooks->on_poll();
        take_retries(*retries, candidates);
        co_await poll_once(*ctx, candidates, events);

        // A fresh wait each cycle, counted from here.
        async::Deadline next = async::Deadline::after(*ctx->clock, ctx->poll_interval);
        for (;;) {
            if (!pokes_open) {
                auto woke = co_await selector.wait(stop, next);
                if (!woke || woke->index() == 0) co_return;
                break;
            }
            auto woke = co_await selector.wait(stop, pokes, next);
            if (!woke || woke->index() == 0) co_return;  // stopped, or the task was aborted
            if (woke->index() == 1) {
                if (!std::get<1>(*woke)) {
                    // The notification thread has ended: not a signal; go on waiting for the timer.
                    pokes_open = false;
                    continue;
                }
                // Not sooner than the floor after the last poll began: a file written slowly sends
                // notifications without end, and one poll per floor interval sees all of them.
                const Instant earliest = poll_began + kMinPollInterval;
                if (ctx->now() < earliest) {
                    async::Deadline floor(*ctx->clock, earliest);
                    auto held = co_await selector.wait(stop, floor);
                    if (!held || held->index() == 0) co_return;
                }
                // A burst of notifications is one reason to look again, not many.
                while (pokes.try_receive()) {
                }
                VELMOR_LOG_DEBUG(kLogTarget, "Änderungsmeldung erhalten, Verzeichnis wird sofort geprüft");
            }
            break;
        }
    }
}

}  // namespace

ResultWatcher start(const asio::any_io_executor& executor, WatcherConfig config) {
    auto ctx = std::make_shared<Context>();
    ctx->dir = std::move(config.dir);
    ctx->patterns = std::move(config.patterns);
    ctx->poll_interval = effective_poll_interval(config.poll_interval);
    ctx->hooks = complete_hooks(config.hooks);
    ctx->clock = config.clock;

    auto [event_tx, event_rx] = async::make_mailbox<WatchEvent>(kEventCapacity);
    auto [poke_tx, poke_rx] = async::make_mailbox<Poke>(kPokeCapacity);
    async::StopSignal stop;
    async::Event thread_done;
    auto thread_stop = std::make_shared<const ThreadStop>();
    auto retries = std::make_shared<RetryRequests>();

    std::thread thread;
    if (!ctx->hooks->use_notifications) {
        // Nothing to start: the loop polls on its timer alone.
    } else if (!thread_stop->ok()) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Änderungsüberwachung konnte nicht gestartet werden: {}",
                                                std::strerror(thread_stop->error())));
    } else if (const auto armed = arm_change_watch(*ctx)) {
        try {
            thread = std::thread(notification_thread, std::shared_ptr<const Context>(ctx), std::move(poke_tx),
                                 thread_stop, thread_done, *armed);
        } catch (const std::system_error& e) {
            ::close(armed->fd);
            // No thread means no notifications; the polls alone still find every file.
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Änderungsüberwachung konnte nicht gestartet werden: {}", e.what()));
        }
    }
    if (!thread.joinable()) {
        poke_tx.reset();
        thread_done.set();
    }

    auto loop = async::spawn(executor, run(ctx, std::move(event_tx), std::move(poke_rx), stop, thread_stop, retries));
    return ResultWatcher(std::make_unique<ResultWatcher::Parts>(
        ResultWatcher::Parts{std::move(event_rx), stop, std::move(loop), thread_done, std::move(retries), ctx->clock,
                             std::move(thread)}));
}

ResultWatcher::~ResultWatcher() { release(); }

void ResultWatcher::release() {
    if (!parts_) return;
    stop();
    // Not joined: the thread ends on its own once the loop has; it must not be waited for here,
    // which may be an io_context thread.
    if (parts_->thread.joinable()) parts_->thread.detach();
    parts_.reset();
}

void ResultWatcher::reap_thread() {
    // The thread has said it is done; what is left of it is its return (after waking the joiner, it
    // still lets go of the executor it woke us through), so this wait is short. Without it the
    // owner could destroy the io_context under that last step.
    if (parts_->thread.joinable()) parts_->thread.join();
}

ResultWatcher& ResultWatcher::operator=(ResultWatcher&& other) noexcept {
    if (this != &other) {
        release();
        parts_ = std::move(other.parts_);
    }
    return *this;
}

void ResultWatcher::stop() {
    if (parts_) parts_->stop.request_stop();
}

void ResultWatcher::offer_again(const std::filesystem::path& path, std::chrono::steady_clock::duration after) {
    if (parts_) parts_->retries->add(path, parts_->clock->monotonic() + after);
}

// The join limits guard against a loop that fails to end: real time, whatever clock the loop uses.
bool ResultWatcher::join_blocking(std::chrono::steady_clock::duration limit) {
    if (!parts_) return true;
    const util::Clock& real = util::system_clock();
    const auto until = real.monotonic() + limit;
    if (!parts_->loop.join_blocking(limit)) return false;
    const auto left = until - real.monotonic();
    if (!parts_->thread_done.wait_blocking(left > left.zero() ? left : left.zero())) return false;
    reap_thread();
    return true;
}

asio::awaitable<bool> ResultWatcher::join(std::chrono::steady_clock::duration limit) {
    if (!parts_) co_return true;
    const util::Clock& real = util::system_clock();
    const auto until = real.monotonic() + limit;
    if (!co_await parts_->loop.join(limit, real)) co_return false;
    async::Event done = parts_->thread_done;
    async::Deadline deadline(real, until);
    async::Selector selector;
    auto woke = co_await selector.wait(done, deadline);
    if (!woke || woke->index() != 0) co_return false;
    reap_thread();
    co_return true;
}

}  // namespace proxy_core::watcher
