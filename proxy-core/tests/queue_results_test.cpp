// Results: storing, matching, upload outcome, discarding, the retention purge and its spool folders.
#include <sqlite3.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_support/platform.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/queue/reader.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/sqlite_exec.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::queue;
using namespace std::chrono_literals;
using proxy_core::records::SkippedFile;
using proxy_core::util::Uuid;
namespace fs = std::filesystem;

using test_support::raw_exec;

// Exercises how results are stored, matched to a customer, marked as uploaded, discarded and
// purged, against a real SQLite file and a spool directory beside it. A test inserts rows through
// the result helper, changes them through the queue and reads them back with row or stored. States
// the queue's own calls would not write are put in by raw SQL on the same database at path. The
// purge tests also create one folder per result under the spool, named by its id, and check that
// folder and row go or stay together. The last test needs no database and checks the skipped-file
// rule the purge depends on.
class QueueResults : public test_support::QueueTest {
protected:
    void SetUp() override {
        // This override hides the base set-up, so it has to be called explicitly. The spool itself
        // must exist here because some purge tests add no folder of their own before purging.
        QueueTest::SetUp();
        fs::create_directories(spool);
    }

    // The defaults give a result that is not uploaded, for tenant A, with no attachments and no
    // job. Tests override created_at only where the order matters, and attachments is raw JSON
    // text, so a test can also store a list that does not parse.
    Uuid result(std::string tenant = "A", std::string attachments = "[]", std::int64_t created_at = 10,
                std::optional<Uuid> job = std::nullopt) {
        return queue.result({.tenant = std::move(tenant),
                             .job = job,
                             .values = R"([{"name":"HB","wert":"13"}])",
                             .attachments = std::move(attachments),
                             .created_at = created_at});
    }
    // Unwraps twice: the outer value is the outcome of the query, the inner one the row if there
    // is one. Use it only for ids known to be stored; for a possibly deleted id ask stored
    // instead.
    ResultRow row(const Uuid& id) { return queue->get_result(id).value().value(); }
    bool stored(const Uuid& id) { return queue->result_exists(id).value(); }
    // A spool folder with one file in it.
    fs::path spool_folder(const Uuid& id) {
        // The folder name is the textual form of the id, the same name under which the purge looks
        // for a result's folder.
        auto d = spool / id.to_string();
        test_support::write_file(d / "bild.jpg", "jpeg");
        return d;
    }

    // Built from dir of the base class, which is initialized before the members of this class.
    fs::path spool = dir / "spool";
};

TEST_F(QueueResults, InsertStoresEveryGivenColumnAndIgnoresASecondInsert) {
    Uuid id = Uuid::new_v4();
    Uuid job = Uuid::new_v4();
    NewResult r{.uuid = id,
                .tenant_id = "A",
                .job_uuid = job,
                .device_id = "dev-1",
                .values_json = "[]",
                .attachments_json = R"(["/spool/x/a.pdf"])",
                .patient_match_json = R"({"name":"Müller","vorname":"Jörg","geburtsdatum":"01011970"})",
                .notes_json = R"(["Anhang fehlt"])",
                .patient_ref = "4711",
                .patient_svnr = "1234010170",
                .created_at = 99};
    ASSERT_TRUE(queue->insert_result(r));
    // Same uuid, two different columns. The second insert still reports success, so a caller
    // cannot tell from the outcome that nothing was written; only the row read back shows that
    // dev-1 and 99 were kept.
    NewResult other = r;
    other.device_id = "dev-2";
    other.created_at = 1;
    ASSERT_TRUE(queue->insert_result(other));
    // Comparing the whole row catches swapped or forgotten columns. It also fixes the starting
    // state of a new result: match pending, no customer, no upload time, no error and no skipped
    // files.
    EXPECT_EQ(row(id), (ResultRow{.uuid = id,
                                  .job_uuid = job,
                                  .device_id = "dev-1",
                                  .values_json = "[]",
                                  .attachments_json = R"(["/spool/x/a.pdf"])",
                                  .uploaded_at = std::nullopt,
                                  .patient_match_json = r.patient_match_json,
                                  .notes_json = r.notes_json,
                                  .tenant_id = "A",
                                  .match_state = MatchState::Pending,
                                  .customer_ref = std::nullopt,
                                  .customer_label = std::nullopt,
                                  .customer_url = std::nullopt,
                                  .patient_ref = "4711",
                                  .patient_svnr = "1234010170",
                                  .created_at = 99,
                                  .upload_error = std::nullopt,
                                  .skipped_files_json = std::nullopt}));
    EXPECT_FALSE(queue->get_result(Uuid::new_v4()).value());
    EXPECT_FALSE(queue->result_exists(Uuid::new_v4()).value());
}

