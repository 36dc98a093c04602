/*
 * Checks how the GDT file of a job payload is copied into a dated archive folder, first by direct
 * calls and then through the queue's clean-up. A call takes the payload text, the archive
 * directory and a creation time, and has three outcomes: true for a file written, false for a
 * payload with nothing to archive, and an error when the file system refuses. The direct tests
 * cover the folder date, the file name, file modes and name collisions. The last two run the same
 * function inside clear_finished_jobs, where the outcome decides whether the job's row may go.
 */
#include "test_support/platform.hpp"
#include "proxy_core/connectors/gdt/archive.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/job.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support/queue_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core;
using connectors::gdt::archive_date_folder;
using connectors::gdt::archive_request_file;
using connectors::gdt::archive_request_file_with;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

// 2024-03-09 12:00:00 UTC.
constexpr std::int64_t kNoon = 1709985600;
// Differs from kNoon on purpose: the date folder follows the job's creation time, while this clock
// value appears only in the suffix of a variant name such as EXPORT_1700000000123_0.GDT.
constexpr std::uint64_t kMillis = 1700000000123;

records::Patient patient() { return records::Patient{"12345", "Müller", "Jürgen", "01021980", "1"}; }

// The size is passed separately from the content, so that a test can make the two disagree.
// Without a filename the archive falls back to EXPORT.GDT.
std::string gdt_file_payload(std::optional<std::string> filename, std::string content_base64, std::uint64_t size) {
    return records::write_job_payload(records::GdtFileOrder{
        patient(), records::GdtFile{std::move(filename), "cp437", "6302", std::move(content_base64), size}});
}

using test_support::names_in;

fsutil::FreeNameOptions fixed_clock() {
    fsutil::FreeNameOptions o;
    // Static because the options keep only a pointer to the clock, which must outlive this
    // function.
    static const util::ManualClock at_millis{util::Clock::WallTime(std::chrono::milliseconds(kMillis))};
    o.clock = &at_millis;
    return o;
}

TEST(GdtArchiveDate, UtcCalendarDayWhateverTheLocalZone) {
    // A zone far from UTC must not move a job to another day.
    const char* old_tz = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    struct Case {
        std::int64_t t;
        const char* folder;
    };
    // The zone set above is 14 hours ahead of UTC, so 1709942399 (23:59:59 UTC on 8 March) is
    // already 9 March locally, and a local conversion would fail. The value -1 needs rounding
    // down: dividing by 86400 with truncation gives day 0 and so 1970-01-01.
    const std::vector<Case> cases = {
        {0, "1970-01-01"},
        {86399, "1970-01-01"},
        {86400, "1970-01-02"},
        {-1, "1969-12-31"},
        {951782400, "2000-02-29"},
        {1709942399, "2024-03-08"},  // last second of the day
        {1709942400, "2024-03-09"},  // first second of the next
        {253402300799, "9999-12-31"},
    };
    // EXPECT rather than ASSERT: a failed case must not leave the test before the zone is restored
    // for the tests that follow.
    for (const auto& c : cases) EXPECT_EQ(archive_date_folder(c.t), c.folder) << c.t;
    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(GdtArchive, WritesTheFileIntoTheDateFolder) {
    test_support::TempDir dir;
    // Not created here: the first archived file has to bring the archive and its date folder into
    // being.
    const fs::path archive = dir / "archiv";
    struct Case {
        const char* name;
        std::optional<std::string> filename;
        std::int64_t created_at;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"own name", "LABOR.GDT", kNoon, archive / "2024-03-09" / "LABOR.GDT"},
        {"no name", std::nullopt, kNoon, archive / "2024-03-09" / "EXPORT.GDT"},
        {"last component", "sub/in-sub.gdt", kNoon, archive / "2024-03-09" / "in-sub.gdt"},
        {"last component, Windows", "sub\\win.gdt", kNoon, archive / "2024-03-09" / "win.gdt"},
        {"a name without a component", ".", kNoon, archive / "2024-03-09" / "EXPORT.GDT"},
        {"last second of a day", "spaet.gdt", 1709942399, archive / "2024-03-08" / "spaet.gdt"},
        {"first second of the next", "frueh.gdt", 1709942400, archive / "2024-03-09" / "frueh.gdt"},
    };
    for (const auto& c : cases) {
        // The base64 text decodes to 00 01 FF, "GDT", CR and LF, which are the 8 bytes declared as
        // the size.
        auto archived = archive_request_file(gdt_file_payload(c.filename, "AAH/R0RUDQo=", 8), archive, c.created_at);
        ASSERT_TRUE(archived) << c.name << ": " << archived.error();
        EXPECT_TRUE(*archived) << c.name;
        // The explicit length is needed because the content starts with a zero byte, which would
        // end a plain C string at once.
        EXPECT_EQ(read_file(c.expected), std::string("\x00\x01\xFFGDT\r\n", 8)) << c.name;
        // Two cases expect EXPORT.GDT in the same folder; if the first file stayed, the second
        // would get a variant name.
        fs::remove(c.expected);
    }
}

