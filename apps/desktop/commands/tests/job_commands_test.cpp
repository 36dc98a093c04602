// The jobs list, clearing finished jobs and the archive folder, through the dispatcher on seeded
// queue databases.
#include "job_fixture.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;

using JobCommands = JobFixture;

std::vector<std::string> listed_ids(const nlohmann::json& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j["job_id"]);
    return out;
}

TEST_F(JobCommands, WithoutDatabaseNothingIsListedClearedOrFound) {
    EXPECT_EQ(ok("recent_jobs", {{"limit", 200}}), nlohmann::json::array());
    EXPECT_EQ(ok("clear_finished_jobs"), 0);
    EXPECT_EQ(ok("clear_finished_jobs", {{"tenantId", "t1"}}), 0);
    EXPECT_EQ(fails("reveal_job_file", {{"jobId", id(1)}}), "Auftrag nicht gefunden");
    EXPECT_FALSE(fs::exists(state->queue_path));  // none of them created the database
    EXPECT_TRUE(codes().empty());
}

TEST_F(JobCommands, RecentJobsAreSummarisedNewestFirst) {
    seed(job(id(1), exam_payload("Muster", "Eva"), "received", 100) +
         job(id(2), content_payload(),
             "sent_to_device", 300, "NULL") +
         job(id(3), "{}", "failed", 200) +  // blanked by the retention pass
         job(id(4), "nicht lesbar", "timeout", 200) +
         job(id(5), exam_payload("Muster", ""), "cancelled", 50) +
         job(id(6), R"({"type":"invalid","reason":"Unbekannter Payload-Typ: x"})", "failed", 40) +
         "UPDATE jobs SET error = 'Gerät offline' WHERE uuid = '" + id(2) + "';");

    const auto all = ok("recent_jobs", {{"limit", 200}});
    // Same created_at: the later insertion first.
    EXPECT_EQ(listed_ids(all), (std::vector<std::string>{id(2), id(4), id(3), id(1), id(5), id(6)}));
    struct Row {
        int n;
        std::string kind;
        nlohmann::json name;
        nlohmann::json birth;
    };
    for (const Row& r : std::vector<Row>{{1, "exam_order", "Muster, Eva", "01021980"},
                                         {2, "gdt_file", "Muster, Eva", "01021980"},
                                         {3, "invalid", nullptr, nullptr},
                                         {4, "invalid", nullptr, nullptr},
                                         {5, "exam_order", "Muster, ", "01021980"},
                                         {6, "invalid", nullptr, nullptr}}) {
        const auto row = *std::find_if(all.begin(), all.end(), [&](const auto& j) { return j["job_id"] == id(r.n); });
        EXPECT_EQ(row["kind"], r.kind) << r.n;
        EXPECT_EQ(row["patient_name"], r.name) << r.n;
        EXPECT_EQ(row["patient_geburtsdatum"], r.birth) << r.n;
    }

    // The whole row, keys in their order; nothing else of the patient or the file leaves.
    const Outcome newest = call("recent_jobs", {{"limit", 1}});
    ASSERT_TRUE(newest) << newest.error();
    EXPECT_EQ(*newest, R"([{"job_id":")" + id(2) +
                           R"(","tenant_id":null,"created_at":300,"status":"sent_to_device","kind":"gdt_file",)"
                           R"("patient_name":"Muster, Eva","patient_geburtsdatum":"01021980",)"
                           R"("error":"Gerät offline"}])");
    EXPECT_EQ(ok("recent_jobs", {{"limit", 0}}), nlohmann::json::array());
    EXPECT_EQ(ok("recent_jobs", {{"limit", 2}}).size(), 2u);

    // A stored status that is no status fails the whole list with the queue's text.
    seed(job(id(7), "{}", "verschollen", 10));
    EXPECT_TRUE(fails("recent_jobs", {{"limit", 200}}).starts_with("Korrupter Datenbank-Wert: "));
}