TEST_F(QueueResults, PendingListsAndAccountAssignment) {
    Uuid a = result("A");
    Uuid b = result("B");
    Uuid up = result("A");
    ASSERT_TRUE(queue->mark_uploaded(up, 50));
    // A row without a tenant. It belongs to no tenant's list but still counts in the list across
    // tenants, so that one has three entries: a, b and this row, while up is left out as uploaded.
    raw_exec(path, fmt::format("INSERT INTO results (uuid, device_id, values_json, attachments_json, created_at) "
                               "VALUES ('{}', 'd', '[]', '[]', 1)",
                               Uuid::new_v4().to_string()));
    EXPECT_EQ(queue->pending_results_for_tenant("A").value().size(), 1u);
    EXPECT_EQ(queue->pending_results_for_tenant("A").value()[0].uuid, a);
    EXPECT_EQ(queue->pending_results().value().size(), 3u);

    // The answer says whether a row was changed. An uploaded result keeps its tenant, and an
    // unknown id is likewise a plain false here, not an error.
    EXPECT_TRUE(queue->set_result_tenant(b, "A").value());
    EXPECT_EQ(row(b).tenant_id, "A");
    EXPECT_FALSE(queue->set_result_tenant(up, "B").value());
    EXPECT_EQ(row(up).tenant_id, "A");
    EXPECT_FALSE(queue->set_result_tenant(Uuid::new_v4(), "B").value());
}

TEST_F(QueueResults, AssignCustomerOnlyWhilePendingAndNotAlreadyAssigned) {
    Uuid id = result();
    // The missing URL is stored as NULL, while the reference and label are taken over as given.
    EXPECT_TRUE(queue->assign_customer(id, "kunde-1", "Müller, Jörg", std::nullopt).value());
    auto r = row(id);
    EXPECT_EQ(r.match_state, MatchState::Assigned);
    EXPECT_EQ(r.customer_ref, "kunde-1");
    EXPECT_EQ(r.customer_label, "Müller, Jörg");
    EXPECT_EQ(r.customer_url, std::nullopt);

    // Assigned without an upload error: refused, nothing changes.
    EXPECT_FALSE(queue->assign_customer(id, "kunde-2", std::nullopt, "https://x").value());
    EXPECT_EQ(row(id).customer_ref, "kunde-1");
    // With an upload error recorded it may be assigned again, and the error is cleared.
    ASSERT_TRUE(queue->set_upload_error(id, "Kunde nicht gefunden"));
    EXPECT_TRUE(queue->assign_customer(id, "kunde-2", std::nullopt, "https://x").value());
    EXPECT_EQ(row(id).customer_ref, "kunde-2");
    // The second assignment replaces all customer columns together: the label of the first
    // customer must not survive next to the reference of the second.
    EXPECT_EQ(row(id).customer_label, std::nullopt);
    EXPECT_EQ(row(id).upload_error, std::nullopt);

    // Open for assignment by hand: allowed; uploaded or unknown: refused.
    Uuid open = result();
    ASSERT_TRUE(queue->reset_match(open, MatchState::Open));
    EXPECT_TRUE(queue->assign_customer(open, "k", std::nullopt, std::nullopt).value());
    Uuid uploaded = result();
    ASSERT_TRUE(queue->mark_uploaded(uploaded, 5));
    EXPECT_FALSE(queue->assign_customer(uploaded, "k", std::nullopt, std::nullopt).value());
    EXPECT_FALSE(queue->assign_customer(Uuid::new_v4(), "k", std::nullopt, std::nullopt).value());
}

