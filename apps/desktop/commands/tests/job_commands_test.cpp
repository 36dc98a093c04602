// The jobs list, clearing finished jobs and the archive folder, through the dispatcher on seeded
// queue databases.
#include "job_fixture.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;

using JobCommands = JobFixture;

// Keeps the order of the answer, so a comparison with a fixed list also checks the sorting. Tests
// that do not care about order sort the result first.
std::vector<std::string> listed_ids(const nlohmann::json& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j["job_id"]);
    return out;
}

TEST_F(JobCommands, WithoutDatabaseNothingIsListedClearedOrFound) {
    EXPECT_EQ(ok("recent_jobs", {{"limit", 200}}), nlohmann::json::array());
    EXPECT_EQ(ok("clear_finished_jobs"), 0);
    EXPECT_EQ(ok("clear_finished_jobs", {{"tenantId", "t1"}}), 0);
    // Without a database a job is reported as not found, the same text a user can understand, and
    // not as a database error.
    EXPECT_EQ(fails("reveal_job_file", {{"jobId", id(1)}}), "Auftrag nicht gefunden");
    EXPECT_FALSE(fs::exists(state->queue_path));  // none of them created the database
    // Clearing without a database records no event. With a database, even a clearing that removes
    // nothing records one.
    EXPECT_TRUE(codes().empty());
}

TEST_F(JobCommands, RecentJobsAreSummarisedNewestFirst) {
    // The times are 300 for job 2, 200 for jobs 3 and 4, then 100, 50 and 40, so insertion order
    // and listing order differ. The error text of job 2 is set by an UPDATE after the inserts.
    seed(job(id(1), exam_payload("Muster", "Eva"), "received", 100) +
         job(id(2), content_payload(), "sent_to_device", 300, "NULL") +
         job(id(3), "{}", "failed", 200) +  // blanked by the retention pass
         job(id(4), "nicht lesbar", "timeout", 200) + job(id(5), exam_payload("Muster", ""), "cancelled", 50) +
         job(id(6), R"({"type":"invalid","reason":"Unbekannter Payload-Typ: x"})", "failed", 40) +
         "UPDATE jobs SET error = 'Gerät offline' WHERE uuid = '" + id(2) + "';");

    const auto all = ok("recent_jobs", {{"limit", 200}});
    // Same created_at: the later insertion first.
    EXPECT_EQ(listed_ids(all), (std::vector<std::string>{id(2), id(4), id(3), id(1), id(5), id(6)}));
    // Name and birth date are JSON values because they are null, not empty strings, when the
    // payload cannot be read.
    struct Row {
        int n;
        std::string kind;
        nlohmann::json name;
        nlohmann::json birth;
    };
    // The name is joined as surname, comma, first name, and the separator stays when the first
    // name is empty, as in "Muster, " for job 5. A blanked payload, unreadable text and a stored
    // type "invalid" all end as the same kind with null fields; the stored reason is not shown as
    // the error.
    for (const Row& r : std::vector<Row>{{1, "exam_order", "Muster, Eva", "01021980"},
                                         {2, "gdt_file", "Muster, Eva", "01021980"},
                                         {3, "invalid", nullptr, nullptr},
                                         {4, "invalid", nullptr, nullptr},
                                         {5, "exam_order", "Muster, ", "01021980"},
                                         {6, "invalid", nullptr, nullptr}}) {
        // Looked up by id, since the position in the list does not follow n.
        const auto row = *std::find_if(all.begin(), all.end(), [&](const auto& j) { return j["job_id"] == id(r.n); });
        EXPECT_EQ(row["kind"], r.kind) << r.n;
        EXPECT_EQ(row["patient_name"], r.name) << r.n;
        EXPECT_EQ(row["patient_geburtsdatum"], r.birth) << r.n;
    }

    // The whole row, keys in their order; nothing else of the patient or the file leaves.
    const Outcome newest = call("recent_jobs", {{"limit", 1}});
    ASSERT_TRUE(newest) << newest.error();
    // Compared as raw text, because parsed JSON would not show a changed key order. A field added
    // to the row breaks this comparison, which guards against patient data leaking into the list.
    EXPECT_EQ(*newest, R"([{"job_id":")" + id(2) +
                           R"(","tenant_id":null,"created_at":300,"status":"sent_to_device","kind":"gdt_file",)"
                           R"("patient_name":"Muster, Eva","patient_geburtsdatum":"01021980",)"
                           R"("error":"Gerät offline"}])");
    EXPECT_EQ(ok("recent_jobs", {{"limit", 0}}), nlohmann::json::array());
    EXPECT_EQ(ok("recent_jobs", {{"limit", 2}}).size(), 2u);

    // A stored status that is no status fails the whole list with the queue's text.
    seed(job(id(7), "{}", "verschollen", 10));
    // Job 7 is the oldest row, but the limit of 200 still reaches it. One bad status costs the
    // whole answer, unlike an unreadable payload, which only marks its own row as invalid.
    EXPECT_TRUE(fails("recent_jobs", {{"limit", 200}}).starts_with("Korrupter Datenbank-Wert: "));
}

