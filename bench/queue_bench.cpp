// The queue's own operations against bare sqlite3 statements doing the same work on an identical
// file (same schema, WAL, busy time-out, no per-connection mutex; bare statements prepared once).
// Prints the time per operation of both and the ratio queue / bare.
//
//   queue_bench [directory]   (default: /dev/shm when present, where fsync costs nothing and the
//                              ratio shows the queue's own overhead; pass a disk directory to see
//                              the cost as shipped, where each commit waits for the disk)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proxy_core/queue/queue.hpp"

namespace {

using namespace proxy_core::queue;
using proxy_core::records::JobStatus;
using proxy_core::util::Uuid;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReps = 5;
constexpr int kWrites = 2000;
constexpr int kCounterRows = 100'000;
constexpr int kCounterCalls = 10;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "queue_bench: %s\n", what.c_str());
    std::exit(1);
}

template <typename T>
T must(std::expected<T, QueueError> r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().display()));
    return std::move(*r);
}
void must(std::expected<void, QueueError> r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().display()));
}

// A bare connection with the queue's settings.
struct Bare {
    sqlite3* db = nullptr;
    explicit Bare(const fs::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) {
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        sqlite3_busy_timeout(db, 5000);
    }
    ~Bare() { sqlite3_close_v2(db); }
    sqlite3_stmt* prepare(const char* sql) const {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        return st;
    }
    void exec(const char* sql) const {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    }
    void step_done(sqlite3_stmt* st) const {
        if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(st);
    }
};

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figure {
    std::string name;
    double queue_us = 0;
    double bare_us = 0;
};