TEST_F(JobCommands, ClearingTakesOnlyFinishedJobsOfTheAccountAndArchivesTheirFiles) {
    const std::string gdt = content_payload(R"("filename":"ANF.GDT",)");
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
         "VALUES ('" + id(99) + "', '" + id(6) + "', 'dev', '[]', '[]', 'A', 1);");

    EXPECT_EQ(ok("clear_finished_jobs", {{"tenantId", "A"}}), 3);
    auto left = listed_ids(ok("recent_jobs", {{"limit", 200}}));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{id(4), id(5), id(6), id(7), id(8)}));
    EXPECT_EQ(test_support::read_file(state->archive_dir / "2023-11-14" / "ANF.GDT"), kContent);
    auto events = state->event_log_handle->recent(500);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "jobs_cleared");
    EXPECT_EQ(events[0].level, proxy_core::records::EventLevel::Info);
    EXPECT_EQ(events[0].message, "Abgeschlossene Aufträge gelöscht: 3");
    EXPECT_EQ(events[0].tenant_id, std::optional<std::string>("A"));

    // Without an account: every account's and those without one.
    EXPECT_EQ(ok("clear_finished_jobs", {{"tenantId", nullptr}}), 2);
    left = listed_ids(ok("recent_jobs", {{"limit", 200}}));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{id(4), id(5), id(6)}));
    events = state->event_log_handle->recent(500);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].message, "Abgeschlossene Aufträge gelöscht: 2");
    EXPECT_EQ(events[1].tenant_id, std::nullopt);

    // Nothing left to clear is still a clearing that ran.
    EXPECT_EQ(ok("clear_finished_jobs"), 0);
    EXPECT_EQ(state->event_log_handle->recent(500).back().message, "Abgeschlossene Aufträge gelöscht: 0");
}

TEST_F(JobCommands, ClearingKeepsTheJobsWhoseFileCannotBeArchived) {
    test_support::write_file(state->archive_dir, "kein Verzeichnis");
    seed(job(id(1), content_payload(), "uploaded",
             10) +
         job(id(2), exam_payload("M", "E"), "failed", 10));

    EXPECT_TRUE(fails("clear_finished_jobs").starts_with("I/O-Fehler: "));
    EXPECT_EQ(listed_ids(ok("recent_jobs", {{"limit", 200}})), std::vector<std::string>{id(1)});
    const auto events = state->event_log_handle->recent(500);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Abgeschlossene Aufträge gelöscht: 1");
}

TEST_F(JobCommands, ClearingReportsADatabaseThatCannotBeOpened) {
    test_support::write_file(state->queue_path, std::string(4096, 'x'));
    EXPECT_TRUE(fails("clear_finished_jobs").starts_with("SQLite-Fehler: "));
    EXPECT_TRUE(codes().empty());
}

TEST_F(JobCommands, ArchiveFolderIsCreatedAndOpened) {
    EXPECT_EQ(ok("open_archive_folder"), nullptr);
    EXPECT_TRUE(fs::is_directory(state->archive_dir));
    EXPECT_EQ(opener.urls, std::vector<std::string>{"file://" + state->archive_dir.string()});
    EXPECT_EQ(ok("open_archive_folder"), nullptr);  // an existing folder is fine
    EXPECT_EQ(opener.urls.size(), 2u);

    opener.fail = platform::PlatformError(platform::PlatformError::Open, "kein Dateimanager");
    EXPECT_EQ(fails("open_archive_folder"), "Adresse konnte nicht geöffnet werden: kein Dateimanager");

    opener.urls.clear();
    fs::remove_all(state->archive_dir);
    test_support::write_file(state->archive_dir, "kein Verzeichnis");
    EXPECT_TRUE(fails("open_archive_folder").starts_with("Archiv-Verzeichnis konnte nicht angelegt werden: "));
    EXPECT_TRUE(opener.urls.empty());
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
