// The queue's own operations against bare sqlite3 statements doing the same work on an identical
// file (same schema, WAL, busy time-out, no per-connection mutex; bare statements prepared once).
// Prints the time per operation of both and the ratio queue / bare.
//
// Then the hourly retention tick (the engine's three clean-ups, one after another, as its tick calls
// them) on queues of 1,000 to 1,000,000 jobs (spread over 60 days; finished jobs kept 24 hours and
// results 30 days): with nothing due yet on the full queue (a tick the day before the first job),
// with most of the queue due, and once right after, with nothing due again.
// While each tick runs, two writers store a job with its status report again and again, one through
// the tick's own Queue (as the engine's other tasks do) and one through a Queue of its own (as a
// command does); the longest of their single writes is how long the tick held writes up.
//
//   queue_bench [directory] [all|ops|retention] [largest=1000000]
//                             (default: /dev/shm when present, where fsync costs nothing and the
//                              ratio shows the queue's own overhead; pass a disk directory to see
//                              the cost as shipped, where each commit waits for the disk)
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proxy_core/queue/queue.hpp"

namespace {

using namespace proxy_core::queue;
using proxy_core::records::JobStatus;
using proxy_core::util::Uuid;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Five runs per side. The odd count gives median() a true middle value: index 5 / 2 = 2 of the
// sorted runs.
constexpr int kReps = 5;
constexpr int kWrites = 2000;
// Rows in the counters file, and also the number of jobs in the file that the 100,000-job
// retention tick is copied from. The printed labels spell the number out, so they have to change
// with it.
constexpr int kCounterRows = 100'000;
constexpr int kCounterCalls = 10;

// std::exit does not unwind the callers, so objects in main are not destroyed and the clean-up at
// its end is not reached: after a failure the run's folder stays on the disk.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "queue_bench: %s\n", what.c_str());
    std::exit(1);
}

// Unwraps the result of a queue call. An error ends the whole bench, so a failed operation can't
// enter the figures as a fast one.
template <typename T>
T must(std::expected<T, QueueError> r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().display()));
    // r is a by-value parameter and would not be moved out of by itself through the dereference;
    // the explicit move lets move-only results pass through.
    return std::move(*r);
}
// Being no template, this overload is preferred for operations that answer nothing; the template
// above dereferences the result into a value, which a void result does not have.
void must(std::expected<void, QueueError> r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().display()));
}

// A bare connection with the queue's settings.
struct Bare {
    // Owned by this object from the constructor to the destructor. Statements made by prepare()
    // belong to the caller, who finalizes them.
    sqlite3* db = nullptr;
    explicit Bare(const fs::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) {
        // SQLite normally hands back a handle even when opening fails, which is why the message
        // can be read from db here.
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        // A statement that meets another connection's lock waits up to 5,000 ms before it gives up
        // with a busy error.
        sqlite3_busy_timeout(db, 5000);
        // As the queue's connections: the journals of the count triggers' statements in memory.
        exec("PRAGMA temp_store = MEMORY");
    }
    // The _v2 close tolerates statements that are still open: the connection then goes away when
    // the last of them is finalized.
    ~Bare() { sqlite3_close_v2(db); }
    sqlite3_stmt* prepare(const char* sql) const {
        sqlite3_stmt* st = nullptr;
        // PERSISTENT tells SQLite that the statement will be kept and run many times, so it does
        // not take its memory from the small per-connection pool meant for short-lived objects.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(db));
        return st;
    }
    void exec(const char* sql) const {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    }
    // For statements that return no rows; a row counts as a failure too. The reset is needed
    // before parameters can be bound again. It keeps the old bindings, so a caller has to rebind
    // each parameter whose value changes.
    void step_done(sqlite3_stmt* st) const {
        if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(st);
    }
};

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so callers may pass temporaries
    // such as id.to_string(). The literals bound elsewhere use SQLITE_STATIC because they outlive
    // the statement.
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Takes a copy, so sorting leaves the caller's list in its order. The list must not be empty; with
// an even count this is the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both times are microseconds per operation, where the caller decides what one operation is: a
// single write, a pair of writes or a whole tick.
struct Figure {
    std::string name;
    double queue_us = 0;
    double bare_us = 0;
};

// Runs both sides kReps times, alternating, each run after an untimed preparation of its side (a fresh
// copy of a file), and keeps the median time per operation.
Figure compare_prepared(std::string name, int ops_per_run, const std::function<void()>& prepare_queue,
                        const std::function<void()>& queue_side, const std::function<void()>& prepare_bare,
                        const std::function<void()>& bare_side) {
    std::vector<double> q, b;
    for (int rep = 0; rep < kReps; ++rep) {
        for (int side = 0; side < 2; ++side) {
            // The side that goes first changes with each repetition, so warm caches or a drifting
            // machine do not favour one side throughout. With five repetitions the order is
            // queue-bare, bare-queue, queue-bare, bare-queue, queue-bare.
            bool queue_first = rep % 2 == 0;
            bool run_queue = (side == 0) == queue_first;
            (run_queue ? prepare_queue : prepare_bare)();
            // The clock starts after the preparation, so copying files and opening connections
            // there stays out of the figure.
            auto t0 = Clock::now();
            (run_queue ? queue_side : bare_side)();
            double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / ops_per_run;
            (run_queue ? q : b).push_back(us);
        }
    }
    return {std::move(name), median(q), median(b)};
}