TEST(GdtArchive, NothingToArchive) {
    test_support::TempDir dir;
    const fs::path archive = dir / "archiv";
    // "QUJD" is "ABC", 3 bytes, so a declared size of 4 contradicts it, and a trailing newline
    // alone makes the base64 invalid. A name with ".." or a drive prefix is turned down
    // altogether, unlike "sub/in-sub.gdt", which is cut to its last component.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"exam order", records::write_job_payload(records::ExamOrder{"dev-1", "EKG01", patient()})},
        {"invalid payload", records::write_job_payload(records::Invalid{"kaputt"})},
        {"scrubbed payload", "{}"},
        {"not JSON", "kein json"},
        {"empty text", ""},
        {"bad base64", gdt_file_payload("A.GDT", "QUJD\n", 3)},
        {"wrong size", gdt_file_payload("A.GDT", "QUJD", 4)},
        {"traversal", gdt_file_payload("../A.GDT", "QUJD", 3)},
        {"drive prefix", gdt_file_payload("C:\\A.GDT", "QUJD", 3)},
    };
    for (const auto& [name, payload] : cases) {
        auto archived = archive_request_file(payload, archive, kNoon);
        ASSERT_TRUE(archived) << name << ": " << archived.error();
        EXPECT_FALSE(*archived) << name;
    }
    // A false answer leaves no trace, not even an empty archive folder.
    EXPECT_FALSE(fs::exists(archive));
}

// Archived requests name patients: under the usual umask the archive, its date folders and the
// files are the user's alone.
TEST(GdtArchive, ArchivedRequestsAreTheUsersAlone) {
#ifdef _WIN32
    GTEST_SKIP()
        << "Windows keeps no mode bits: a new file takes the access list of its folder, which the private data folder sets";
#endif
    // With 022, default creation would give 0755 folders and 0644 files, so the stricter modes
    // below must come from the archiving itself. The mask belongs to the whole process and is put
    // back before the first assertion that could leave the test.
    const mode_t old = ::umask(022);
    test_support::TempDir dir;
    const fs::path archive = dir / "archiv";
    auto archived = archive_request_file(gdt_file_payload("LABOR.GDT", "QUJD", 3), archive, kNoon);
    ::umask(old);
    ASSERT_TRUE(archived) << archived.error();
    const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
    EXPECT_EQ(mode(archive), 0700u);
    EXPECT_EQ(mode(archive / "2024-03-09"), 0700u);
    EXPECT_EQ(mode(archive / "2024-03-09" / "LABOR.GDT"), 0600u);
}

TEST(GdtArchive, FileSystemFailureIsAnError) {
    test_support::TempDir dir;
    const std::string payload = gdt_file_payload("A.GDT", "QUJD", 3);
    // The archive directory is a file.
    write_file(dir / "archiv", "x");
    auto archived = archive_request_file(payload, dir / "archiv", kNoon);
    ASSERT_FALSE(archived);
    EXPECT_FALSE(archived.error().empty());
    // The date folder is a file.
    write_file(dir / "archiv2" / "2024-03-09", "x");
    archived = archive_request_file(payload, dir / "archiv2", kNoon);
    ASSERT_FALSE(archived);
    // The file that blocks the date folder is neither replaced nor changed.
    EXPECT_EQ(read_file(dir / "archiv2" / "2024-03-09"), "x");
}