// A text as an SQL literal; a NUL byte, which a literal cannot hold, is joined in with char(0).
std::string sql_text(std::string_view text) {
    // Starts and ends with a quote, so an empty text becomes '' and not NULL.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // SQL writes a quote inside a literal as two quotes.
            out += "''";
        } else if (c == '\0') {
            // Closes the literal, joins the NUL and opens a new one: a, NUL, b becomes 'a' ||
            // char(0) || 'b'. The result is an expression, which works wherever VALUES takes a
            // value.
            out += "' || char(0) || '";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The whole answer, byte for byte, over payloads that are read (escapes, non-ASCII, numbers and
// nesting the reader must pass over) and payloads that are not (every such one is "invalid"), with
// error and account texts the writer has to escape. (Text columns that are not UTF-8 fail the whole
// list before any JSON is read.)
TEST_F(JobCommands, TheListAnswerKeepsItsBytesForEveryKindOfStoredText) {
    // A valid patient object without a comma after it, as it comes last in the payloads built
    // below.
    const std::string pat =
        R"("patient":{"nummer":"7","name":"N","vorname":"V","geburtsdatum":"01021980","geschlecht":"2"})";
    // Puts extra members between the fixed ones and the patient. The extra text must be empty or
    // end with its own comma; otherwise the payload is broken for a reason the row did not mean to
    // test.
    const auto exam = [&](std::string_view extra) {
        return fmt::format(R"({{"type":"exam_order","device_id":"dev","untersuchungsart":"EKG",{}{}}})", extra, pat);
    };
    // The payload is raw text that still goes through sql_text. The other two are placed in the
    // statement as they are, so they must already be SQL, such as 'x' || char(1).
    struct Row {
        std::string payload;
        std::string error;   // SQL literal or NULL
        std::string tenant;  // SQL literal or NULL
    };
    // The first six rows can be read and the rest cannot; the expected text below depends on that
    // split and order. Several rows sit on a limit: 511 arrays inside the payload object make 512
    // levels and are read, while 512 arrays make 513 and are refused. 1e-400 is accepted but 1e400
    // is too large. A second "type" key, text or a NUL after the object, a leading byte order mark
    // and a number where the patient needs a string also make a row invalid.
    const std::vector<Row> rows = {
        {R"({"type":"exam_order","device_id":"d","untersuchungsart":"u","patient":{"nummer":"1",)"
         R"("name":"M\u00fcller \"Q\" \\ \/ \b\f\n\r\t\u0001\u001f\u007f","vorname":"\ud83d\ude00 J\u00F6","geburtsdatum":"\u0000x","geschlecht":"w"}})",
         "NULL", "'t1'"},
        {"{\"type\":\"exam_order\",\"device_id\":\"d\",\"untersuchungsart\":\"u\",\"patient\":{\"nummer\":\"1\","
         "\"name\":\"J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80\",\"vorname\":\"\x7f\",\"geburtsdatum\":\"\",\"geschlecht\":\"\"}}",
         "'Fehler \"x\" \\ ' || char(1) || char(10) || char(31) || ' \xc3\xa4'", "'Praxis \xc3\x9c'"},
        {content_payload(R"("filename":"A.GDT",)"), "''", "NULL"},
        {" \r\n\t{ \"ty\\u0070e\" : \"exam_order\" ,\r\n\"device_id\":\"dev\",\"untersuchungsart\":\"EKG\","
         R"("x":[1,-0,0.5,-1.5e-3,1E+2,1e-400,12345678901234567890123,18446744073709551615,-9223372036854775808,)"
         R"(true,false,null,{},[],{"a":[[[{"b":"\u20ac"}]]]}],)" +
             pat + "}\t\n",
         "NULL", "'t2'"},
        {exam(R"("x":")" + std::string(512, 'a') + R"(",)"), "NULL", "NULL"},
        {exam(std::string(R"("x":)") + std::string(511, '[') + std::string(511, ']') + ","), "NULL", "NULL"},
        // Not read: the reader refuses them, the row stays and says "invalid".
        {exam(std::string(R"("x":)") + std::string(512, '[') + std::string(512, ']') + ","), "NULL", "NULL"},
        {exam(R"("x":1e400,)"), "NULL", "NULL"},
        {exam(R"("x":-1e400,)"), "NULL", "NULL"},
        {exam("\"x\":\"a\tb\","), "NULL", "NULL"},
        {exam(R"("x":"\ud800",)"), "NULL", "NULL"},
        {exam(R"("x":"\udc00",)"), "NULL", "NULL"},
        {exam(R"("x":"\ud800\u0041",)"), "NULL", "NULL"},
        {exam(R"("x":"\x",)"), "NULL", "NULL"},
        {exam(R"("x":"\u12G4",)"), "NULL", "NULL"},
        {exam(R"("x":01,)"), "NULL", "NULL"},
        {exam(R"("x":1.,)"), "NULL", "NULL"},
        {exam(R"("x":.5,)"), "NULL", "NULL"},
        {exam(R"("x":+1,)"), "NULL", "NULL"},
        {exam(R"("x":1e,)"), "NULL", "NULL"},
        {exam(R"("x":-,)"), "NULL", "NULL"},
        {exam(R"("x":tru,)"), "NULL", "NULL"},
        {exam(R"("x":[1,],)"), "NULL", "NULL"},
        {exam(R"("type":"gdt_file",)"), "NULL", "NULL"},
        {exam("") + " x", "NULL", "NULL"},
        {exam("") + std::string(1, '\0'), "NULL", "NULL"},
        {"\xef\xbb\xbf" + exam(""), "NULL", "NULL"},
        {exam("").substr(0, 40), "NULL", "NULL"},
        {"", "NULL", "NULL"},
        {"[]", "NULL", "NULL"},
        {R"({"type":"exam_order","device_id":"d","untersuchungsart":"u","patient":{"nummer":1,"name":"N","vorname":"V","geburtsdatum":"","geschlecht":""}})",
         "NULL", "NULL"},
        {R"({"type":"anders"})", "NULL", "NULL"},
    };
    std::string sql;
    // Each row is one second older than the one before, so newest first gives the rows back in the
    // order written here: the first has 1000, the seventh 994.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        sql += fmt::format("INSERT INTO jobs VALUES ('{}', 'dev', {}, 'failed', {}, {}, {}, {});",
                           id(static_cast<int>(i + 1)), sql_text(rows[i].payload), rows[i].error, 1000 - i, 1000 - i,
                           rows[i].tenant);
    }
    seed(sql);
    const Outcome answer = call("recent_jobs", {{"limit", 200}});
    ASSERT_TRUE(answer) << answer.error();
    // The rows that are read, then one "invalid" row for each of the others.
    std::string expected =
        R"json([{"job_id":"00000000-0000-4000-8000-000000000001","tenant_id":"t1","created_at":1000,"status":"failed","kind":"exam_order","patient_name":"Müller \"Q\" \\ / \b\f\n\r\t\u0001\u001f)json"
        "\x7f"
        R"json(, 😀 Jö","patient_geburtsdatum":"\u0000x","error":null},)json"
        R"json({"job_id":"00000000-0000-4000-8000-000000000002","tenant_id":"Praxis Ü","created_at":999,"status":"failed","kind":"exam_order","patient_name":"Jürgen € 😀, )json"
        "\x7f"
        R"json(","patient_geburtsdatum":"","error":"Fehler \"x\" \\ \u0001\n\u001f ä"},)json"
        R"json({"job_id":"00000000-0000-4000-8000-000000000003","tenant_id":null,"created_at":998,"status":"failed","kind":"gdt_file","patient_name":"Muster, Eva","patient_geburtsdatum":"01021980","error":""},)json"
        R"json({"job_id":"00000000-0000-4000-8000-000000000004","tenant_id":"t2","created_at":997,"status":"failed","kind":"exam_order","patient_name":"N, V","patient_geburtsdatum":"01021980","error":null},)json"
        R"json({"job_id":"00000000-0000-4000-8000-000000000005","tenant_id":null,"created_at":996,"status":"failed","kind":"exam_order","patient_name":"N, V","patient_geburtsdatum":"01021980","error":null},)json"
        R"json({"job_id":"00000000-0000-4000-8000-000000000006","tenant_id":null,"created_at":995,"status":"failed","kind":"exam_order","patient_name":"N, V","patient_geburtsdatum":"01021980","error":null})json";
    // Starts at 7, the first refused row. A new readable row has to go before it, with its own
    // expected text and a higher start here.
    for (std::size_t n = 7; n <= rows.size(); ++n) {
        // Row n was stored with index n - 1, so its time is 1000 - (n - 1) = 1001 - n, or 994 for
        // row 7. The leading comma joins it to the row before.
        expected +=
            fmt::format(R"(,{{"job_id":"{}","tenant_id":null,"created_at":{},"status":"failed","kind":"invalid",)"
                        R"("patient_name":null,"patient_geburtsdatum":null,"error":null}})",
                        id(static_cast<int>(n)), 1001 - n);
    }
    // Only the closing bracket is left to add; comparing the bytes catches differences in escaping
    // that parsing would hide.
    EXPECT_EQ(*answer, expected + "]");
}

