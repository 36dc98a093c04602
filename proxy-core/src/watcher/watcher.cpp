#include "proxy_core/watcher/watcher.hpp"

#include "proxy_core/async/select.hpp"
#include "proxy_core/event_log/outage.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/system_error.hpp"
#include "proxy_core/watcher/candidate.hpp"
#include "proxy_core/watcher/probe.hpp"
#include "watcher/change_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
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

using namespace detail;

// Paths in the watcher's log lines are shown as they are, not quoted.
std::string shown(const std::filesystem::path& path) { return util::to_valid_utf8(util::path_to_utf8(path)); }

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

// The outage of a folder that cannot be listed: its activities name the device and the folder.
event_log::OutageNotice folder_outage(const Context& ctx) {
    const std::string& device = ctx.device_name.empty() ? ctx.device_id : ctx.device_name;
    return event_log::OutageNotice(
        ctx.events,
        event_log::OutageTexts{event_log::EventLevel::Warn, "device_folder_unreadable",
                               fmt::format("Import-Verzeichnis von {} nicht erreichbar: {}", device, shown(ctx.dir)),
                               "device_folder_back",
                               fmt::format("Import-Verzeichnis von {} wieder erreichbar: {}", device, shown(ctx.dir))},
        *ctx.clock);
}

// The directory's files that match the patterns; none when it cannot be listed, which the outage
// notes once and the log then names at debug level.
std::vector<std::filesystem::path> list_folder(const Context& ctx, event_log::OutageNotice& outage) {
    std::vector<std::filesystem::path> files;
    {
        std::error_code ec;
        std::filesystem::directory_iterator it(ctx.dir, ec);
        if (ec) {
            // The line names the device and the folder, and carries the system's own text for
            // whoever reads the log. A folder away for the night would write one a poll: the
            // warning comes once an outage, the later polls' lines at debug level.
            const std::string text = fmt::format("Verzeichnis nicht lesbar: {}", util::system_text(ec));
            if (outage.seen()) {
                VELMOR_LOG_WARN(kLogTarget, text, {"device", ctx.device_id}, {"dir", shown(ctx.dir)},
                                {"error", util::system_detail(ec)});
            } else {
                VELMOR_LOG_DEBUG(kLogTarget, text, {"device", ctx.device_id}, {"dir", shown(ctx.dir)},
                                 {"error", util::system_detail(ec)});
            }
        } else {
            if (outage.over()) {
                VELMOR_LOG_INFO(kLogTarget, "Verzeichnis wieder lesbar", {"device", ctx.device_id},
                                {"dir", shown(ctx.dir)});
            }
            files = list_files(it, ctx.patterns);
        }
    }
    return files;
}

// One poll of the directory: list, advance every candidate, offer or give up, forget vanished
// files. When the owner is gone, the rest of the listing is skipped.
asio::awaitable<void> poll_once(const Context& ctx, std::map<std::filesystem::path, Candidate>& candidates,
                                async::Sender<WatchEvent>& events, event_log::OutageNotice& outage) {
    const std::vector<std::filesystem::path> files = list_folder(ctx, outage);
    for (const auto& path : files) {
        const FileMeta meta = read_meta(path);
        const Instant now = ctx.now();
        auto [it, inserted] = candidates.try_emplace(path, Candidate::first_seen(meta, now));
        if (inserted) {
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Neuer Kandidat: {}", shown(path)));
            continue;
        }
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

        auto opened = probe_exclusive(path);
        if (opened) {
            candidate.handled = true;
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Ready: {}", shown(path)));
            WatchEvent event{WatchEvent::Ready{path}};
            auto sent = co_await events.send(std::move(event));
            // `opened` closes here, once the item is in the mailbox (or could not be sent).
            if (!sent) break;
            continue;
        }
        const ProbeRefusal& refusal = opened.error();
        bool given_up = false;
        if (refusal.held) {
            // Held for now: waited for, probed again at the next period, like a file still written.
            given_up = record_held(candidate, now, ctx.held_limit);
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Datei wird von einem anderen Programm gehalten: {}: {}",
                                                     shown(path), refusal.text));
        } else {
            given_up = record_open_failure(candidate);
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Öffnen fehlgeschlagen ({}/{}): {}: {}", candidate.open_failures,
                                                     kMaxOpenFailures, shown(path), refusal.text));
        }
        if (!given_up) continue;

        const auto failed_dir = path.parent_path() / std::string(kFailedDirName);
        std::error_code ignored;
        std::filesystem::create_directories(failed_dir, ignored);
        std::optional<std::filesystem::path> moved_to;
        if (auto moved = ctx.hooks->move_to_failed(path, failed_dir)) {
            moved_to = std::move(*moved);
        } else {
            VELMOR_LOG_WARN(kLogTarget,
                            fmt::format("Verschieben nach fehlgeschlagen/ fehlgeschlagen: {}", moved.error()));
            // Still in place: offered again from the next poll on (settled and probed anew), so
            // that a file freed later is imported without a restart.
            candidate.retry_at = now;
        }
        WatchEvent event{WatchEvent::OpenFailed{path, refusal.text, moved_to, refusal.held}};
        auto sent = co_await events.send(std::move(event));
        if (!sent) break;
    }

    std::erase_if(candidates, [](const auto& entry) { return !metadata_readable(entry.first); });
}