TEST(GdtArchive, ATakenNameGetsAFreeVariantAndNothingIsOverwritten) {
    test_support::TempDir dir;
    const fs::path archive = dir / "archiv";
    const fs::path day = archive / "2024-03-09";
    // Comparing the result with true fails for an error as well as for false.
    ASSERT_EQ(archive_request_file_with(gdt_file_payload(std::nullopt, "QUJD", 3), archive, kNoon, fixed_clock()),
              true);
    ASSERT_EQ(archive_request_file_with(gdt_file_payload(std::nullopt, "REVG", 3), archive, kNoon, fixed_clock()),
              true);
    // "x/befund" and "befund" reduce to the same name, so the second collides. Having no
    // extension, it takes the suffix at its very end.
    ASSERT_EQ(archive_request_file_with(gdt_file_payload("x/befund", "R0hJ", 3), archive, kNoon, fixed_clock()), true);
    ASSERT_EQ(archive_request_file_with(gdt_file_payload("befund", "SktM", 3), archive, kNoon, fixed_clock()), true);
    EXPECT_EQ(names_in(day), (std::vector<std::string>{"EXPORT.GDT", "EXPORT_1700000000123_0.GDT", "befund",
                                                       "befund_1700000000123_0"}));
    EXPECT_EQ(read_file(day / "EXPORT.GDT"), "ABC");
    EXPECT_EQ(read_file(day / "EXPORT_1700000000123_0.GDT"), "DEF");
    EXPECT_EQ(read_file(day / "befund"), "GHI");
    EXPECT_EQ(read_file(day / "befund_1700000000123_0"), "JKL");

    // A file that appears at the chosen name just before the claim stays as it is.
    fsutil::FreeNameOptions racing = fixed_clock();
    // Lets the hook interfere once only; otherwise it would occupy each candidate name in turn.
    bool raced = false;
    racing.before_claim = [&](const fs::path& target) {
        if (!raced) write_file(target, "fremd");
        raced = true;
    };
    // EXPORT.GDT and variant 0 are taken, so variant 1 is chosen. The hook fills it before the
    // claim, the claim fails, and the content lands in variant 2.
    ASSERT_EQ(archive_request_file_with(gdt_file_payload(std::nullopt, "TU5P", 3), archive, kNoon, racing), true);
    EXPECT_EQ(read_file(day / "EXPORT_1700000000123_1.GDT"), "fremd");
    EXPECT_EQ(read_file(day / "EXPORT_1700000000123_2.GDT"), "MNO");
}

// The queue deletes finished jobs through archive_request_file and counts its three answers.
TEST(GdtArchive, QueueArchivesAGdtFileJobBeforeDeletingIt) {
    test_support::TempDir dir;
    test_support::QueueFixture queue(dir / "queue.sqlite");
    ASSERT_TRUE(queue.queue());
    const fs::path archive = dir / "archiv";

    const util::Uuid lab = queue.job(
        queue::JobStatus::Uploaded,
        {.tenant = "t1", .device = "dev-1", .payload = gdt_file_payload("LABOR.GDT", "QUJD", 3), .at = kNoon});
    // An exam order carries no file, so the archiver answers false; the job is still deleted,
    // which gives two deleted but one archived.
    queue.job(queue::JobStatus::Uploaded,
              {.tenant = "t1",
               .device = "dev-1",
               .payload = records::write_job_payload(records::ExamOrder{"dev-1", "EKG", patient()}),
               .at = kNoon});

    const queue::RequestArchiver archiver = archive_request_file;
    auto report = queue->clear_finished_jobs(std::nullopt, archive, archiver);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->deleted, 2u);
    EXPECT_EQ(report->archived, 1u);
    EXPECT_EQ(report->archive_failed, 0u);
    EXPECT_EQ(report->first_archive_error, std::nullopt);
    EXPECT_EQ(read_file(archive / "2024-03-09" / "LABOR.GDT"), "ABC");
    EXPECT_EQ(queue->job_by_uuid(lab).value(), std::nullopt);
}

// Deletion depends on the archiver: an error keeps the job in the queue, so its request is not
// lost, and the report carries the first error text.
TEST(GdtArchive, QueueKeepsAJobWhoseArchivingFailed) {
    test_support::TempDir dir;
    test_support::QueueFixture queue(dir / "queue.sqlite");
    ASSERT_TRUE(queue.queue());
    write_file(dir / "archiv", "kein Ordner");

    const util::Uuid lab = queue.job(
        queue::JobStatus::Uploaded,
        {.tenant = "t1", .device = "dev-1", .payload = gdt_file_payload("LABOR.GDT", "QUJD", 3), .at = kNoon});

    auto report = queue->clear_finished_jobs(std::nullopt, dir / "archiv", archive_request_file);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->deleted, 0u);
    EXPECT_EQ(report->archived, 0u);
    EXPECT_EQ(report->archive_failed, 1u);
    ASSERT_TRUE(report->first_archive_error);
    EXPECT_TRUE(report->first_archive_error->starts_with("I/O-Fehler: ")) << *report->first_archive_error;
    auto kept = queue->job_by_uuid(lab);
    ASSERT_TRUE(kept);
    // The assertion before this one shows only that the lookup worked; this one shows that the job
    // is still there.
    EXPECT_TRUE(kept->has_value());
}

}  // namespace