// These calls treat a missing row as an error that names the id, unlike assign_customer,
// set_result_tenant and discard_result, which answer false or an empty optional. A fixed id lets
// the full message be compared.
TEST_F(QueueResults, SingleRowUpdatesOfAnUnknownResultAreJobNotFound) {
    Uuid missing = *Uuid::parse("deadbeef-0000-4000-8000-000000000001");
    const std::string text = "Job nicht gefunden: deadbeef-0000-4000-8000-000000000001";
    EXPECT_EQ(queue->reset_match(missing, MatchState::Open).error().display(), text);
    EXPECT_EQ(queue->set_upload_error(missing, "x").error().display(), text);
    EXPECT_EQ(queue->mark_uploaded(missing, 1).error().display(), text);
    EXPECT_EQ(queue->clear_skipped_files(missing).error().display(), text);
    // Even an empty list of skipped files does not short-cut the call: the row is still looked up
    // and its absence reported.
    EXPECT_EQ(queue->apply_rejected_attachments(missing, {}).error().display(), text);
}

// The cloud names a refused attachment by its file name; the stored path is this system's, so on
// Windows its name follows the last "\\" as well as the last "/". On Linux a "\\" is part of a name.
TEST_F(QueueResults, RejectedAttachmentIsFoundByTheNameAfterThisSystemsSeparators) {
#ifdef _WIN32
    Uuid id = result("A", R"(["C:\\spool\\x\\befund.pdf","C:\\spool\\x\\bild.jpg"])");
    const fs::path taken = "C:\\spool\\x\\befund.pdf";
    const char* kept = R"(["C:\\spool\\x\\bild.jpg"])";
    std::vector<SkippedFile> skipped{{"befund.pdf", "zu groß", false}};
#else
    // In the JSON text the double backslash is an escape for one, so the first path ends in a name
    // that contains a backslash, a\befund.pdf. That whole name differs from befund.pdf, and only
    // the second path matches.
    Uuid id = result("A", R"(["/s/x/a\\befund.pdf","/s/x/befund.pdf"])");
    const fs::path taken = "/s/x/befund.pdf";
    const char* kept = R"(["/s/x/a\\befund.pdf"])";
    std::vector<SkippedFile> skipped{{"befund.pdf", "zu groß", false}};
#endif
    auto out = queue->apply_rejected_attachments(id, skipped);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, (std::vector<fs::path>{taken}));
    // The remaining path is written back as JSON, so its backslash is escaped again.
    EXPECT_EQ(row(id).attachments_json, kept);
}

TEST_F(QueueResults, ResetMatchClearsTheCustomerAlsoOfAnUploadedResult) {
    Uuid id = result();
    // The customer has to be assigned before mark_uploaded, since assign_customer refuses a result
    // that is already uploaded.
    ASSERT_TRUE(queue->assign_customer(id, "k", "L", "U").value());
    ASSERT_TRUE(queue->set_upload_error(id, "abgelehnt"));
    ASSERT_TRUE(queue->mark_uploaded(id, 77));
    ASSERT_TRUE(queue->reset_match(id, MatchState::Open));
    auto r = row(id);
    EXPECT_EQ(r.match_state, MatchState::Open);
    EXPECT_EQ(r.customer_ref, std::nullopt);
    EXPECT_EQ(r.customer_label, std::nullopt);
    EXPECT_EQ(r.customer_url, std::nullopt);
    // mark_uploaded left the error and the state alone; reset_match leaves the upload time alone.
    EXPECT_EQ(r.upload_error, "abgelehnt");
    EXPECT_EQ(r.uploaded_at, 77);
}