TEST_F(JobCommands, ClearingTakesOnlyFinishedJobsOfTheAccountAndArchivesTheirFiles) {
    const std::string gdt = content_payload(R"("filename":"ANF.GDT",)");
    // Jobs 1 to 3 are the ones account A may lose. Jobs 5 and 6 have a finished status too, but
    // the rows added to job_status_queue and results hold them back, because deleting them would
    // drop work still waiting to be sent. Jobs 7 and 8 belong to another account and to none.
    seed(job(id(1), gdt, "uploaded", 1'700'000'000, "'A'") +           // archived, then deleted
         job(id(2), exam_payload("M", "E"), "failed", 1, "'A'") +        // deleted
         job(id(3), exam_payload("M", "E"), "result_processed", 1, "'A'") +
         job(id(4), exam_payload("M", "E"), "awaiting_result", 1, "'A'") +  // not finished
         job(id(5), exam_payload("M", "E"), "uploaded", 1, "'A'") +         // its report still queued
         job(id(6), exam_payload("M", "E"), "uploaded", 1, "'A'") +         // its result still pending
         job(id(7), exam_payload("M", "E"), "timeout", 1, "'B'") +
         job(id(8), exam_payload("M", "E"), "cancelled", 1, "NULL") +
         "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES ('" + id(5) +
         "', 'uploaded', 1, 'A');"
         "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, tenant_id, created_at) "
         "VALUES ('" +
         id(99) + "', '" + id(6) + "', 'dev', '[]', '[]', 'A', 1);");

    // Counts jobs 1, 2 and 3.
    EXPECT_EQ(ok("clear_finished_jobs", {{"tenantId", "A"}}), 3);
    auto left = listed_ids(ok("recent_jobs", {{"limit", 200}}));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{id(4), id(5), id(6), id(7), id(8)}));
    // The file is kept in a folder named after the day: 1'700'000'000 seconds is 14 November 2023
    // in UTC.
    EXPECT_EQ(test_support::read_file(state->archive_dir / "2023-11-14" / "ANF.GDT"), kContent);
    auto events = state->event_log_handle->recent(500);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "jobs_cleared");
    EXPECT_EQ(events[0].level, proxy_core::event_log::EventLevel::Info);
    EXPECT_EQ(events[0].message, "Abgeschlossene Aufträge gelöscht: 3");
    // The event carries the account the clearing was limited to, and no account when it ran for
    // all.
    EXPECT_EQ(events[0].tenant_id, std::optional<std::string>("A"));

    // Without an account: every account's and those without one.
    EXPECT_EQ(ok("clear_finished_jobs", {{"tenantId", nullptr}}), 2);
    left = listed_ids(ok("recent_jobs", {{"limit", 200}}));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{id(4), id(5), id(6)}));
    events = state->event_log_handle->recent(500);
    // The event of the first clearing is still at index 0, so the new one is at index 1.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].message, "Abgeschlossene Aufträge gelöscht: 2");
    EXPECT_EQ(events[1].tenant_id, std::nullopt);

    // Nothing left to clear is still a clearing that ran.
    EXPECT_EQ(ok("clear_finished_jobs"), 0);
    EXPECT_EQ(state->event_log_handle->recent(500).back().message, "Abgeschlossene Aufträge gelöscht: 0");
}