// Runs both sides kReps times, alternating, and keeps the median time per operation.
Figure compare(std::string name, int ops_per_run, const std::function<void()>& queue_side,
               const std::function<void()>& bare_side) {
    std::vector<double> q, b;
    for (int rep = 0; rep < kReps; ++rep) {
        for (int side = 0; side < 2; ++side) {
            bool queue_first = rep % 2 == 0;
            bool run_queue = (side == 0) == queue_first;
            auto t0 = Clock::now();
            (run_queue ? queue_side : bare_side)();
            double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / ops_per_run;
            (run_queue ? q : b).push_back(us);
        }
    }
    return {std::move(name), median(q), median(b)};
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = argc > 1 ? fs::path(argv[1]) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    fs::path dir = base / fmt::format("queue-bench-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path qpath = dir / "queue.sqlite";
    const fs::path bpath = dir / "bare.sqlite";
    const fs::path cpath = dir / "counters.sqlite";
    const fs::path spool = dir / "spool";
    fs::create_directories(spool);

    auto queue = must(Queue::open(qpath), "open");
    { auto schema_only = must(Queue::open(bpath), "open bare file"); }
    Bare bare(bpath);

    std::vector<Figure> figures;

    // ---- store a job with its status report
    {
        sqlite3_stmt* ins = bare.prepare(
            "INSERT OR IGNORE INTO jobs (uuid, device_id, payload_json, status, error, created_at, updated_at, "
            "tenant_id) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?5, ?6)");
        sqlite3_stmt* enq = bare.prepare(
            "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES (?1, ?2, ?3, ?4)");
        const std::string payload =
            R"({"type":"exam_order","device_id":"dev-1","untersuchungsart":"blutbild","patient":{"nummer":"4711","name":"Muster","vorname":"Max","geburtsdatum":"01.01.1970","geschlecht":"M"}})";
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
        for (int i = 0; i < kWrites; ++i) {
            Uuid id = Uuid::new_v4();
            ids.push_back(id);
            must(queue.insert_job(id, "dev-1", "{}", i, "tenant-a"), "insert_job");
        }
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
        int round = 0;
        figures.push_back(compare(
            "update a job status", kWrites,
            [&] {
                ++round;
                for (const auto& id : ids) {
                    must(queue.update_job_status(id, JobStatus::SentToDevice, std::nullopt, round), "update_job_status");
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
        figures.push_back(compare(
            "insert, mark uploaded and purge a result", kWrites,
            [&] {
                for (int i = 0; i < kWrites; ++i) {
                    Uuid id = Uuid::new_v4();
                    must(queue.insert_result(NewResult{.uuid = id, .tenant_id = "tenant-a", .job_uuid = std::nullopt,
                                                       .device_id = "dev-1", .values_json = values,
                                                       .attachments_json = attachments, .patient_ref = "4711",
                                                       .created_at = i}),
                         "insert_result");
                    must(queue.mark_uploaded(id, 10), "mark_uploaded");
                }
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
                bare.exec("BEGIN IMMEDIATE");
                std::vector<std::string> ids;
                sqlite3_bind_int64(sel, 1, 100);
                while (sqlite3_step(sel) == SQLITE_ROW) {
                    if (sqlite3_column_type(sel, 1) == SQLITE_NULL) {
                        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)));
                    }
                }
                sqlite3_reset(sel);
                for (const auto& id : ids) {
                    bind_text(del, 1, id);
                    bare.step_done(del);
                }
                bare.exec("COMMIT");
                std::error_code ec;
                for (const auto& id : ids) (void)fs::symlink_status(spool / id, ec);
            }));
        sqlite3_finalize(ins);
        sqlite3_finalize(up);
        sqlite3_finalize(sel);
        sqlite3_finalize(del);
    }

    // ---- counters on 100,000 rows (one read-only connection per call on both sides)
    {
        { auto schema_only = must(Queue::open(cpath), "open counters file"); }
        Bare fill(cpath);
        fill.exec("BEGIN");
        sqlite3_stmt* j = fill.prepare(
            "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, tenant_id) "
            "VALUES (?1, 'dev', '{}', ?2, ?3, ?3, ?4)");
        sqlite3_stmt* r = fill.prepare(
            "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, tenant_id, "
            "created_at) VALUES (?1, ?2, 'dev', '[]', '[]', ?3, ?4, ?5)");
        sqlite3_stmt* s = fill.prepare(
            "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES (?1, 'received', ?2, ?3)");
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
            if (i % 3 == 0) {
                sqlite3_bind_null(r, 3);
            } else {
                sqlite3_bind_int64(r, 3, i);
            }
            bind_text(r, 4, tenant);
            sqlite3_bind_int64(r, 5, i);
            fill.step_done(r);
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
                    Bare ro(cpath, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
                    std::map<std::string, std::uint64_t> by_status, by_binding;
                    for (auto [sql, out] : {std::pair{"SELECT status, COUNT(*) FROM jobs GROUP BY status", &by_status},
                                            std::pair{"SELECT COALESCE(tenant_id, ''), COUNT(*) FROM jobs GROUP BY 1",
                                                      &by_binding}}) {
                        sqlite3_stmt* st = ro.prepare(sql);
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
            return std::unexpected(std::string("voll"));
        };
        auto cqueue = must(Queue::open(cpath), "open counters file for clearing");
        Bare cbare(cpath);
        figures.push_back(compare(
            "clear finished jobs on 100,000 (none deleted)", 1,
            [&] { (void)must(cqueue.clear_finished_jobs(std::nullopt, dir / "archiv", refuse), "clear_finished_jobs"); },
            [&] {
                cbare.exec("BEGIN IMMEDIATE");
                sqlite3_stmt* st = cbare.prepare(
                    "SELECT uuid, payload_json, created_at FROM jobs WHERE status IN (?1, ?2, ?3, ?4, ?5) AND uuid NOT IN "
                    "(SELECT job_uuid FROM results WHERE uploaded_at IS NULL AND job_uuid IS NOT NULL) AND NOT EXISTS "
                    "(SELECT 1 FROM job_status_queue WHERE job_status_queue.job_id = jobs.uuid) AND (?6 IS NULL OR "
                    "tenant_id = ?6)");
                int k = 1;
                for (const char* t : {"uploaded", "failed", "timeout", "cancelled", "result_processed"}) {
                    sqlite3_bind_text(st, k++, t, -1, SQLITE_STATIC);
                }
                sqlite3_bind_null(st, 6);
                std::uint64_t failed = 0;
                while (sqlite3_step(st) == SQLITE_ROW) {
                    std::string uuid(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
                    std::string payload(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
                    if (!refuse(payload, dir / "archiv", sqlite3_column_int64(st, 2))) ++failed;
                }
                sqlite3_finalize(st);
                cbare.exec("COMMIT");
                if (failed == 0) die("nothing selected");
            }));
    }

    std::printf("queue_bench in %s (median of %d alternating runs)\n", base.c_str(), kReps);
    std::printf("%-46s %12s %12s %8s\n", "operation", "queue us/op", "bare us/op", "ratio");
    double worst = 0;
    for (const auto& f : figures) {
        double ratio = f.queue_us / f.bare_us;
        worst = std::max(worst, ratio);
        std::printf("%-46s %12.2f %12.2f %8.2f\n", f.name.c_str(), f.queue_us, f.bare_us, ratio);
    }
    std::printf("worst ratio %.2f (target below 1.50)\n", worst);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
