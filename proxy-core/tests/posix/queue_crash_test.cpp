// A writer process killed at random moments: after every kill the file opens, passes SQLite's
// integrity check, and holds every change whose operation had returned success.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "proxy_core/queue/queue.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::queue;
using proxy_core::records::JobStatus;
using proxy_core::records::SkippedFile;
using proxy_core::util::Uuid;
using test_support::TempDir;

// Thirty times over, a forked child changes the queue in an endless loop and reports each finished
// operation through a pipe until the parent kills it. The parent then empties the pipe, checks the
// file's integrity, reopens it and looks up the reported operations. The database file and the
// list of confirmed operations are carried from round to round, so a later kill or reopening must
// not lose what an earlier round confirmed.
constexpr int kKills = 30;
constexpr const char* kTenant = "praxis";

enum class Op : std::uint8_t { InsertJob, Enqueue, InsertResult, UpdateJob, Reject, MarkUploaded };

// One operation that returned success, sent by the child after it returned. Fixed size and below
// PIPE_BUF, so each write arrives whole or not at all.
struct Record {
    // With the usual 64-bit alignment the record takes 32 bytes: 1 for op, 16 for id, 7 of padding
    // and 8 for entry_id. Raw bytes will do because both ends are the same program after a fork.
    Op op;
    std::array<std::uint8_t, 16> id;
    std::int64_t entry_id;
};

// Never returns: the loop ends by the kill or by _exit, which skips the exit handlers inherited
// from the test process. The codes tell what failed: 2 opening, 3 reporting, 4 a queue operation.
[[noreturn]] void child_main(const std::filesystem::path& path, int fd, std::uint32_t seed) {
    auto report = [fd](Op op, const Uuid& id, std::int64_t entry = 0) {
        Record r{op, id.bytes(), entry};
        if (::write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(3);
    };
    auto q = Queue::open(path);
    if (!q) ::_exit(2);
    std::mt19937 rng(seed);
    for (std::int64_t i = 0;; ++i) {
        Uuid job = Uuid::new_v4();
        if (!q->insert_job(job, "dev", R"({"type":"exam_order"})", i, kTenant)) ::_exit(4);
        // The report follows the successful return. A kill between the two leaves a change that
        // was made but not reported, which the parent tolerates; the reverse order could report a
        // change that never happened.
        report(Op::InsertJob, job);
        auto entry = q->enqueue_status(job, JobStatus::Received, i, kTenant);
        if (!entry) ::_exit(4);
        report(Op::Enqueue, job, *entry);
        Uuid res = Uuid::new_v4();
        if (!q->insert_result(NewResult{.uuid = res,
                                        .tenant_id = kTenant,
                                        .job_uuid = job,
                                        .device_id = "dev",
                                        .values_json = "[]",
                                        .attachments_json = R"(["/s/a.pdf","/s/b.pdf"])",
                                        .created_at = i})) {
            ::_exit(4);
        }
        report(Op::InsertResult, res);
        if (!q->update_job_status(job, JobStatus::SentToDevice, std::nullopt, i)) ::_exit(4);
        report(Op::UpdateJob, job);
        // About half the results take this step, so kills also land in rounds that go straight
        // from the status update to the upload mark.
        if (rng() % 2 == 0) {
            // Dropping a.pdf from ["/s/a.pdf","/s/b.pdf"] must leave ["/s/b.pdf"], the exact text
            // the parent compares with.
            std::vector<SkippedFile> skipped{{"a.pdf", "zu groß", false}};
            if (!q->apply_rejected_attachments(res, skipped)) ::_exit(4);
            report(Op::Reject, res);
        }
        if (!q->mark_uploaded(res, i)) ::_exit(4);
        report(Op::MarkUploaded, res);
    }
}

// Gives "ok" for a sound file; otherwise the problem rows joined together, or SQLite's error text.
// The read-only flag keeps the check from creating a missing file.
std::string integrity(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // A failed open usually still hands back a connection, which has to be closed too.
        sqlite3_close(db);
        return "cannot open";
    }
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    } else {
        out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Reads whole records until the deadline (or end of the pipe when `deadline` is none).
void drain(int fd, std::vector<Record>& out, std::string& partial,
           std::optional<std::chrono::steady_clock::time_point> deadline, std::size_t until_count = SIZE_MAX) {
    char buf[4096];
    for (;;) {
        // Without a deadline, -1 lets poll block until data comes or the pipe is closed.
        int timeout_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            timeout_ms = static_cast<int>(left.count());
        }
        // Checked before each poll, so a caller that wants one record gets away as soon as it is
        // there. One read may still deliver more than until_count.
        if (out.size() >= until_count) return;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, timeout_ms);
        // Zero means the time ran out, a negative value that poll failed; records collected so far
        // stay in `out`.
        if (ready <= 0) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;  // the child is gone and everything is read
        partial.append(buf, static_cast<std::size_t>(n));
        // Bytes short of a whole record stay in `partial`, which the caller passes to the next
        // drain. With 32-byte records, 70 bytes give two records and leave 6.
        while (partial.size() >= sizeof(Record)) {
            Record r;
            // Copied out because the string's bytes need not be aligned for a Record.
            std::memcpy(&r, partial.data(), sizeof r);
            partial.erase(0, sizeof r);
            out.push_back(r);
        }
    }
}

