#include "proxy_core/watcher/candidate.hpp"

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
    return before == 0 ? Step::Settling : Step::Probe;
}

bool record_open_failure(Candidate& c) {
    ++c.open_failures;
    if (c.open_failures < kMaxOpenFailures) return false;
    c.handled = true;
    return true;
}

}  // namespace proxy_core::watcher