// An attachment leaves the list only if a skipped entry has exactly its file name and is not
// retryable. The skipped list itself is stored in full, whether or not an entry matched a path.
TEST_F(QueueResults, RejectedAttachmentsLeaveTheListAndSkippedFilesAreStoredWhole) {
    // Paths chosen for their names: Bild.jpg and bild.jpg differ only in case, a trailing slash or
    // a final /. does not hide the name before it, and a path ending in .. has no name to match.
    // The standard filename() would give an empty name for /s/x/daten/ and a dot for the last
    // path, so it is not enough alone.
    Uuid id = result(
        "A", R"(["/s/x/Bild.jpg","/s/x/bild.jpg","/s/x/befund.pdf","/s/x/daten/","/s/x/..","/s/x/sub/bericht.txt/."])");
    // One entry per case: a match, a match that is retryable and so keeps its path, a name that is
    // in no path, and two names that must be found despite the ending of their paths.
    std::vector<SkippedFile> skipped{{"bild.jpg", "zu groß", false},
                                     {"befund.pdf", "später nochmal", true},
                                     {"nicht-da.png", "fehlt", false},
                                     {"daten", "Ordner", false},
                                     {"bericht.txt", "Format", false}};
    auto out = queue->apply_rejected_attachments(id, skipped);
    ASSERT_TRUE(out) << out.error().display();
    // The removed paths come back in the order and spelling in which they were stored, trailing
    // slash included, so three of the six leave and three stay.
    EXPECT_EQ(*out, (std::vector<fs::path>{"/s/x/bild.jpg", "/s/x/daten/", "/s/x/sub/bericht.txt/."}));
    auto r = row(id);
    EXPECT_EQ(r.attachments_json, R"(["/s/x/Bild.jpg","/s/x/befund.pdf","/s/x/.."])");
    EXPECT_EQ(
        r.skipped_files_json,
        R"([{"file":"bild.jpg","reason":"zu groß","retryable":false},{"file":"befund.pdf","reason":"später nochmal","retryable":true},{"file":"nicht-da.png","reason":"fehlt","retryable":false},{"file":"daten","reason":"Ordner","retryable":false},{"file":"bericht.txt","reason":"Format","retryable":false}])");

    // Only retryable entries: no path leaves, the stored list is still replaced.
    std::vector<SkippedFile> retry{{"Bild.jpg", "Zeitüberschreitung", true}};
    EXPECT_TRUE(queue->apply_rejected_attachments(id, retry).value().empty());
    EXPECT_EQ(row(id).attachments_json, R"(["/s/x/Bild.jpg","/s/x/befund.pdf","/s/x/.."])");
    EXPECT_EQ(row(id).skipped_files_json, R"([{"file":"Bild.jpg","reason":"Zeitüberschreitung","retryable":true}])");
    ASSERT_TRUE(queue->clear_skipped_files(id));
    EXPECT_EQ(row(id).skipped_files_json, std::nullopt);

    // An unreadable attachment list counts as empty and is rewritten as [].
    Uuid broken = result("A", "kein json");
    EXPECT_TRUE(queue->apply_rejected_attachments(broken, skipped).value().empty());
    EXPECT_EQ(row(broken).attachments_json, "[]");
}

// The outcome has two layers: a failed query is an error, while an empty optional means there was
// no pending result to discard. A present but empty list means the row was deleted and had no
// readable paths.
TEST_F(QueueResults, DiscardDeletesOnlyAPendingResultAndAnswersItsPaths) {
    Uuid id = result("A", R"(["/s/a.pdf","/s/b.jpg"])");
    auto paths = queue->discard_result(id);
    ASSERT_TRUE(paths);
    ASSERT_TRUE(*paths);
    EXPECT_EQ(**paths, (std::vector<fs::path>{"/s/a.pdf", "/s/b.jpg"}));
    EXPECT_FALSE(stored(id));
    // Discarding twice is no error; the second call finds no row and answers an empty optional.
    EXPECT_FALSE(queue->discard_result(id).value());

    Uuid uploaded = result("A", R"(["/s/c.pdf"])");
    ASSERT_TRUE(queue->mark_uploaded(uploaded, 5));
    EXPECT_FALSE(queue->discard_result(uploaded).value());
    EXPECT_TRUE(stored(uploaded));

    // Valid JSON, but the 5 is not a string. One wrong element makes the whole list unreadable, so
    // not even /s/a.pdf is answered, yet the row is deleted all the same.
    Uuid broken = result("A", R"(["/s/a.pdf", 5])");
    auto none = queue->discard_result(broken);
    ASSERT_TRUE(none && *none);
    EXPECT_TRUE((*none)->empty());
    EXPECT_FALSE(stored(broken));
}