TEST_F(JobCommands, ClearingKeepsTheJobsWhoseFileCannotBeArchived) {
    // A plain file in the place of the archive folder makes it impossible to create the folder
    // below it, which forces the archiving to fail.
    test_support::write_file(state->archive_dir, "kein Verzeichnis");
    // Only job 1 has a file to archive. Job 2 is an exam order and can be deleted without touching
    // the archive.
    seed(job(id(1), content_payload(), "uploaded", 10) + job(id(2), exam_payload("M", "E"), "failed", 10));

    // The call fails, yet job 2 is gone: a failed archive step does not undo the deletions that
    // worked. Job 1 must stay, since its row holds the only copy of the file.
    EXPECT_TRUE(fails("clear_finished_jobs").starts_with("I/O-Fehler: "));
    EXPECT_EQ(listed_ids(ok("recent_jobs", {{"limit", 200}})), std::vector<std::string>{id(1)});
    const auto events = state->event_log_handle->recent(500);
    ASSERT_EQ(events.size(), 1u);
    // The event counts what was really deleted, so it is recorded even though the caller gets an
    // error.
    EXPECT_EQ(events[0].message, "Abgeschlossene Aufträge gelöscht: 1");
}

TEST_F(JobCommands, ClearingReportsADatabaseThatCannotBeOpened) {
    // 4096 bytes of x are no SQLite header, so the file exists but cannot be used as a database.
    // This must be told apart from a missing file, which counts as nothing to clear.
    test_support::write_file(state->queue_path, std::string(4096, 'x'));
    EXPECT_TRUE(fails("clear_finished_jobs").starts_with("SQLite-Fehler: "));
    // No clearing took place, so there is no event, unlike the failed archiving above.
    EXPECT_TRUE(codes().empty());
}