// The same with nothing to prepare.
Figure compare(std::string name, int ops_per_run, const std::function<void()>& queue_side,
               const std::function<void()>& bare_side) {
    const std::function<void()> nothing = [] {};
    return compare_prepared(std::move(name), ops_per_run, nothing, queue_side, nothing, bare_side);
}

// The queue's schema made on a new file by the queue itself, for a side that then works on the file
// bare; the path.
const fs::path& with_schema(const fs::path& path, const char* what) {
    // The handle lives until the return, so the queue's connection is closed before the caller
    // opens the file. The path comes back by reference and has to outlive its use by the caller.
    auto created = must(Queue::open(path), what);
    return path;
}

}  // namespace

// A queue of `jobs` jobs for the retention tick, filled with bare statements in one transaction
// (through the queue's own operations a million jobs would take far too long): they arrived evenly
// over the last 60 days; 2 % failed, the others were uploaded with their result a minute later.
void fill_for_retention(const fs::path& path, int jobs, std::int64_t now) {
    // One connection and one transaction for the whole filling. Both statements are finalized
    // after the COMMIT and the connection closes on return, so the caller finds the rows in place
    // and no lock held.
    Bare fill(with_schema(path, "open retention file"));
    fill.exec("BEGIN");
    sqlite3_stmt* j = fill.prepare(
        "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, tenant_id) "
        "VALUES (?1, 'dev-1', ?2, ?3, ?4, ?5, ?6)");
    sqlite3_stmt* r = fill.prepare(
        "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, tenant_id, "
        "match_state, created_at) VALUES (?1, ?2, 'dev-1', ?3, '[]', ?4, ?5, 'assigned', ?6)");
    const std::string payload =
        R"({"type":"exam_order","device_id":"dev-1","untersuchungsart":"blutbild","patient":{"nummer":"4711","name":"Muster","vorname":"Max","geburtsdatum":"01.01.1970","geschlecht":"M"}})";
    const std::string values = R"([{"name":"HB","wert":"13.5","einheit":"g/dl","referenzbereich":"12-16"}])";
    // 60 days are 5,184,000 seconds.
    constexpr std::int64_t kSpan = 60 * 86'400;
    for (int i = 0; i < jobs; ++i) {
        const std::string job = Uuid::new_v4().to_string();
        const std::string tenant = fmt::format("tenant-{}", i % 5);
        // Spreads the arrivals evenly and in rising order. With 1,000 jobs they lie 5,184 s apart:
        // job 0 at now - 5,184,000 and job 999 at now - 5,184, so none arrives at or after now.
        const std::int64_t at = now - kSpan + static_cast<std::int64_t>(i) * kSpan / jobs;
        // One job in 50: numbers 7, 57, 107 and so on. As 50 is a multiple of the five tenants,
        // all of them fall to tenant-2.
        const bool failed = i % 50 == 7;
        bind_text(j, 1, job);
        bind_text(j, 2, payload);
        sqlite3_bind_text(j, 3, failed ? "failed" : "uploaded", -1, SQLITE_STATIC);
        sqlite3_bind_int64(j, 4, at);
        sqlite3_bind_int64(j, 5, at + 60);
        bind_text(j, 6, tenant);
        fill.step_done(j);
        // A failed job gets no result row, so the results table holds 98 rows for every 100 jobs
        // when the count is a multiple of 50.
        if (failed) continue;
        bind_text(r, 1, Uuid::new_v4().to_string());
        bind_text(r, 2, job);
        bind_text(r, 3, values);
        // The upload time equals the job's updated_at, and the result is created halfway, 30 s
        // after the arrival. Job and result therefore age together, and just the differing
        // retention times separate them.
        sqlite3_bind_int64(r, 4, at + 60);
        bind_text(r, 5, tenant);
        sqlite3_bind_int64(r, 6, at + 30);
        fill.step_done(r);
    }
    fill.exec("COMMIT");
    sqlite3_finalize(j);
    sqlite3_finalize(r);
}

// One line of the retention table, gathered over three ticks on the same file: idle_full_ms, then
// due_ms, then idle_ms.
struct TickFigure {
    int jobs = 0;
    double due_ms = 0;
    double idle_ms = 0;
    double idle_full_ms = 0;
    // Adds up over the ticks and counts deleted jobs, blanked payloads and deleted results alike,
    // so one job can count twice: once for itself and once for its result.
    std::uint64_t removed = 0;
    // The longest single writes over all three ticks, the idle ones included, and over the short
    // lead-in before each tick.
    double longest_same_handle_ms = 0;
    double longest_other_connection_ms = 0;
    // Counts attempts; those that failed are in here and in failed_writes as well.
    std::uint64_t writes = 0;
    std::uint64_t failed_writes = 0;
    double steps_ms[3] = {0, 0, 0};  // of the tick with work due: jobs, payloads, results
};

