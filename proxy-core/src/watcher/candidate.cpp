/*
 * Decides, without touching the file system, when a watched file has settled and when the next
 * poll is due. Each poll feeds fresh metadata to `advance`; on `Step::Probe` the caller tries to
 * open the file and records a refusal here. Once `handled` is set, a candidate rests until its
 * metadata changes or its `retry_at` passes.
 */
#include "proxy_core/watcher/candidate.hpp"

#include <algorithm>

namespace proxy_core::watcher {

Candidate Candidate::first_seen(const FileMeta& meta, Instant now) {
    Candidate c;
    c.size = meta.size;
    c.modified = meta.modified;
    c.id = meta.id;
    c.last_change = now;
    return c;
}

Step advance(Candidate& c, const FileMeta& meta, Instant now, std::chrono::steady_clock::duration poll_interval) {
    if (c.handled) {
        if (meta.size == c.size && meta.modified == c.modified && meta.id == c.id) {
            if (!c.retry_at || now < *c.retry_at) return Step::Settling;
            c = Candidate::first_seen(meta, now);
            return Step::Retry;
        }
        c = Candidate::first_seen(meta, now);
        return Step::Replaced;
    }
    // A new write time alone does not restart settling; `open_failures` and `held_since` survive a
    // restart.
    if (meta.size != c.size || meta.id != c.id) {
        c.size = meta.size;
        c.modified = meta.modified;
        c.id = meta.id;
        c.stable_count = 0;
        c.last_change = now;
        return Step::Settling;
    }
    c.modified = meta.modified;
    if (now - c.last_change < poll_interval) return Step::Settling;
    c.last_change = now;
    const auto before = c.stable_count;
    if (c.stable_count < 255) ++c.stable_count;
    // With a 2 s period and polls on time, a file unchanged since 0 s settles at 2 s and is probed
    // at 4 s, then once per period.
    return before == 0 ? Step::Settling : Step::Probe;
}

std::optional<Instant> next_due(const Candidate& c, std::chrono::steady_clock::duration poll_interval) {
    // `retry_at` is not considered: a retry waits for whichever poll comes next.
    if (c.handled) return std::nullopt;
    return c.last_change + poll_interval;
}

std::chrono::steady_clock::duration notification_gap(std::chrono::steady_clock::duration poll_duration,
                                                     std::chrono::steady_clock::duration gap_floor, int gap_factor,
                                                     std::chrono::steady_clock::duration gap_ceiling) {
    const auto scaled = poll_duration * gap_factor;
    if (scaled < gap_floor) return gap_floor;
    if (scaled > gap_ceiling) return gap_ceiling;
    return scaled;
}

Instant next_poll_at(Instant began, Instant ended, std::chrono::steady_clock::duration interval,
                     std::chrono::steady_clock::duration gap, std::optional<Instant> due) {
    const Instant timed = ended + interval;
    if (!due || *due >= timed) return timed;
    const Instant earliest = began + gap;
    // With began 0, ended 1, interval 10 and gap 3: due 2 gives 3, due 5 gives 5, due 12 gives 11.
    return *due < earliest ? std::min(earliest, timed) : *due;
}

bool record_open_failure(Candidate& c) {
    ++c.open_failures;
    if (c.open_failures < kMaxOpenFailures) return false;
    c.handled = true;
    return true;
}

bool record_held(Candidate& c, Instant now, std::chrono::steady_clock::duration held_limit) {
    // Counted from the first refusal, not the latest.
    if (!c.held_since) c.held_since = now;
    if (now - *c.held_since < held_limit) return false;
    c.handled = true;
    return true;
}

}  // namespace proxy_core::watcher