TEST_F(QueueResults, PurgeHonoursTheCutoffAndRetryableSkippedFiles) {
    const std::int64_t now = 1'000'000;
    const auto retention = std::chrono::seconds(7 * 86400);
    // 1,000,000 - 604,800 = 395,200. The comparison is strict: a result uploaded at 395,200 stays,
    // one uploaded at 395,199 goes.
    const std::int64_t cutoff = now - 7 * 86400;
    Uuid at_cutoff = result();
    Uuid before = result();
    Uuid pending = result();
    Uuid retryable = result();
    Uuid not_retryable = result();
    Uuid unreadable_list = result();
    ASSERT_TRUE(queue->mark_uploaded(at_cutoff, cutoff));
    ASSERT_TRUE(queue->mark_uploaded(before, cutoff - 1));
    for (const Uuid& id : {retryable, not_retryable, unreadable_list}) ASSERT_TRUE(queue->mark_uploaded(id, 1));
    // The retryable entry stands between two final ones, so a check of only the first or last
    // entry would wrongly let this result be purged.
    ASSERT_TRUE(queue->apply_rejected_attachments(
        retryable, std::vector<SkippedFile>{{"a", "r", false}, {"b", "r", true}, {"c", "r", false}}));
    ASSERT_TRUE(queue->apply_rejected_attachments(not_retryable, std::vector<SkippedFile>{{"a", "r", false}}));
    // A null for retryable makes the list unreadable, and an unreadable list does not hold a
    // result back. It is written by raw SQL because a SkippedFile carries a plain flag; the
    // doubled braces are fmt escapes.
    raw_exec(path,
             fmt::format(
                 "UPDATE results SET skipped_files_json = '[{{\"file\":\"a\",\"reason\":\"r\",\"retryable\":null}}]' "
                 "WHERE uuid = '{}'",
                 unreadable_list.to_string()));
    std::map<Uuid, fs::path> folders;
    for (const Uuid& id : {at_cutoff, before, pending, retryable, not_retryable, unreadable_list}) {
        folders[id] = spool_folder(id);
    }

    auto n = queue->purge_uploaded_results(retention, now, spool);
    ASSERT_TRUE(n) << n.error().display();
    // The count is of deleted rows: before, not_retryable and unreadable_list.
    EXPECT_EQ(*n, 3u);
    for (const Uuid& gone : {before, not_retryable, unreadable_list}) {
        EXPECT_FALSE(stored(gone));
        EXPECT_FALSE(fs::exists(folders[gone]));
    }
    for (const Uuid& kept : {at_cutoff, pending, retryable}) {
        EXPECT_TRUE(stored(kept));
        EXPECT_TRUE(fs::exists(folders[kept] / "bild.jpg"));
    }
}