// Runs `tick` while two writers store jobs: one through `shared` (the tick's own handle), one through
// a Queue of its own on the same file. Answers the tick's time and the longest single write of each.
double timed_tick_with_writers(Queue& shared, const fs::path& path, const std::function<void()>& tick,
                               TickFigure& figure) {
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    // Each writer touches just its own index of these arrays, and they are read after both joins,
    // so they need no lock. The two flags are shared between threads and are atomic for that
    // reason.
    double longest[2] = {0, 0};
    std::uint64_t writes[2] = {0, 0};
    std::uint64_t failed[2] = {0, 0};
    auto writer = [&](int which) {
        std::optional<Queue> own;
        // The second writer opens its handle inside its own thread and before the loop, so the
        // opening does not count as a slow write.
        if (which == 1) own.emplace(must(Queue::open(path), "open writer"));
        Queue& q = which == 0 ? shared : *own;
        started = true;
        while (!done.load()) {
            const auto t0 = Clock::now();
            Uuid id = Uuid::new_v4();
            // A write that waited out the busy time-out fails; it counts with the time it waited.
            if (!q.insert_job(id, "dev-1", "{}", 1, "tenant-w")) ++failed[which];
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            longest[which] = std::max(longest[which], ms);
            ++writes[which];
            // The pause lies outside the timed stretch. It leaves the lock free between writes, so
            // the tick competes with a steady trickle and not with a closed loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // The threads get copies of the closure, but its captures refer to this function's locals.
    // Both joins therefore have to come before the return.
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    while (!started.load()) std::this_thread::yield();
    // The flag shows that a writer has reached its loop; the pause then lets writes flow before
    // the tick's clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = Clock::now();
    tick();
    // Taken before the writers are told to stop, so the joins are not part of the tick's time. A
    // write still waiting at that moment runs to its end and counts with its full length.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    done = true;
    a.join();
    b.join();
    // The caller passes the same figure for each of its ticks, so the longest times are kept as a
    // maximum and the counts as sums.
    figure.longest_same_handle_ms = std::max(figure.longest_same_handle_ms, longest[0]);
    figure.longest_other_connection_ms = std::max(figure.longest_other_connection_ms, longest[1]);
    figure.writes += writes[0] + writes[1];
    figure.failed_writes += failed[0] + failed[1];
    return ms;
}

void retention_ticks(const fs::path& dir, int largest) {
    // A fixed time handed to every clean-up instead of the system clock, so that the rows that are
    // due depend on the filling alone.
    constexpr std::int64_t kNow = 1'800'000'000;
    const fs::path archive = dir / "archiv";
    const fs::path spool = dir / "spool";
    fs::create_directories(spool);
    // Request files are not written here (an exam order has none until it is sent): the figure is the
    // queue's own work.
    const RequestArchiver nothing_to_archive = [](std::string_view, const fs::path&, std::int64_t) -> ArchiveOutcome {
        // A successful outcome holding false, not an error. The bench gives an error in its place
        // where an archive call is meant to fail.
        return false;
    };
    std::vector<TickFigure> figures;
    // Sizes grow tenfold up to and including the largest: 1,000,000 gives four of them, 5,000
    // gives just 1,000, and anything below 1,000 leaves the tables empty.
    for (int jobs = 1'000; jobs <= largest; jobs *= 10) {
        const fs::path path = dir / fmt::format("retention-{}.sqlite", jobs);
        fill_for_retention(path, jobs, kNow);
        auto queue = must(Queue::open(path), "open retention file");
        TickFigure f;
        f.jobs = jobs;
        // The tick captures this by reference, so assigning it between the runs moves the tick's
        // idea of the present.
        std::int64_t now = kNow;
        const auto tick = [&] {
            const auto t0 = Clock::now();
            auto purged = must(queue.purge_finished_jobs(std::chrono::hours(24), now, archive, nothing_to_archive),
                               "purge_finished_jobs");
            const auto t1 = Clock::now();
            auto scrubbed = must(queue.scrub_job_payloads(std::chrono::hours(24), now), "scrub_job_payloads");
            const auto t2 = Clock::now();
            auto results = must(queue.purge_uploaded_results(std::chrono::seconds(30 * 86'400), now, spool),
                                "purge_uploaded_results");
            const auto t3 = Clock::now();
            // Nothing was removed before the first and the second tick, so both write the steps
            // and the second overwrites the first. By the third, removed is above zero whenever
            // the second found work, and the steps of the tick with work due stay.
            if (f.removed == 0) {
                f.steps_ms[0] = std::chrono::duration<double, std::milli>(t1 - t0).count();
                f.steps_ms[1] = std::chrono::duration<double, std::milli>(t2 - t1).count();
                f.steps_ms[2] = std::chrono::duration<double, std::milli>(t3 - t2).count();
            }
            f.removed += purged.deleted + scrubbed + results;
        };
        // Nothing due yet, the queue full: a tick on the day before the first job arrived.
        now = kNow - 61 * 86'400;
        f.idle_full_ms = timed_tick_with_writers(queue, path, tick, f);
        // Guards the meaning of the idle figure: at 61 days before kNow even the oldest job, 60
        // days before it, still lies in the future, so a removed row would mean that the filling
        // or the clean-up rules have changed.
        if (f.removed != 0) die("the tick before the first job found work");
        now = kNow;
        f.due_ms = timed_tick_with_writers(queue, path, tick, f);
        // The total is cumulative, so the idle tick that follows is checked against this mark and
        // not against zero.
        const std::uint64_t removed = f.removed;
        f.idle_ms = timed_tick_with_writers(queue, path, tick, f);
        if (f.removed != removed) die("the second tick found work");
        figures.push_back(f);
        std::error_code ec;
        // SQLite's write-ahead log and shared-memory index lie beside the database under these
        // suffixes. Removing all three per size keeps the files from piling up, which counts when
        // the folder is in memory; the error code lets a missing one pass.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(path.string() + suffix), ec);
    }
    std::printf("\nretention tick (purge finished jobs, blank failed payloads, purge uploaded results)\n");
    std::printf("%10s %12s %10s %14s %14s %16s %18s %8s %8s\n", "jobs", "rows done", "due ms", "none due, full",
                "none due after", "longest write ms", "(own connection)", "writes", "gave up");
    // Printed after all sizes have run, so the rows of the table stand together.
    for (const auto& f : figures) {
        std::printf("%10d %12llu %10.1f %14.3f %14.3f %16.1f %18.1f %8llu %8llu\n", f.jobs,
                    static_cast<unsigned long long>(f.removed), f.due_ms, f.idle_full_ms, f.idle_ms,
                    f.longest_same_handle_ms, f.longest_other_connection_ms, static_cast<unsigned long long>(f.writes),
                    static_cast<unsigned long long>(f.failed_writes));
    }
    std::printf("%10s %12s %12s %12s   (the tick with work due, by step, ms)\n", "jobs", "jobs", "payloads", "results");
    for (const auto& f : figures) {
        std::printf("%10d %12.1f %12.1f %12.1f\n", f.jobs, f.steps_ms[0], f.steps_ms[1], f.steps_ms[2]);
    }
    // Printed for the reader to compare with; these targets do not affect the exit code.
    std::printf("targets: due time linear in the queue; writes never held up for more than 100 ms\n");
}

int main(int argc, char** argv) {
    fs::path base =
        argc > 1 ? fs::path(argv[1]) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    const std::string what = argc > 2 ? argv[2] : "all";
    // Read with atoi, so text that is not a number becomes 0 and the retention table gets no rows.
    const int largest = argc > 3 ? std::atoi(argv[3]) : 1'000'000;
    // The process number in the name keeps two benches running at the same time out of each
    // other's files.
    fs::path dir = base / fmt::format("queue-bench-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path qpath = dir / "queue.sqlite";
    const fs::path bpath = dir / "bare.sqlite";
    const fs::path cpath = dir / "counters.sqlite";
    const fs::path spool = dir / "spool";
    fs::create_directories(spool);

    // This mode leaves before the comparison files are opened. Any other word runs the
    // comparisons, and "all" adds the retention ticks after their table.
    if (what == "retention") {
        retention_ticks(dir, largest);
        std::error_code ec;
        fs::remove_all(dir, ec);
        return 0;
    }
    auto queue = must(Queue::open(qpath), "open");
    // The queue itself makes the schema of the bare file too, so indexes and triggers cost both
    // sides the same and the ratio shows the work around the statements.
    Bare bare(with_schema(bpath, "open bare file"));

    std::vector<Figure> figures;

    // ---- store a job with its status report
    {
        // Parameter ?5 stands for both created_at and updated_at, so one binding fills two
        // columns.
        sqlite3_stmt* ins = bare.prepare(
            "INSERT OR IGNORE INTO jobs (uuid, device_id, payload_json, status, error, created_at, updated_at, "
            "tenant_id) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?5, ?6)");
        sqlite3_stmt* enq = bare.prepare(
            "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES (?1, ?2, ?3, ?4)");
        const std::string payload =
            R"({"type":"exam_order","device_id":"dev-1","untersuchungsart":"blutbild","patient":{"nummer":"4711","name":"Muster","vorname":"Max","geburtsdatum":"01.01.1970","geschlecht":"M"}})";
        // One operation here is the pair of writes, a job and its report, each committed by itself
        // on the bare side. The rows stay, so both files grow by the same 2,000 jobs with each
        // repetition.
        figures.push_back(compare(
            "store a job with its status report", kWrites,
            [&] {
                for (int i = 0; i < kWrites; ++i) {
                    Uuid id = Uuid::new_v4();
                    must(queue.insert_job(id, "dev-1", payload, i, "tenant-a"), "insert_job");
                    must(queue.enqueue_status(id, JobStatus::Received, i, "tenant-a"), "enqueue_status");
                }
            },
            [&] {
                for (int i = 0; i < kWrites; ++i) {
                    std::string id = Uuid::new_v4().to_string();
                    bind_text(ins, 1, id);
                    sqlite3_bind_text(ins, 2, "dev-1", -1, SQLITE_STATIC);
                    bind_text(ins, 3, payload);
                    sqlite3_bind_text(ins, 4, "received", -1, SQLITE_STATIC);
                    sqlite3_bind_int64(ins, 5, i);
                    sqlite3_bind_text(ins, 6, "tenant-a", -1, SQLITE_STATIC);
                    bare.step_done(ins);
                    (void)(sqlite3_changes64(bare.db) == 0);
                    bind_text(enq, 1, id);
                    sqlite3_bind_text(enq, 2, "received", -1, SQLITE_STATIC);
                    sqlite3_bind_int64(enq, 3, i);
                    sqlite3_bind_text(enq, 4, "tenant-a", -1, SQLITE_STATIC);
                    bare.step_done(enq);
                    (void)sqlite3_last_insert_rowid(bare.db);
                }
            }));
        sqlite3_finalize(ins);
        sqlite3_finalize(enq);
    }

    // ---- update a status
    {
        std::vector<Uuid> ids;
        // These jobs are stored once, outside the timing, under the same ids in both files, so
        // each side's updates find as many rows in an equally filled table.
        for (int i = 0; i < kWrites; ++i) {
            Uuid id = Uuid::new_v4();
            ids.push_back(id);
            must(queue.insert_job(id, "dev-1", "{}", i, "tenant-a"), "insert_job");
        }
        // A second connection on the bare file, used for the filling alone. Its transaction is
        // committed before the first timed run, so it holds no lock against the updates.
        Bare fill(bpath);
        sqlite3_stmt* ins = fill.prepare(
            "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, tenant_id) "
            "VALUES (?1, 'dev-1', '{}', 'received', 1, 1, 'tenant-a')");
        fill.exec("BEGIN");
        for (const auto& id : ids) {
            bind_text(ins, 1, id.to_string());
            fill.step_done(ins);
        }
        fill.exec("COMMIT");
        sqlite3_finalize(ins);
        sqlite3_stmt* upd = bare.prepare("UPDATE jobs SET status = ?1, error = ?2, updated_at = ?3 WHERE uuid = ?4");
        // Both sides count up the same variable, so each of the ten runs writes an updated_at that
        // no earlier run has used.
        int round = 0;
        figures.push_back(compare(
            "update a job status", kWrites,
            [&] {
                ++round;
                for (const auto& id : ids) {
                    must(queue.update_job_status(id, JobStatus::SentToDevice, std::nullopt, round),
                         "update_job_status");
                }
            },
            [&] {
                ++round;
                for (const auto& id : ids) {
                    sqlite3_bind_text(upd, 1, "sent_to_device", -1, SQLITE_STATIC);
                    sqlite3_bind_null(upd, 2);
                    sqlite3_bind_int64(upd, 3, round);
                    bind_text(upd, 4, id.to_string());
                    bare.step_done(upd);
                    // An UPDATE that matches no row succeeds in SQLite, so without this check a
                    // wrong id would be timed as a cheap update.
                    if (sqlite3_changes64(bare.db) == 0) die("bare update changed nothing");
                }
            }));
        sqlite3_finalize(upd);
    }

    // ---- insert results, mark them uploaded, purge them (with the spool folder check)
    {
        sqlite3_stmt* ins = bare.prepare(
            "INSERT OR IGNORE INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, "
            "patient_match_json, notes_json, tenant_id, match_state, patient_ref, patient_svnr, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        sqlite3_stmt* up = bare.prepare("UPDATE results SET uploaded_at = ?1 WHERE uuid = ?2");
        sqlite3_stmt* sel = bare.prepare(
            "SELECT uuid, skipped_files_json FROM results WHERE uploaded_at IS NOT NULL AND uploaded_at < ?1");
        sqlite3_stmt* del = bare.prepare("DELETE FROM results WHERE uuid = ?1");
        const std::string values = R"([{"name":"HB","wert":"13.5","einheit":"g/dl","referenzbereich":"12-16"}])";
        const std::string attachments = R"(["/spool/x/bild.jpg"])";
        // One operation is the life of one result: its insert, its upload mark and a 2,000th of
        // the purge that clears the whole batch at the end of the run.
        figures.push_back(compare(
            "insert, mark uploaded and purge a result", kWrites,
            [&] {
                for (int i = 0; i < kWrites; ++i) {
                    Uuid id = Uuid::new_v4();
                    must(queue.insert_result(NewResult{.uuid = id,
                                                       .tenant_id = "tenant-a",
                                                       .job_uuid = std::nullopt,
                                                       .device_id = "dev-1",
                                                       .values_json = values,
                                                       .attachments_json = attachments,
                                                       .patient_ref = "4711",
                                                       .created_at = i}),
                         "insert_result");
                    must(queue.mark_uploaded(id, 10), "mark_uploaded");
                }
                // Zero seconds of retention at time 100 puts the limit at 100, and the results
                // were marked uploaded at 10, so the batch just written is due. The bare side
                // binds the same 100 directly.
                must(queue.purge_uploaded_results(std::chrono::seconds(0), 100, spool), "purge");
            },
            [&] {
                for (int i = 0; i < kWrites; ++i) {
                    std::string id = Uuid::new_v4().to_string();
                    bind_text(ins, 1, id);
                    sqlite3_bind_null(ins, 2);
                    sqlite3_bind_text(ins, 3, "dev-1", -1, SQLITE_STATIC);
                    bind_text(ins, 4, values);
                    bind_text(ins, 5, attachments);
                    sqlite3_bind_null(ins, 6);
                    sqlite3_bind_null(ins, 7);
                    sqlite3_bind_text(ins, 8, "tenant-a", -1, SQLITE_STATIC);
                    sqlite3_bind_text(ins, 9, "pending", -1, SQLITE_STATIC);
                    sqlite3_bind_text(ins, 10, "4711", -1, SQLITE_STATIC);
                    sqlite3_bind_null(ins, 11);
                    sqlite3_bind_int64(ins, 12, i);
                    bare.step_done(ins);
                    sqlite3_bind_int64(up, 1, 10);
                    bind_text(up, 2, id);
                    bare.step_done(up);
                }
                // IMMEDIATE takes the write lock before the selection. No other connection can
                // then change the rows between reading and deleting them, and the transaction need
                // not turn from reader to writer halfway.
                bare.exec("BEGIN IMMEDIATE");
                std::vector<std::string> ids;
                sqlite3_bind_int64(sel, 1, 100);
                while (sqlite3_step(sel) == SQLITE_ROW) {
                    // Results with an entry for skipped files are passed over and stay in the
                    // table.
                    if (sqlite3_column_type(sel, 1) == SQLITE_NULL) {
                        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)));
                    }
                }
                // Ends the read before the first delete, so no row is removed under a running
                // selection; it also makes the statement ready for the next run.
                sqlite3_reset(sel);
                for (const auto& id : ids) {
                    bind_text(del, 1, id);
                    bare.step_done(del);
                }
                bare.exec("COMMIT");
                std::error_code ec;
                // One look at the file system per purged result, after the commit and so without
                // holding the write lock. The error code overload keeps a missing folder from
                // throwing.
                for (const auto& id : ids) (void)fs::symlink_status(spool / id, ec);
            }));
        sqlite3_finalize(ins);
        sqlite3_finalize(up);
        sqlite3_finalize(sel);
        sqlite3_finalize(del);
    }

    // ---- counters on 100,000 rows (one read-only connection per call on both sides)
    {
        Bare fill(with_schema(cpath, "open counters file"));
        fill.exec("BEGIN");
        sqlite3_stmt* j = fill.prepare(
            "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, tenant_id) "
            "VALUES (?1, 'dev', '{}', ?2, ?3, ?3, ?4)");
        sqlite3_stmt* r = fill.prepare(
            "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, tenant_id, "
            "created_at) VALUES (?1, ?2, 'dev', '[]', '[]', ?3, ?4, ?5)");
        sqlite3_stmt* s = fill.prepare(
            "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES (?1, 'received', ?2, ?3)");
        // Eight statuses in turn, so 12,500 jobs each. The first three are the ones the open job
        // count below treats as unfinished.
        const char* statuses[] = {"received", "sent_to_device", "awaiting_result", "result_processed",
                                  "uploaded", "failed",         "timeout",         "cancelled"};
        for (int i = 0; i < kCounterRows; ++i) {
            std::string job = Uuid::new_v4().to_string();
            std::string tenant = fmt::format("tenant-{}", i % 5);
            bind_text(j, 1, job);
            sqlite3_bind_text(j, 2, statuses[i % 8], -1, SQLITE_STATIC);
            sqlite3_bind_int64(j, 3, i);
            bind_text(j, 4, tenant);
            fill.step_done(j);
            bind_text(r, 1, Uuid::new_v4().to_string());
            bind_text(r, 2, job);
            // Every third result waits for its upload, 33,334 in all, whatever the status of its
            // job. Some finished jobs therefore still have a pending result, which the queries
            // below have to notice.
            if (i % 3 == 0) {
                sqlite3_bind_null(r, 3);
            } else {
                sqlite3_bind_int64(r, 3, i);
            }
            bind_text(r, 4, tenant);
            sqlite3_bind_int64(r, 5, i);
            fill.step_done(r);
            // Every tenth job also has a status report waiting, 10,000 in all.
            if (i % 10 == 0) {
                bind_text(s, 1, job);
                sqlite3_bind_int64(s, 2, i);
                bind_text(s, 3, tenant);
                fill.step_done(s);
            }
        }
        fill.exec("COMMIT");
        sqlite3_finalize(j);
        sqlite3_finalize(r);
        sqlite3_finalize(s);

        figures.push_back(compare(
            "counters on 100,000 jobs and results", kCounterCalls,
            [&] {
                for (int i = 0; i < kCounterCalls; ++i) (void)must(Queue::counters(cpath), "counters");
            },
            [&] {
                for (int i = 0; i < kCounterCalls; ++i) {
                    // Opened inside the loop, so each bare call pays for opening the file, reading
                    // the schema and preparing its statements as well as for the counting.
                    Bare ro(cpath, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
                    std::map<std::string, std::uint64_t> by_status, by_binding;
                    for (auto [sql, out] :
                         {std::pair{"SELECT status, COUNT(*) FROM jobs GROUP BY status", &by_status},
                          std::pair{"SELECT COALESCE(tenant_id, ''), COUNT(*) FROM jobs GROUP BY 1", &by_binding}}) {
                        sqlite3_stmt* st = ro.prepare(sql);
                        // COALESCE turns a missing tenant into an empty text, so the second
                        // query's key is never a null pointer here.
                        while (sqlite3_step(st) == SQLITE_ROW) {
                            (*out)[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
                                static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
                        }
                        sqlite3_finalize(st);
                    }
                    for (const char* sql : {"SELECT COUNT(*) FROM results WHERE uploaded_at IS NULL",
                                            "SELECT COUNT(*) FROM job_status_queue",
                                            "SELECT MIN(created_at), MAX(created_at) FROM jobs"}) {
                        sqlite3_stmt* st = ro.prepare(sql);
                        // An aggregate without GROUP BY answers exactly one row even on an empty
                        // table, so no row means that the query failed.
                        if (sqlite3_step(st) != SQLITE_ROW) die("no row");
                        (void)sqlite3_column_int64(st, 0);
                        sqlite3_finalize(st);
                    }
                }
            }));
        figures.push_back(compare(
            "open job count on 100,000 jobs and results", kCounterCalls,
            [&] {
                for (int i = 0; i < kCounterCalls; ++i) (void)must(Queue::open_job_count(cpath), "open_job_count");
            },
            [&] {
                for (int i = 0; i < kCounterCalls; ++i) {
                    Bare ro(cpath, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
                    // A job is open by its status or through a pending result. In each 24 rows,
                    // nine are open by status (i % 8 is 0, 1 or 2), and of the eight with i % 3 ==
                    // 0 five more have a finished status: 14 of 24 count as open.
                    sqlite3_stmt* st = ro.prepare(
                        "SELECT COUNT(*) FROM jobs WHERE status NOT IN (?1, ?2, ?3, ?4, ?5) OR uuid IN (SELECT "
                        "job_uuid FROM results WHERE uploaded_at IS NULL AND job_uuid IS NOT NULL)");
                    int k = 1;
                    for (const char* t : {"uploaded", "failed", "timeout", "cancelled", "result_processed"}) {
                        sqlite3_bind_text(st, k++, t, -1, SQLITE_STATIC);
                    }
                    if (sqlite3_step(st) != SQLITE_ROW) die("no row");
                    (void)sqlite3_column_int64(st, 0);
                    sqlite3_finalize(st);
                }
            }));
        // The deleting operations' selection on the same rows: every archive call fails, so the
        // candidates are read and visited but nothing is deleted and each run sees the same rows.
        const auto refuse = [](std::string_view, const fs::path&, std::int64_t) -> ArchiveOutcome {
            // An error, in contrast to the successful false of the retention tick's archiver.
            return std::unexpected(std::string("voll"));
        };
        auto cqueue = must(Queue::open(cpath), "open counters file for clearing");
        Bare cbare(cpath);
        // One operation is the whole clearing pass over the file, so this figure is far larger
        // than those per row.
        figures.push_back(compare(
            "clear finished jobs on 100,000 (none deleted)", 1,
            [&] {
                (void)must(cqueue.clear_finished_jobs(std::nullopt, dir / "archiv", refuse), "clear_finished_jobs");
            },
            [&] {
                cbare.exec("BEGIN IMMEDIATE");
                // The inner IS NOT NULL matters: with a NULL in its list, NOT IN is never true and
                // nothing would be selected. Job 4 is chosen; job 12 has a finished status too but
                // a pending result (12 % 3 == 0), and job 20 is held back by its status report (20
                // % 10 == 0).
                sqlite3_stmt* st = cbare.prepare(
                    "SELECT uuid, payload_json, created_at FROM jobs WHERE status IN (?1, ?2, ?3, ?4, ?5) AND uuid NOT IN "
                    "(SELECT job_uuid FROM results WHERE uploaded_at IS NULL AND job_uuid IS NOT NULL) AND NOT EXISTS "
                    "(SELECT 1 FROM job_status_queue WHERE job_status_queue.job_id = jobs.uuid) AND (?6 IS NULL OR "
                    "tenant_id = ?6)");
                int k = 1;
                for (const char* t : {"uploaded", "failed", "timeout", "cancelled", "result_processed"}) {
                    sqlite3_bind_text(st, k++, t, -1, SQLITE_STATIC);
                }
                // A null tenant switches the last condition off, so the jobs of all tenants are
                // looked at, matching the std::nullopt of the queue's side.
                sqlite3_bind_null(st, 6);
                std::uint64_t failed = 0;
                while (sqlite3_step(st) == SQLITE_ROW) {
                    std::string uuid(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
                    std::string payload(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
                    if (!refuse(payload, dir / "archiv", sqlite3_column_int64(st, 2))) ++failed;
                }
                sqlite3_finalize(st);
                cbare.exec("COMMIT");
                // Every archive call fails, so this counts the candidates. Zero would mean that
                // the filling no longer yields any and that the figure measures an empty
                // selection.
                if (failed == 0) die("nothing selected");
            }));
    }

    // ---- the retention tick on 100,000 jobs against its bare statements: once with nothing due
    // (the day before the first job), once with most of the queue due (each run on a fresh copy)
    {
        constexpr std::int64_t kNow = 1'800'000'000;
        const fs::path filled = dir / "tick-filled.sqlite";
        const fs::path run_path = dir / "tick-run.sqlite";
        // Filled once and then only copied. Its connection is closed when the function returns,
        // and SQLite writes the log back into the main file when the last connection closes, so
        // copying that one file is enough.
        fill_for_retention(filled, kCounterRows, kNow);
        const RequestArchiver nothing_to_archive = [](std::string_view, const fs::path&,
                                                      std::int64_t) -> ArchiveOutcome { return false; };
        std::optional<Queue> tq;
        std::optional<Bare> tb;
        const auto fresh_copy = [&] {
            // Both handles are closed before their file is replaced. One side's connection is also
            // gone before the other side's run begins on the same path.
            tq.reset();
            tb.reset();
            std::error_code ec;
            // A log left over from the previous run would not belong to the new copy. The main
            // file has to go as well, because copy_file without options refuses an existing
            // target.
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(run_path.string() + suffix), ec);
            fs::copy_file(filled, run_path);
        };
        const auto queue_tick = [&](std::int64_t now) {
            (void)must(tq->purge_finished_jobs(std::chrono::hours(24), now, dir / "archiv", nothing_to_archive),
                       "purge_finished_jobs");
            (void)must(tq->scrub_job_payloads(std::chrono::hours(24), now), "scrub_job_payloads");
            (void)must(tq->purge_uploaded_results(std::chrono::seconds(30 * 86'400), now, spool),
                       "purge_uploaded_results");
        };
        // The three steps as the bare statements of their descriptions: select, archive and delete
        // the jobs in one transaction; blank the payloads in one statement; select and delete the
        // results in one transaction, looking for each one's spool folder.
        const auto bare_tick = [&](std::int64_t now) {
            Bare& t = *tb;
            // Compared with updated_at. At kNow the jobs of roughly the first 59 of the 60 days
            // are past it; at 61 days before kNow none is.
            const std::int64_t jobs_cutoff = now - 24 * 3600;
            t.exec("BEGIN IMMEDIATE");
            sqlite3_stmt* sel = t.prepare(
                "SELECT uuid, payload_json, created_at FROM jobs WHERE status IN (?1, ?2) AND updated_at < ?3 AND NOT "
                "EXISTS (SELECT 1 FROM results WHERE results.job_uuid = jobs.uuid AND results.uploaded_at IS NULL) "
                "AND NOT EXISTS (SELECT 1 FROM job_status_queue WHERE job_status_queue.job_id = jobs.uuid)");
            sqlite3_bind_text(sel, 1, "uploaded", -1, SQLITE_STATIC);
            sqlite3_bind_text(sel, 2, "result_processed", -1, SQLITE_STATIC);
            sqlite3_bind_int64(sel, 3, jobs_cutoff);
            // Filled together with created, so the same index means the same job in both. The rows
            // are gathered first and deleted once the selection is finished.
            std::vector<std::pair<std::string, std::string>> jobs;
            std::vector<std::int64_t> created;
            while (sqlite3_step(sel) == SQLITE_ROW) {
                jobs.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)),
                                  reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)));
                created.push_back(sqlite3_column_int64(sel, 2));
            }
            sqlite3_finalize(sel);
            sqlite3_stmt* del = t.prepare("DELETE FROM jobs WHERE uuid = ?1");
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                // Tests for an error, not for the value: the archiver's false is a success, so the
                // job is deleted. A failed archiving would keep the job.
                if (!nothing_to_archive(jobs[i].second, dir / "archiv", created[i])) continue;
                bind_text(del, 1, jobs[i].first);
                t.step_done(del);
            }
            sqlite3_finalize(del);
            t.exec("COMMIT");
            // Failed jobs are not among the two statuses deleted above; they keep their row and
            // lose their payload. The last condition spares rows already blanked, so a later tick
            // does not write them again.
            sqlite3_stmt* scrub = t.prepare(
                "UPDATE jobs SET payload_json = '{}' WHERE status IN ('failed', 'timeout', 'cancelled') AND "
                "updated_at < ?1 AND payload_json <> '{}'");
            sqlite3_bind_int64(scrub, 1, jobs_cutoff);
            t.step_done(scrub);
            sqlite3_finalize(scrub);
            // A transaction of its own, so the write lock is free for others between the three
            // steps.
            t.exec("BEGIN IMMEDIATE");
            sqlite3_stmt* rsel = t.prepare(
                "SELECT uuid, skipped_files_json FROM results WHERE uploaded_at IS NOT NULL AND uploaded_at < ?1");
            // Results are kept 30 days from their upload, so at kNow about half of the 60 days'
            // results are due, many more days than the jobs keep.
            sqlite3_bind_int64(rsel, 1, now - 30 * 86'400);
            std::vector<std::string> ids;
            while (sqlite3_step(rsel) == SQLITE_ROW) {
                if (sqlite3_column_type(rsel, 1) == SQLITE_NULL) {
                    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rsel, 0)));
                }
            }
            sqlite3_finalize(rsel);
            sqlite3_stmt* rdel = t.prepare("DELETE FROM results WHERE uuid = ?1");
            std::error_code ec;
            for (const auto& id : ids) {
                if (fs::exists(fs::symlink_status(spool / id, ec))) fs::remove_all(spool / id, ec);
                bind_text(rdel, 1, id);
                t.step_done(rdel);
            }
            sqlite3_finalize(rdel);
            t.exec("COMMIT");
        };
        // Runs as the untimed preparation: each timed tick starts on an unworked copy with its
        // connection already open, since a tick with work due changes the file for good.
        const auto open_queue = [&] {
            fresh_copy();
            tq.emplace(must(Queue::open(run_path), "open tick file"));
        };
        const auto open_bare = [&] {
            fresh_copy();
            // Built in place inside the optional. Bare closes its handle in the destructor, so a
            // temporary that was copied in would close it a first time.
            tb.emplace(run_path);
        };
        // One day before the oldest job, so both retention limits lie further back than any row.
        const std::int64_t before_first = kNow - 61 * 86'400;
        figures.push_back(compare_prepared(
            "retention tick on 100,000 jobs, none due", 1, open_queue, [&] { queue_tick(before_first); }, open_bare,
            [&] { bare_tick(before_first); }));
        figures.push_back(compare_prepared(
            "retention tick on 100,000 jobs, most due", 1, open_queue, [&] { queue_tick(kNow); }, open_bare,
            [&] { bare_tick(kNow); }));
        // Closes whichever handle the last run left open, before the folder is removed below.
        tq.reset();
        tb.reset();
    }

    std::printf("queue_bench in %s (median of %d alternating runs)\n", base.c_str(), kReps);
    std::printf("%-46s %12s %12s %8s\n", "operation", "queue us/op", "bare us/op", "ratio");
    double worst = 0;
    for (const auto& f : figures) {
        double ratio = f.queue_us / f.bare_us;
        // The largest ratio of all operations is the one held against the target. It is printed
        // and does not change the exit code.
        worst = std::max(worst, ratio);
        std::printf("%-46s %12.2f %12.2f %8.2f\n", f.name.c_str(), f.queue_us, f.bare_us, ratio);
    }
    std::printf("worst ratio %.2f (target below 1.50)\n", worst);
    // Runs after the comparison table is printed, so that table is already out should a tick end
    // the bench.
    if (what == "all") retention_ticks(dir, largest);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