TEST_F(JobCommands, ArchiveFolderIsCreatedAndOpened) {
    EXPECT_EQ(ok("open_archive_folder"), nullptr);
    EXPECT_TRUE(fs::is_directory(state->archive_dir));
    // Skipping leaves the test here, so the checks of the address and of the error texts below do
    // not run in that case. The creation of the folder has already been checked.
    if (test_support::wine_escapes_letters_of(state->archive_dir))
        GTEST_SKIP() << "Wine's file: address of a folder beyond ASCII";
    EXPECT_EQ(opener.urls, std::vector<std::string>{test_support::file_address(state->archive_dir)});
    EXPECT_EQ(ok("open_archive_folder"), nullptr);  // an existing folder is fine
    EXPECT_EQ(opener.urls.size(), 2u);

    // The folder exists at this point, so the error can only come from opening it. The opener's
    // own text is kept behind the command's prefix.
    opener.fail = platform::PlatformError(platform::PlatformError::Open, "kein Dateimanager");
    EXPECT_EQ(fails("open_archive_folder"), "Adresse konnte nicht geöffnet werden: kein Dateimanager");

    // Forgets the earlier addresses, so the last check sees only what the next call opens.
    opener.urls.clear();
    fs::remove_all(state->archive_dir);
    // A plain file now blocks the folder's path. The command must stop at creating the folder and
    // never hand the address to the opener.
    test_support::write_file(state->archive_dir, "kein Verzeichnis");
    EXPECT_TRUE(fails("open_archive_folder").starts_with("Archiv-Verzeichnis konnte nicht angelegt werden: "));
    EXPECT_TRUE(opener.urls.empty());
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
