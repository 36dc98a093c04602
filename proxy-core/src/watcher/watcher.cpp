#include "proxy_core/watcher/watcher.hpp"

#include "proxy_core/async/select.hpp"
#include "proxy_core/async/detail/parking.hpp"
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
#include <tuple>
#include <utility>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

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
std::string shown(const std::filesystem::path& path) { return json::to_valid_utf8(util::path_to_utf8(path)); }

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

// One poll of the directory: list, advance every candidate, offer or give up, forget vanished
// files. When the owner is gone, the rest of the listing is skipped.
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

asio::awaitable<void> poll_once(const Context& ctx, std::map<std::filesystem::path, Candidate>& candidates,
                                async::Sender<WatchEvent>& events, event_log::OutageNotice& outage) {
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

        auto opened = open_exclusive(path);
        if (opened) {
            candidate.handled = true;
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Ready: {}", shown(path)));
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
            VELMOR_LOG_WARN(kLogTarget,
                            fmt::format("Verschieben nach fehlgeschlagen/ fehlgeschlagen: {}", moved.error()));
        }
        WatchEvent event{WatchEvent::OpenFailed{path, opened.error(), moved_to}};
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

// The timed polls of every folder watched in the process, one timer for all: the folders with the
// same interval on the same clock and runtime poll together on one grid (the first such folder's
// start plus whole intervals), and their loops run on one strand that the beat's timer also uses.
// So ten idle folders wake the runtime once a beat, on one thread, not ten times on four: a loop
// woken from the strand is queued behind it instead of waking another worker. The price is that
// one folder's listing holds the others' polls back while it lasts. Due candidates and
// notifications still poll a folder on its own.
class Beat : public std::enable_shared_from_this<Beat> {
public:
    Beat(const util::Clock& clock, std::chrono::steady_clock::duration interval, Instant origin,
         const asio::any_io_executor& executor)
        : clock_(&clock), interval_(interval), origin_(origin), strand_(asio::make_strand(executor)), timer_(strand_) {}
    Beat(const Beat&) = delete;
    Beat& operator=(const Beat&) = delete;

    // The beat of the folders like `ctx`'s on `executor`'s runtime, made when the first one starts.
    static std::shared_ptr<Beat> of(const Context& ctx, const asio::any_io_executor& executor) {
        const Key key{ctx.clock, ctx.poll_interval, &asio::query(executor, asio::execution::context)};
        static std::mutex mutex;
        static std::map<Key, std::weak_ptr<Beat>> beats;
        std::lock_guard lock(mutex);
        std::erase_if(beats, [](const auto& entry) { return entry.second.expired(); });
        auto& slot = beats[key];
        auto beat = slot.lock();
        if (!beat) {
            beat = std::make_shared<Beat>(*ctx.clock, ctx.poll_interval, ctx.now(), executor);
            slot = beat;
        }
        return beat;
    }

    // Where the loops of the beat's folders run.
    const asio::any_io_executor& executor() const { return strand_; }

    // The first beat later than `t`.
    Instant after(Instant t) const {
        if (t < origin_) return origin_;
        return origin_ + ((t - origin_) / interval_ + 1) * interval_;
    }

    void add(const std::shared_ptr<async::detail::Observer>& observer, Instant at) {
        std::lock_guard lock(mutex_);
        waiting_.emplace_back(at, observer);
        if (!armed_for_ || at < *armed_for_) arm(at);
    }
    void remove(const async::detail::Observer* observer) {
        // The timer stays armed: the next beat finds nobody for it, or the folder waiting again.
        std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [&](const auto& entry) { return entry.second.get() == observer; });
    }

private:
    using Key = std::tuple<const util::Clock*, std::chrono::steady_clock::duration, const void*>;

    void arm(Instant at) {
        armed_for_ = at;
        timer_.expires_after(clock_->real_wait(at));
        timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
            if (ec) return;  // re-armed sooner, or the beat is gone
            if (auto beat = weak.lock()) beat->ring();
        });
    }
    void ring() {
        std::vector<std::shared_ptr<async::detail::Observer>> due;
        {
            std::lock_guard lock(mutex_);
            armed_for_.reset();
            const Instant now = clock_->monotonic();
            std::optional<Instant> next;
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (it->first <= now) {
                    due.push_back(std::move(it->second));
                    it = waiting_.erase(it);
                    continue;
                }
                if (!next || it->first < *next) next = it->first;
                ++it;
            }
            if (next) arm(*next);
        }
        for (const auto& observer : due) observer->fire();
    }
    const util::Clock* clock_;
    std::chrono::steady_clock::duration interval_;
    Instant origin_;
    std::mutex mutex_;
    std::vector<std::pair<Instant, std::shared_ptr<async::detail::Observer>>> waiting_;
    asio::any_io_executor strand_;
    asio::steady_timer timer_;
    std::optional<Instant> armed_for_;
};

// The wait for the next poll as a select source: the shared beat, or a folder's own timer when a
// candidate falls due before it. Ready once the clock has reached `at`; a manual clock's changes
// wake it as they wake a Deadline.
class NextPoll {
public:
    using select_result = async::TimedOut;

    NextPoll(const util::Clock& clock, Instant at, std::shared_ptr<Beat> beat)
        : clock_(&clock), at_(at), beat_(std::move(beat)) {}

    std::optional<async::TimedOut> select_poll() const {
        if (clock_->monotonic() >= at_) return async::TimedOut{};
        return std::nullopt;
    }
    void select_observe(const std::shared_ptr<async::detail::Observer>& observer,
                        const asio::any_io_executor& executor) {
        change_ = clock_->on_change([observer] { observer->fire(); });
        if (clock_->monotonic() >= at_) {
            observer->fire();
            return;
        }
        if (beat_) {
            beat_->add(observer, at_);
            return;
        }
        timer_.emplace(executor, clock_->real_wait(at_));
        timer_->async_wait([observer](std::error_code ec) {
            if (!ec) observer->fire();
        });
    }
    void select_unobserve(const async::detail::Observer* observer) {
        change_ = util::ClockSubscription();
        if (beat_) beat_->remove(observer);
        if (timer_) timer_->cancel();
    }

private:
    const util::Clock* clock_;
    Instant at_;
    std::shared_ptr<Beat> beat_;  // empty: the folder's own timer
    util::ClockSubscription change_;
    std::optional<asio::steady_timer> timer_;
};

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
                          std::shared_ptr<RetryRequests> retries, std::shared_ptr<Beat> beat) {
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

        // The timed poll comes with the process's next beat (a poll on the beat waits a whole
        // interval, an early one less). While a candidate settles, the folder polls when the
        // candidate's next step falls due instead: each file is then looked at when its period is
        // over, and the beat, which would come a little before that, would see nothing new. Polls
        // before a whole interval, on the beat, for a candidate or a notification, keep the gap
        // after this one's start.
        const auto gap =
            notification_gap(poll_ended - poll_began, kNotificationGap, kNotificationGapFactor, kMinPollInterval);
        const Instant earliest = poll_began + gap;
        const Instant on_beat = beat->after(poll_began);
        const auto due = earliest_due(candidates, ctx->poll_interval);
        const Instant at = std::max(due ? *due : on_beat, earliest);
        NextPoll next(*ctx->clock, at, at == on_beat ? beat : nullptr);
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

    auto beat = Beat::of(*ctx, executor);
    const asio::any_io_executor on_beat = beat->executor();
    auto loop = async::spawn(on_beat, run(ctx, std::move(event_tx), std::move(poke_rx), stop, EndOfLoop(thread_stop),
                                          retries, std::move(beat)));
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