// The earliest instant at which a candidate's next settling step falls due, if any is waiting.
std::optional<Instant> earliest_due(const std::map<std::filesystem::path, Candidate>& candidates,
                                    std::chrono::steady_clock::duration poll_interval) {
    std::optional<Instant> earliest;
    for (const auto& [path, candidate] : candidates) {
        const auto due = next_due(candidate, poll_interval);
        if (due && (!earliest || *due < *earliest)) earliest = due;
    }
    return earliest;
}

// Hands the owner's retry requests to the candidates they name.
void take_retries(RetryRequests& retries, std::map<std::filesystem::path, Candidate>& candidates) {
    for (auto& [path, at] : retries.take()) {
        auto it = candidates.find(path);
        if (it != candidates.end() && it->second.handled) it->second.retry_at = at;
    }
}

// Tells the notification thread to end when the loop's frame goes. A parameter of the loop, not a
// local: it lives in the frame from the call on, so the thread is told however the loop ends (stop,
// abort, its context going away), even when it never ran a step.
class EndOfLoop {
public:
    explicit EndOfLoop(std::shared_ptr<const ThreadStop> thread_stop) : thread_stop_(std::move(thread_stop)) {}
    EndOfLoop(EndOfLoop&&) noexcept = default;
    EndOfLoop& operator=(EndOfLoop&&) = delete;
    ~EndOfLoop() {
        if (thread_stop_) thread_stop_->signal();
    }

private:
    std::shared_ptr<const ThreadStop> thread_stop_;
};

asio::awaitable<void> run(std::shared_ptr<const Context> ctx, async::Sender<WatchEvent> events,
                          async::Receiver<Poke> pokes, async::StopSignal stop, EndOfLoop end,
                          std::shared_ptr<RetryRequests> retries) {
    (void)end;  // held only for its end

    std::map<std::filesystem::path, Candidate> candidates;
    event_log::OutageNotice outage = folder_outage(*ctx);
    async::Selector selector;
    bool pokes_open = true;
    // When the latest poll that a notification caused began.
    std::optional<Instant> last_poked;
    bool poked = false;
    for (;;) {
        if (stop.stop_requested()) {
            VELMOR_LOG_DEBUG(kLogTarget, "Watcher gestoppt");
            co_return;
        }
        const Instant poll_began = ctx->now();
        if (poked) last_poked = poll_began;
        poked = false;
        if (ctx->hooks->on_poll) ctx->hooks->on_poll();
        take_retries(*retries, candidates);
        co_await poll_once(*ctx, candidates, events, outage);
        const Instant poll_ended = ctx->now();

        // A fresh wait each cycle, counted from here; sooner when a candidate's next settling step
        // falls due before: each file is then looked at when its period is over, not at the next
        // poll after that, which could come up to an interval later. Early polls, for a candidate or
        // a notification, keep the gap after this one's start.
        const auto gap =
            notification_gap(poll_ended - poll_began, kNotificationGap, kNotificationGapFactor, kMinPollInterval);
        const Instant earliest = poll_began + gap;
        async::Deadline next(*ctx->clock, next_poll_at(poll_began, poll_ended, ctx->poll_interval, gap,
                                                       earliest_due(candidates, ctx->poll_interval)));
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
                // Not sooner than the gap after the last poll began, nor than a period after the
                // last poll a notification caused: a file written slowly sends notifications
                // without end, and one poll per period sees all of them.
                Instant not_before = earliest;
                if (last_poked) not_before = std::max(not_before, *last_poked + kNotificationPeriod);
                if (ctx->now() < not_before) {
                    // The timed poll, or a candidate falling due, is not held back by it.
                    async::Deadline floor(*ctx->clock, not_before);
                    auto held = co_await selector.wait(stop, floor, next);
                    if (!held || held->index() == 0) co_return;
                    if (held->index() == 2) break;
                }
                // A burst of notifications is one reason to look again, not many.
                while (pokes.try_receive()) {
                }
                poked = true;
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
    ctx->device_id = std::move(config.device_id);
    ctx->device_name = std::move(config.device_name);
    ctx->events = std::move(config.events);
    ctx->patterns = std::move(config.patterns);
    ctx->poll_interval = effective_poll_interval(config.poll_interval);
    ctx->held_limit = config.held_limit;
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
            disarm(*armed);
            // No thread means no notifications; the polls alone still find every file.
            VELMOR_LOG_WARN(kLogTarget,
                            fmt::format("Änderungsüberwachung konnte nicht gestartet werden: {}", e.what()));
        }
    }
    if (!thread.joinable()) {
        // Either the sender was never moved (no thread was tried), or std::thread's own copy took it and
        // was destroyed with the failed start; a moved-from Sender is empty and reset() on it does nothing.
        // NOLINTNEXTLINE(bugprone-use-after-move)
        poke_tx.reset();
        thread_done.set();
    }

    auto loop = async::spawn(executor,
                             run(ctx, std::move(event_tx), std::move(poke_rx), stop, EndOfLoop(thread_stop), retries));
    return ResultWatcher(std::make_unique<ResultWatcher::Parts>(ResultWatcher::Parts{
        std::move(event_rx), stop, std::move(loop), thread_done, std::move(retries), ctx->clock, std::move(thread)}));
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
