// The settling state machine of one file in a watched directory, kept apart from the loop so it can
// be driven with a made-up clock.
//
// A file is offered only when its size stayed the same over two settling periods of at least the
// poll interval each, and only then is the exclusive-open probe tried:
//   - first seen: a new candidate, `last_change` = now;
//   - size changed, or another file now bears the name (device and inode differ): settling starts
//     again (`stable_count` 0, `last_change` = now);
//   - size unchanged: the new last-write time is stored (a time change alone does not restart
//     settling); once a poll interval has passed since `last_change`, `last_change` = now and
//     `stable_count` rises (it stops at 255); the probe is due when it was already 1 or more;
//   - handled (offered, or given up after three failed opens): left alone while size, last-write
//     time and identity stay the same; any change makes it a new candidate ("replaced"). A file its
//     owner asked to see again (`retry_at`, after a result that could not be kept) becomes a new
//     candidate once that instant has passed ("retry"), and is then settled and probed as usual.
// A failed probe is retried one settling period later; the third failure gives the file up. A probe
// that finds the file held by another program is no failure: it is retried one period later for as
// long as the file is held, until the held limit has passed since it was first found held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace proxy_core::watcher {

using Instant = std::chrono::steady_clock::time_point;

// Last-write time as the file system reports it, in nanoseconds since 1970.
using WriteTime = std::chrono::nanoseconds;

// Which file a name stands for: a new file renamed into place under the same name, with the same
// size and last-write time, is still another file.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// What one poll learnt about a file; an unreadable file has none of it.
struct FileMeta {
    std::optional<std::uintmax_t> size;
    std::optional<WriteTime> modified;
    std::optional<FileId> id;
};

inline constexpr unsigned kMaxOpenFailures = 3;

struct Candidate {
    std::optional<std::uintmax_t> size;
    std::optional<WriteTime> modified;
    std::optional<FileId> id;
    Instant last_change{};
    bool handled = false;
    std::uint8_t stable_count = 0;
    unsigned open_failures = 0;
    std::optional<Instant> retry_at;  // handled, but to be offered again from then on
    std::optional<Instant> held_since;  // when a probe first found it held by another program

    static Candidate first_seen(const FileMeta& meta, Instant now);
};

enum class Step {
    Settling,  // nothing to do this poll
    Replaced,  // a handled file changed: it was reset to a new candidate
    Retry,     // a handled file's retry instant has passed: it was reset to a new candidate
    Probe,     // settled: try the exclusive open now
};

// Advances the candidate by one poll.
Step advance(Candidate& candidate, const FileMeta& meta, Instant now,
             std::chrono::steady_clock::duration poll_interval);

// When the candidate's next settling step falls due: one poll interval after `last_change`, for a
// file not yet handled; none for a handled one, which only a change or the timed poll brings back.
// A poll at that instant takes the step, so the loop wakes for it instead of waiting for its timer.
std::optional<Instant> next_due(const Candidate& candidate, std::chrono::steady_clock::duration poll_interval);

// The loop's schedule after a poll that began at `began` and ended at `ended`:
// - notification_gap: how long after `began` the next poll may start early (for a notification or a
//   due candidate): `gap_floor`, or `gap_factor` times the poll's duration when that is longer, at
//   most `gap_ceiling`. A writer that sends notifications without end, or many files falling due at
//   different instants, keep the loop polling for a bounded share of the time.
// - next_poll_at: `interval` after `ended` (the timed poll), or sooner at `due` (the earliest
//   next_due of the candidates), but not before `began` + `gap`.
std::chrono::steady_clock::duration notification_gap(std::chrono::steady_clock::duration poll_duration,
                                                     std::chrono::steady_clock::duration gap_floor, int gap_factor,
                                                     std::chrono::steady_clock::duration gap_ceiling);
Instant next_poll_at(Instant began, Instant ended, std::chrono::steady_clock::duration interval,
                     std::chrono::steady_clock::duration gap, std::optional<Instant> due);

// Records a failed probe; true when this was the last allowed attempt (the file is then handled).
bool record_open_failure(Candidate& candidate);
// Records a probe that found the file held; true when `held_limit` has passed since the first such
// probe (the file is then handled, to be set aside).
bool record_held(Candidate& candidate, Instant now, std::chrono::steady_clock::duration held_limit);

}  // namespace proxy_core::watcher