TEST(QueueCrash, KilledWriterLosesNothingThatReturnedSuccess) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    // A new seed for each run; the trace prints it when a check fails.
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    std::vector<Record> confirmed;
    std::size_t total_ops = 0;

    for (int kill_no = 0; kill_no < kKills; ++kill_no) {
        SCOPED_TRACE(fmt::format("kill {}", kill_no));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // Drawn in the child's copy of the generator, so the parent's own sequence does not
            // move on.
            child_main(path, fds[1], static_cast<std::uint32_t>(rng()));
        }
        ::close(fds[1]);
        std::vector<Record> got;
        std::string partial;
        // Every fifth kill hits the child while it opens (and maybe migrates) the file; the others
        // let it get going first and then hit it somewhere in its loop.
        if (kill_no % 5 != 0) {
            // Waits up to 20 seconds for the first report, so the random delay starts with a child
            // that is already working.
            drain(fds[0], got, partial, std::chrono::steady_clock::now() + std::chrono::seconds(20), 1);
            // Gives 2 to 101 ms; a draw ending in 55, for example, makes 57 ms.
            auto run_for = std::chrono::milliseconds(2 + rng() % 100);
            drain(fds[0], got, partial, std::chrono::steady_clock::now() + run_for);
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Any other ending, such as exit code 4 after a failed operation, is an error of the
        // writer and not an effect of the kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer stopped by itself with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        // Reports written before the kill are still in the pipe. The read reaches its end because
        // the child is dead and the parent has closed its own write end.
        drain(fds[0], got, partial, std::nullopt);
        ::close(fds[0]);
        total_ops += got.size();
        confirmed.insert(confirmed.end(), got.begin(), got.end());

        if (!std::filesystem::exists(path)) continue;  // killed before the file was made
        // Runs before Queue::open, which could change what the kill left behind.
        ASSERT_EQ(integrity(path), "ok");
        auto q = Queue::open(path);
        ASSERT_TRUE(q) << q.error().display();
        auto entries = q->pending_status_entries(kTenant);
        ASSERT_TRUE(entries) << entries.error().display();
        std::map<std::int64_t, Uuid> entry_jobs;
        for (const auto& e : *entries) entry_jobs[e.id] = e.job_id;
        for (const auto& r : confirmed) {
            Uuid id(r.id);
            switch (r.op) {
                case Op::InsertJob: {
                    auto job = q->job_by_uuid(id);
                    ASSERT_TRUE(job && *job) << "lost job " << id.to_string();
                    break;
                }
                case Op::Enqueue:
                    // The count comes first because operator[] on a missing id would insert an
                    // entry.
                    ASSERT_EQ(entry_jobs.count(r.entry_id), 1u) << "lost report " << r.entry_id;
                    EXPECT_EQ(entry_jobs[r.entry_id], id);
                    break;
                case Op::InsertResult:
                    ASSERT_TRUE(q->result_exists(id).value()) << "lost result " << id.to_string();
                    break;
                case Op::UpdateJob:
                    // The child changes a job's status once and never afterwards, so SentToDevice
                    // must hold in later rounds too.
                    ASSERT_EQ(q->job_by_uuid(id).value().value().status, JobStatus::SentToDevice);
                    break;
                case Op::Reject:
                    ASSERT_EQ(q->get_result(id).value().value().attachments_json, R"(["/s/b.pdf"])");
                    break;
                case Op::MarkUploaded: ASSERT_TRUE(q->get_result(id).value().value().uploaded_at.has_value()); break;
            }
        }
    }
    RecordProperty("confirmed_operations", static_cast<int>(total_ops));
    // Keeps the test from passing when no operation was ever confirmed and nothing was compared.
    EXPECT_GT(total_ops, 0u);
}

}  // namespace