// More uploaded results than one batch takes, most uploaded in the same few seconds: the purge
// deletes every one that a single pass would, removes their folders, and keeps the rest.
TEST_F(QueueResults, PurgeOfManyResultsGoesInBatchesWithTheResultOfOnePass) {
    constexpr int kResults = 1'100;
    const std::int64_t now = 1'000'000;
    const std::int64_t cutoff = now - 86'400;
    // Upload times 0..3 in runs of 300; every 50th still pending; the last 20 at the cutoff; every
    // 9th with a retryable skipped file.
    raw_exec(
        path,
        fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
            "INSERT INTO results (uuid, device_id, values_json, attachments_json, uploaded_at, tenant_id, created_at, "
            "skipped_files_json) SELECT printf('%08d-0000-4000-8000-000000000000', i), 'dev', '[]', '[]', "
            "CASE WHEN i % 50 = 0 THEN NULL WHEN i >= {0} - 20 THEN {1} ELSE i / 300 END, 'A', i, "
            "CASE WHEN i % 9 = 0 THEN '[{{\"file\":\"a\",\"reason\":\"r\",\"retryable\":true}}]' END FROM n",
            kResults, cutoff));
    std::uint64_t want_deleted = 0;
    std::vector<fs::path> gone;
    std::vector<fs::path> kept;
    for (int i = 0; i < kResults; ++i) {
        // Mirrors the SQL above. Of the 1,080 rows below the cutoff group, 22 are multiples of 50
        // and 120 multiples of 9, with 3 in both, so 1,080 - 22 - 120 + 3 = 941 are due.
        const bool due = i % 50 != 0 && i < kResults - 20 && i % 9 != 0;
        const auto folder = spool / fmt::format("{:08}-0000-4000-8000-000000000000", i);
        if (i % 100 == 1 || i % 100 == 0) {  // a folder for some of them
            // Of the 22 folders, the 11 at multiples of 100 belong to pending rows. Of the other
            // 11, number 801 is a multiple of 9 and is kept too, which leaves 10 to be removed.
            test_support::write_file(folder / "bild.jpg", "jpeg");
            (due ? gone : kept).push_back(folder);
        }
        if (due) ++want_deleted;
    }
    auto n = queue->purge_uploaded_results(std::chrono::seconds(86'400), now, spool);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, want_deleted);
    const auto remaining = Queue::recent_results(path, kResults).value();
    // 159 rows remain: 22 pending, 20 at the cutoff and 117 held back by a retryable file.
    EXPECT_EQ(remaining.size(), kResults - want_deleted);
    for (const auto& r : remaining) {
        const bool pending = !r.uploaded_at;
        EXPECT_TRUE(pending || *r.uploaded_at >= cutoff || has_retryable_skipped_file(r.skipped_files_json))
            << r.uuid.to_string();
    }
    for (const auto& folder : gone) EXPECT_FALSE(fs::exists(folder)) << folder;
    for (const auto& folder : kept) EXPECT_TRUE(fs::exists(folder / "bild.jpg")) << folder;
    // A second run finds nothing, so the first one did not stop while due rows were left.
    EXPECT_EQ(queue->purge_uploaded_results(std::chrono::seconds(86'400), now, spool).value(), 0u);
}

TEST_F(QueueResults, PurgeWithoutFolderOrWithAnUnremovableOneStillDeletesTheRow) {
    Uuid no_folder = result();
    Uuid locked = result();
    ASSERT_TRUE(queue->mark_uploaded(no_folder, 1));
    ASSERT_TRUE(queue->mark_uploaded(locked, 1));
    auto folder = spool_folder(locked);
    // Without write permission the folder's file cannot be removed (unless the tests run as root,
    // where this only shows that the row goes either way).
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    // The retention also comes as a plain number of seconds.
    EXPECT_EQ(queue->purge_uploaded_results(std::int64_t{0}, 100, spool).value(), 2u);
    EXPECT_FALSE(stored(no_folder));
    EXPECT_FALSE(stored(locked));
    std::error_code ec;
    // Gives the permissions back so that the temporary directory can be cleaned up. The error code
    // variant is used because the folder may already be gone, and that must not throw.
    fs::permissions(folder, fs::perms::owner_all, ec);
}

TEST_F(QueueResults, PurgeRemovesOnlyDirectChildrenOfTheSpoolNamedByAUuid) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    // Stored ids that would point elsewhere if they were joined to the spool path as they are.
    fs::path outside = dir / "outside";
    test_support::write_file(outside / "keep.txt", "wichtig");
    test_support::write_file(spool / "nested" / "x" / "keep.txt", "wichtig");
    // Joined to the spool, ../outside leaves it, an absolute path replaces it entirely, nested/x
    // reaches a grandchild, and the dots name its parent or the spool itself.
    const std::vector<std::string> hostile = {"../outside", outside.string(), "nested/x", "..", ".", ""};
    for (const auto& id : hostile) {
        // Raw SQL is needed because the queue's insert takes a Uuid, which cannot hold these
        // texts.
        raw_exec(path, fmt::format("INSERT INTO results (uuid, device_id, values_json, attachments_json, uploaded_at, "
                                   "created_at) VALUES ('{}', 'd', '[]', '[]', 1, 1)",
                                   id));
    }
    // A result folder that is a symbolic link to a folder outside the spool: the link goes, the target stays.
    Uuid linked = result();
    ASSERT_TRUE(queue->mark_uploaded(linked, 1));
    test_support::create_directory_symlink(outside, spool / linked.to_string());
    // A real folder with a link inside: the link is removed, not followed.
    Uuid with_link = result();
    ASSERT_TRUE(queue->mark_uploaded(with_link, 1));
    spool_folder(with_link);
    test_support::create_directory_symlink(outside, spool / with_link.to_string() / "link");

    auto n = queue->purge_uploaded_results(0s, 100, spool);
    ASSERT_TRUE(n) << n.error().display();
    // The rows with unusable ids are deleted and counted as well; only the removal of a folder is
    // left out for them.
    EXPECT_EQ(*n, hostile.size() + 2);
    EXPECT_EQ(test_support::read_file(outside / "keep.txt"), "wichtig");
    EXPECT_EQ(test_support::read_file(spool / "nested" / "x" / "keep.txt"), "wichtig");
    EXPECT_TRUE(fs::exists(spool));
    // symlink_status looks at the link itself instead of following it, so a link left behind would
    // be noticed even if its target were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(spool / linked.to_string())));
    EXPECT_FALSE(fs::exists(spool / with_link.to_string()));
}

TEST_F(QueueResults, FoldersAreRemovedOnlyAfterTheCommit) {
    Uuid id = result();
    ASSERT_TRUE(queue->mark_uploaded(id, 1));
    auto folder = spool_folder(id);
    // The DELETE fails after the rows were read: the rows roll back, so the folder must stay.
    raw_exec(path, "CREATE TRIGGER keep BEFORE DELETE ON results BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;");
    // Were the folder removed before the commit, this failure would leave a stored result without
    // its files.
    auto n = queue->purge_uploaded_results(0s, 100, spool);
    ASSERT_FALSE(n);
    EXPECT_TRUE(stored(id));
    EXPECT_TRUE(fs::exists(folder / "bild.jpg"));
    raw_exec(path, "DROP TRIGGER keep");
    // Once the trigger is gone, the same call deletes row and folder: the failed run left the
    // result in a state that can be purged later.
    EXPECT_EQ(queue->purge_uploaded_results(0s, 100, spool).value(), 1u);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(QueueResults, RecentResultsNewestFirstAndNeverCreatesTheFile) {
    // A database that does not exist reads as an empty list, not as an error, and looking must not
    // leave a new file behind.
    EXPECT_TRUE(Queue::recent_results(dir / "none.sqlite", 10).value().empty());
    EXPECT_FALSE(fs::exists(dir / "none.sqlite"));
    // Two results share the creation time 20, and the one inserted later comes first. The one
    // created at 5 is inserted last but still listed last, so creation time outranks insertion
    // order.
    Uuid first = result("A", "[]", 20);
    Uuid second = result("A", "[]", 20);
    Uuid old = result("A", "[]", 5);
    auto list = Queue::recent_results(path, 10);
    ASSERT_TRUE(list);
    std::vector<Uuid> ids;
    for (auto& r : *list) ids.push_back(r.uuid);
    EXPECT_EQ(ids, (std::vector<Uuid>{second, first, old}));
    EXPECT_TRUE(Queue::recent_results(path, 0).value().empty());
    EXPECT_EQ(Queue::recent_results(path, 1).value().size(), 1u);
    // The largest limit a caller may pass answers every row; it is no size to make room for.
    constexpr auto kLargest = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(Queue::recent_results(path, kLargest).value().size(), 3u);
    // An opened reader has to cope with the same largest limit as the static call that takes a
    // path.
    auto reader = QueueReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->recent_results(kLargest).value().size(), 3u);
}

TEST(QueueSkippedFiles, RetryableOnlyWhenTheListParsesAndHasARetryableEntry) {
    struct Case {
        // An empty optional stands for a NULL column, that is, no skipped files recorded.
        std::optional<std::string> text;
        bool want;
    };
    // A text that cannot be read as a whole answers false, even if it contains a retryable entry:
    // a missing reason, a repeated key or extra text after the array is enough. A missing
    // retryable key is different and counts as true, while an explicit null does not. False means
    // the purge may delete the result.
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {"[]", false},
        {R"([{"file":"a","reason":"r","retryable":false}])", false},
        {R"([{"file":"a","reason":"r","retryable":false},{"file":"b","reason":"r","retryable":true}])", true},
        {R"([{"file":"a","reason":"r"}])", true},  // no key: retryable
        {R"([{"file":"a","reason":"r","retryable":null}])", false},
        {R"([{"file":"a","retryable":true}])", false},  // reason missing: unreadable
        {R"([{"file":"a","reason":"r","retryable":true,"retryable":true}])", false},
        {R"([{"file":"a","reason":"r","retryable":true}] [])", false},
        {"kaputt", false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> view;
        // The view points into c.text, which outlives the call because the table is only iterated
        // by reference.
        if (c.text) view = *c.text;
        EXPECT_EQ(has_retryable_skipped_file(view), c.want) << c.text.value_or("<NULL>");
    }
}

}  // namespace
