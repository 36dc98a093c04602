// The road of a job through a running main loop: from the cloud's open list to the device's export
// directory, and from a result file in the import directory to an account's upload.
#include <gtest/gtest.h>

#include "engine_road_test_util.hpp"
#include "proxy_core/connectors/gdt/submit.hpp"
#include "proxy_core/engine/dispatch.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using namespace engine_test;
using records::JobStatus;

TEST_F(Road, AnExamOrderReachesItsDeviceOnceAndEveryStatusIsReportedOnce) {
    const Uuid id = Uuid::new_v4();
    start({tenant("A", "CA")}, {gdt_device("D1", {"CA"})});
    open_list("A", {{id, exam("D1", "4711")}, {id, exam("D1", "4711")}});  // listed twice in one list
    ASSERT_TRUE(reaches(id, JobStatus::AwaitingResult));
    ASSERT_TRUE(fs::exists(request_file("D1")));
    EXPECT_NE(gdt_test::read_bytes(request_file("D1")).find("4711"), std::string::npos);

    // The device takes the request; the next poll lists the job again and nothing is written again.
    fs::remove(request_file("D1"));
    open_list("A", {{id, exam("D1", "4711")}});
    settle();
    EXPECT_FALSE(fs::exists(request_file("D1")));
    EXPECT_EQ(reported("A", id),
              (std::vector<JobStatus>{JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult}));
    std::size_t known = 0;
    for (const auto& e : logs.events()) known += e.message == "Job " + id.to_string() + " bereits bekannt (idempotent)";
    EXPECT_EQ(known, 2u);
}

TEST_F(Road, ABusyDeviceGetsTheRequestOnceThePreviousFileHasGone) {
    const Uuid id = Uuid::new_v4();
    auto d1 = gdt_device("D1", {"CA"});
    gdt_test::write_bytes(request_file("D1"), "the previous request");
    start({tenant("A", "CA")}, {d1});
    open_list("A", {{id, exam("D1", "4711")}});
    // Busy: retried every 20 ms, and the job stays received without any further report.
    ASSERT_TRUE(eventually([&] {
        std::size_t busy = 0;
        for (const auto& e : logs.events()) busy += e.message == "Davezizor busy für Job " + id.to_string();
        return busy >= 3;
    }));
    EXPECT_EQ(status(id), JobStatus::Received);
    EXPECT_EQ(reported("A", id), (std::vector<JobStatus>{JobStatus::Received}));
    EXPECT_EQ(gdt_test::read_bytes(request_file("D1")), "the previous request");  // never overwritten

    fs::remove(request_file("D1"));
    ASSERT_TRUE(reaches(id, JobStatus::AwaitingResult));
    settle();
    EXPECT_NE(gdt_test::read_bytes(request_file("D1")).find("4711"), std::string::npos);
    EXPECT_EQ(reported("A", id),
              (std::vector<JobStatus>{JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult}));
}

TEST_F(Road, ALabRequestGoesToTheSingleAccountsTargetEvenWithAnEmptyShareList) {
    const Uuid id = Uuid::new_v4(), without = Uuid::new_v4();
    auto account = tenant("A");  // the cloud has not told its identity yet
    account.lab_request_device_id = "LAB";
    start({account}, {gdt_device("LAB", {})});
    open_list("A", {{id, lab_file()}});
    ASSERT_TRUE(reaches(id, JobStatus::ResultProcessed));
    settle();
    EXPECT_EQ(gdt_test::read_bytes(export_dir("LAB") / "LAB.GDT"), "Hallo");
    EXPECT_EQ(job(id)->device_id, "LAB");
    EXPECT_EQ(reported("A", id),
              (std::vector<JobStatus>{JobStatus::Received, JobStatus::SentToDevice, JobStatus::ResultProcessed}));
    stop_loop();

    // The same account without a target: refused with the text the user sees.
    account.lab_request_device_id.reset();
    start({account}, {gdt_device("LAB", {})});
    open_list("A", {{id, lab_file()}, {without, lab_file()}});
    ASSERT_TRUE(reaches(without, JobStatus::Failed));
    settle();
    EXPECT_EQ(job(without)->error, std::string(kErrorNoLabTarget));
    EXPECT_EQ(job(without)->device_id, "");
    // One notice per engine run that sharing is not checked while the identity is unknown.
    EXPECT_EQ(activities("binding_identity_unknown_single").size(), 2u);
}

TEST_F(Road, JobsThatCannotGoAnywhereFailWithTheirReason) {
    auto a = tenant("A", "CA"), b = tenant("B", "CB"), nobody = tenant("N");
    auto other_kind = gdt_device("X1", {"CA"});
    other_kind.connector = "hl7";
    start({a, b, nobody}, {gdt_device("D1", {"CB"}), other_kind});
    struct Case {
        const char* name;
        std::string tenant;
        records::JobPayload payload;
        std::string error;
        const char* activity;
    };
    const std::vector<Case> cases{
        {"account identity unknown", "N", exam("D1", "1"), std::string(kErrorIdentityUnknown),
         "binding_identity_unknown"},
        {"device not shared", "A", exam("D1", "1"), std::string(kErrorNotShared), "job_device_not_shared"},
        {"device not configured", "A", exam("GONE", "1"), std::string(kErrorUnknownDevice), nullptr},
        {"connector not registered", "A", exam("X1", "1"), std::string(kErrorNoConnector), nullptr},
        {"invalid payload", "A", records::Invalid{"Unbekannter Payload-Typ: fax"}, "Unbekannter Payload-Typ: fax",
         nullptr},
        {"no lab target", "A", lab_file(), std::string(kErrorNoLabTarget), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid id = Uuid::new_v4();
        open_list(c.tenant, {{id, c.payload}});
        ASSERT_TRUE(reaches(id, JobStatus::Failed));
        settle();  // the report and the activity follow the stored status
        EXPECT_EQ(job(id)->error, c.error);
        EXPECT_EQ(reported(c.tenant, id), (std::vector<JobStatus>{JobStatus::Received, JobStatus::Failed}));
        if (c.activity) {
            auto found = activities(c.activity);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].tenant_id, c.tenant);
            EXPECT_EQ(found[0].level, event_log::EventLevel::Warn);
        }
    }
    EXPECT_EQ(activities("job_device_not_shared")[0].message,
              "Auftrag abgelehnt: Gerät \u201EGerät D1\" ist diesem Account nicht freigegeben");
    EXPECT_FALSE(fs::exists(request_file("D1")));
}

TEST_F(Road, AJobOverdueWhileTheProgramWasNotRunningTimesOutAtTheFirstTick) {
    const std::int64_t now = util::system_clock().unix_seconds();
    const Uuid late = Uuid::new_v4(), fresh = Uuid::new_v4(), elsewhere = Uuid::new_v4();
    ASSERT_TRUE(queue->insert_job(late, "D1", records::write_job_payload(exam("D1", "1")), now - 31 * 60, "A"));
    ASSERT_TRUE(queue->update_job_status(late, JobStatus::AwaitingResult, std::nullopt, now - 31 * 60));
    ASSERT_TRUE(queue->insert_job(fresh, "D1", records::write_job_payload(exam("D1", "2")), now - 29 * 60, "A"));
    ASSERT_TRUE(queue->update_job_status(fresh, JobStatus::SentToDevice, std::nullopt, now - 29 * 60));
    // An account that is not bound in this run is not watched.
    ASSERT_TRUE(queue->insert_job(elsewhere, "D1", "{}", now - 31 * 60, "GONE"));
    ASSERT_TRUE(queue->update_job_status(elsewhere, JobStatus::AwaitingResult, std::nullopt, now - 31 * 60));
    gdt_test::write_bytes(request_file("D1"), "still lying there");
    start({tenant("A", "CA")}, {gdt_device("D1", {"CA"})});
    ASSERT_TRUE(reaches(late, JobStatus::Timeout));
    settle();
    EXPECT_EQ(reported("A", late), (std::vector<JobStatus>{JobStatus::Timeout}));
    EXPECT_EQ(status(fresh), JobStatus::SentToDevice);
    EXPECT_EQ(status(elsewhere), JobStatus::AwaitingResult);
    EXPECT_TRUE(fs::exists(request_file("D1")));  // a time-out does not touch the device
}

TEST_F(Road, ABusyJobTimesOutFromItsLastOpenStatus) {
    const Uuid id = Uuid::new_v4();
    auto d1 = gdt_device("D1", {"CA"});
    d1.values["_test_timeout_ms"] = 300;
    gdt_test::write_bytes(request_file("D1"), "the previous request");
    timeout_check_interval = std::chrono::milliseconds(50);
    start({tenant("A", "CA")}, {d1});
    open_list("A", {{id, exam("D1", "1")}});
    ASSERT_TRUE(reaches(id, JobStatus::Timeout));
    // Once timed out, the busy retries leave it alone even when the device is free again.
    fs::remove(request_file("D1"));
    settle();
    EXPECT_EQ(status(id), JobStatus::Timeout);
    EXPECT_EQ(reported("A", id), (std::vector<JobStatus>{JobStatus::Received, JobStatus::Timeout}));
}

TEST_F(Road, CancellingOneJobNeverRemovesAnotherJobsRequestFile) {
    const Uuid first = Uuid::new_v4(), second = Uuid::new_v4(), third = Uuid::new_v4();
    start({tenant("A", "CA")}, {gdt_device("D1", {"CA"})});
    open_list("A", {{first, exam("D1", "1")}});
    ASSERT_TRUE(reaches(first, JobStatus::AwaitingResult));
    fs::remove(request_file("D1"));  // the device took the first request
    open_list("A", {{first, exam("D1", "1")}, {second, exam("D1", "2")}});
    ASSERT_TRUE(reaches(second, JobStatus::AwaitingResult));
    const std::string second_request = gdt_test::read_bytes(request_file("D1"));

    // The cloud withdraws the first job while the second one's request lies in the export directory.
    open_list("A", {{second, exam("D1", "2")}});
    ASSERT_TRUE(reaches(first, JobStatus::Cancelled));
    settle();
    EXPECT_EQ(gdt_test::read_bytes(request_file("D1")), second_request);
    EXPECT_EQ(reported("A", first).back(), JobStatus::Cancelled);

    // Withdrawing the second one takes its own request away; a job still waiting for a busy device
    // is cancelled without touching the device at all.
    gdt_test::write_bytes(export_dir("D1") / "other.txt", "x");
    open_list("A", {});
    ASSERT_TRUE(reaches(second, JobStatus::Cancelled));
    EXPECT_FALSE(fs::exists(request_file("D1")));
    gdt_test::write_bytes(request_file("D1"), "someone else's");
    open_list("A", {{third, exam("D1", "3")}});
    ASSERT_TRUE(eventually([&] { return reported("A", third).size() == 1; }));
    open_list("A", {});
    ASSERT_TRUE(reaches(third, JobStatus::Cancelled));
    EXPECT_EQ(gdt_test::read_bytes(request_file("D1")), "someone else's");
}

TEST_F(Road, ADeviceSharedByTwoAccountsGivesItsResultToTheOpenJobOrSetsItAside) {
    const Uuid for_b = Uuid::new_v4(), empty_job = Uuid::new_v4();
    start({tenant("A", "CA"), tenant("B", "CB")}, {gdt_device("D1", {"CA", "CB"}), gdt_device("D2", {})},
          /*run_devices=*/true);
    open_list("B", {{for_b, exam("D1", "42")}, {empty_job, exam("D1", "43")}});
    ASSERT_TRUE(reaches(for_b, JobStatus::AwaitingResult));
    fs::remove(request_file("D1"));  // the device takes it; the second job was busy until now
    ASSERT_TRUE(reaches(empty_job, JobStatus::AwaitingResult));

    // The open job's patient decides, and the job is done.
    const fs::path matched = drop_result("D1", "R1.GDT", {{8000, "6310"}, {3000, "42"}, {8410, "K"}, {8420, "4.1"}});
    ASSERT_TRUE(reaches(for_b, JobStatus::ResultProcessed));
    ASSERT_TRUE(eventually([&] { return !fs::exists(matched); }));
    auto pending = queue->pending_results();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    const auto& stored = pending->front();
    EXPECT_EQ(stored.tenant_id, "B");
    EXPECT_EQ(stored.job_uuid, for_b);
    EXPECT_EQ(stored.patient_ref, "42");
    EXPECT_EQ(stored.match_state, queue::MatchState::Pending);
    ASSERT_TRUE(eventually([&] { return uploads.at("B").buffered() > 0; }));
    EXPECT_EQ(handed_to("B"), std::vector<Uuid>{stored.uuid});
    EXPECT_TRUE(handed_to("A").empty());

    // No open job for this patient and no lab target: nobody may have it, and the file is kept aside.
    const fs::path unclaimed = drop_result("D1", "R2.GDT", {{8000, "6310"}, {3000, "9"}, {8410, "K"}});
    ASSERT_TRUE(eventually([&] { return fs::exists(import_dir("D1") / "fehlgeschlagen" / "R2.GDT"); }));
    EXPECT_FALSE(fs::exists(unclaimed));
    ASSERT_EQ(activities("result_discarded_ambiguous").size(), 1u);
    EXPECT_EQ(activities("result_discarded_ambiguous")[0].message,
              "Ergebnis von Gerät \u201EGerät D1\" verworfen: 2 Accounts freigegeben, kein offener Auftrag");

    // A device shared with nobody while two accounts are bound: the same.
    drop_result("D2", "R3.GDT", {{8000, "6310"}, {3000, "42"}, {8410, "K"}});
    ASSERT_TRUE(eventually([&] { return fs::exists(import_dir("D2") / "fehlgeschlagen" / "R3.GDT"); }));
    ASSERT_EQ(activities("result_discarded_not_shared").size(), 1u);
    EXPECT_EQ(activities("result_discarded_not_shared")[0].message,
              "Ergebnis von Gerät \u201EGerät D2\" verworfen: keinem Account freigegeben");

    // An empty result of an open job ends the job; nothing is kept of it.
    const fs::path empty = drop_result("D1", "R4.GDT", {{8000, "6310"}, {3000, "43"}});
    ASSERT_TRUE(reaches(empty_job, JobStatus::ResultProcessed));
    ASSERT_TRUE(eventually([&] { return !fs::exists(empty); }));
    settle();
    EXPECT_FALSE(fs::exists(import_dir("D1") / "fehlgeschlagen" / "R4.GDT"));
    ASSERT_EQ(activities("result_empty_discarded").size(), 1u);
    EXPECT_EQ(activities("result_empty_discarded")[0].tenant_id, "B");
    EXPECT_EQ(queue->pending_results()->size(), 1u);
    EXPECT_EQ(reported("B", for_b).back(), JobStatus::ResultProcessed);
}

TEST_F(Road, TheSingleAccountTakesResultsAndALabTargetDecidesBetweenTwo) {
    auto a = tenant("A", "CA"), b = tenant("B", "CB");
    b.lab_request_device_id = "D1";
    start({a, b}, {gdt_device("D1", {"CA", "CB"})}, /*run_devices=*/true);
    drop_result("D1", "R1.GDT", {{8000, "6310"}, {3000, "1"}, {8410, "K"}});
    ASSERT_TRUE(eventually([&] { return queue->pending_results()->size() == 1; }));
    EXPECT_EQ(queue->pending_results()->front().tenant_id, "B");
    EXPECT_EQ(queue->pending_results()->front().job_uuid, std::nullopt);
    ASSERT_EQ(activities("result_target_lab_request").size(), 1u);
    EXPECT_EQ(activities("result_target_lab_request")[0].tenant_id, "B");
    stop_loop();

    // One bound account and a device that lists nobody: the account takes it, without an activity.
    start({tenant("S")}, {gdt_device("D1", {})}, /*run_devices=*/true);
    drop_result("D1", "R2.GDT", {{8000, "6310"}, {3000, "1"}, {8410, "K"}});
    ASSERT_TRUE(eventually([&] { return queue->pending_results()->size() == 2; }));
    ASSERT_TRUE(eventually([&] { return uploads.at("S").buffered() == 1; }));  // handed over after the store
    EXPECT_EQ(activities("result_target_lab_request").size(), 1u);
}

TEST_F(Road, RevocationRemovesThatAccountsDataAndReonboardingKeepsIt) {
    auto keyring = std::make_shared<platform::MemoryCredentialStore>();
    auto tokens = std::make_shared<token_store::TokenStore>(keyring);
    config_store = config_store_at(dir.path() / "config.bin");
    token_store = tokens;
    const std::vector<records::TenantRecord> accounts{tenant("A", "CA"), tenant("B", "CB")};
    ASSERT_TRUE(config_store::update(*config_store, [&](records::ConfigFile& file) { file.tenants = accounts; }));
    for (const auto& account : accounts) {
        ASSERT_TRUE(
            tokens->upsert_binding(account.tenant_id, records::TokenSet{"zugang", "erneuern", 4'000'000'000, {}}));
    }
    const Uuid job_a = Uuid::new_v4(), job_b = Uuid::new_v4(), result_a = Uuid::new_v4(), result_b = Uuid::new_v4();
    ASSERT_TRUE(queue->insert_job(job_a, "D1", records::write_job_payload(exam("D1", "1")), 1, "A"));
    ASSERT_TRUE(queue->insert_job(job_b, "D1", records::write_job_payload(exam("D1", "2")), 1, "B"));
    ASSERT_TRUE(queue->insert_result(queue::NewResult{
        .uuid = result_a, .tenant_id = "A", .device_id = "D1", .values_json = "[]", .attachments_json = "[]"}));
    ASSERT_TRUE(queue->insert_result(queue::NewResult{
        .uuid = result_b, .tenant_id = "B", .device_id = "D1", .values_json = "[]", .attachments_json = "[]"}));
    start(accounts, {gdt_device("D1", {"CA", "CB"})});
    // The stored jobs (still received) go to the device at start: wait for that before looking.
    ASSERT_TRUE(
        eventually([&] { return status(job_a) != JobStatus::Received && status(job_b) != JobStatus::Received; }));

    send("A", cloud::LinkEvent::Revoked{});
    ASSERT_TRUE(eventually([&] { return activities("binding_revoked").size() == 1; }));
    EXPECT_FALSE(job(job_a));
    EXPECT_FALSE(*queue->get_result(result_a));
    EXPECT_TRUE(job(job_b));
    EXPECT_TRUE(*queue->get_result(result_b));
    EXPECT_FALSE(tokens->tokens_for("A"));
    auto file = config_store::load(*config_store);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->tenants.size(), 1u);
    EXPECT_EQ(file->tenants[0].tenant_id, "B");
    EXPECT_EQ(activities("binding_revoked")[0].tenant_id, "A");

    send("B", cloud::LinkEvent::ReonboardingRequired{});
    ASSERT_TRUE(eventually([&] { return activities("binding_reonboarding_required").size() == 1; }));
    EXPECT_FALSE(tokens->tokens_for("B"));
    EXPECT_TRUE(job(job_b));
    EXPECT_TRUE(*queue->get_result(result_b));
    // The record says it waits for a new activation, so that every later start keeps it.
    const auto waiting = config_store::load(*config_store)->tenants;
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_TRUE(waiting[0].awaiting_reactivation);
}

TEST_F(Road, RetentionBlanksOldFailuresDeletesFinishedJobsAndUploadedResultsAndFallsBackOnBrokenSettings) {
    const std::int64_t now = util::system_clock().unix_seconds();
    const std::int64_t hours_25 = now - 25 * 3600, hours_23 = now - 23 * 3600;
    const Uuid cancelled = Uuid::new_v4(), recent = Uuid::new_v4(), finished = Uuid::new_v4(), waiting = Uuid::new_v4(),
               old_result = Uuid::new_v4(), pending_result = Uuid::new_v4();
    auto add = [&](const Uuid& id, const records::JobPayload& payload, JobStatus status, std::int64_t at) {
        ASSERT_TRUE(queue->insert_job(id, "LAB", records::write_job_payload(payload), at, "A"));
        ASSERT_TRUE(queue->update_job_status(id, status, std::nullopt, at));
    };
    add(cancelled, exam("LAB", "1"), JobStatus::Cancelled, hours_25);
    add(recent, exam("LAB", "2"), JobStatus::Failed, hours_23);
    add(finished, lab_file(), JobStatus::ResultProcessed, hours_25);
    add(waiting, lab_file(), JobStatus::ResultProcessed, hours_25);
    ASSERT_TRUE(queue->insert_result(queue::NewResult{.uuid = pending_result,
                                                      .tenant_id = "A",
                                                      .job_uuid = waiting,
                                                      .device_id = "LAB",
                                                      .values_json = "[]",
                                                      .attachments_json = "[]"}));
    ASSERT_TRUE(queue->insert_result(queue::NewResult{
        .uuid = old_result, .tenant_id = "A", .device_id = "LAB", .values_json = "[]", .attachments_json = "[]"}));
    ASSERT_TRUE(queue->mark_uploaded(old_result, now - 31 * 86'400));
    // Report queues would keep the jobs: the cloud has had them.
    const auto reports = queue->pending_status_entries("A");
    ASSERT_TRUE(reports);
    for (const auto& e : *reports) ASSERT_TRUE(queue->delete_status_entry(e.id));

    config_store = config_store_at(dir.path() / "config.bin");
    gdt_test::write_bytes(dir.path() / "config.bin", "not a configuration");
    settings.karenz_stunden = 24;
    settings.ergebnis_tage = 30;
    start({tenant("A", "CA")}, {gdt_device("LAB", {"CA"})});
    ASSERT_TRUE(eventually([&] { return !job(finished); }));
    settle();
    EXPECT_EQ(job(cancelled)->payload_json, "{}");
    EXPECT_NE(job(recent)->payload_json, "{}");
    EXPECT_TRUE(job(waiting));  // its result is not uploaded yet
    EXPECT_FALSE(*queue->get_result(old_result));
    EXPECT_TRUE(*queue->get_result(pending_result));
    ASSERT_EQ(activities("jobs_archived").size(), 1u);
    EXPECT_EQ(activities("jobs_archived")[0].message, "Aufträge archiviert: 1");
    bool fell_back = false;
    for (const auto& e : logs.events()) {
        fell_back = fell_back || e.message.starts_with("Aufbewahrungsdauer nicht lesbar, Wert vom Engine-Start: ");
    }
    EXPECT_TRUE(fell_back);
}

// The program ended while the requests were on their way: the jobs are still `received`, and what
// each left (its intent, its request whole under the job's hidden name) tells how far it came. The
// start brings each to its device once: a request with its intent is never written again (moved
// into place when it still lies hidden, else the device had it), one without its intent is written
// anew. Hidden requests of jobs that are decided, or unknown, are gone afterwards.
TEST_F(Road, AJobWhoseRequestWasOnItsWayAtTheEndReachesItsDeviceOnce) {
    const Uuid exam_job = Uuid::new_v4(), lab_job = Uuid::new_v4(), plain = Uuid::new_v4(), unmoved = Uuid::new_v4(),
               unnoted = Uuid::new_v4(), failed = Uuid::new_v4(), unknown = Uuid::new_v4();
    auto single = tenant("A", "CA");
    single.lab_request_device_id = "D2";
    std::vector<pc::records::DeviceConfig> devices;
    for (const char* id : {"D1", "D2", "D3", "D4", "D5", "D6"}) devices.push_back(gdt_device(id, {"CA"}));
    auto hidden = [&](const std::string& device, const Uuid& job) {
        return export_dir(device) / pc::connectors::gdt::job_temp_name(job);
    };
    ASSERT_FALSE(*queue->insert_job_reported(exam_job, "D1", records::write_job_payload(exam("D1", "1")), 1, "A"));
    ASSERT_FALSE(*queue->insert_job_reported(lab_job, "D2", records::write_job_payload(lab_file()), 1, "A"));
    ASSERT_FALSE(*queue->insert_job_reported(plain, "D3", records::write_job_payload(exam("D3", "3")), 1, "A"));
    ASSERT_FALSE(*queue->insert_job_reported(unmoved, "D4", records::write_job_payload(exam("D4", "4")), 1, "A"));
    ASSERT_FALSE(*queue->insert_job_reported(unnoted, "D5", records::write_job_payload(exam("D5", "5")), 1, "A"));
    ASSERT_FALSE(*queue->insert_job_reported(failed, "D6", records::write_job_payload(exam("D6", "6")), 1, "A"));
    ASSERT_TRUE(queue->update_job_status(failed, JobStatus::Failed, "kaputt", 2));
    ASSERT_TRUE(queue->note_dispatch_intent(exam_job, "D1", 1));  // moved into place before the end
    ASSERT_TRUE(queue->note_dispatch_intent(lab_job, "D2", 1));
    ASSERT_TRUE(queue->note_dispatch_intent(unmoved, "D4", 1));  // whole, its intent stored, not moved
    gdt_test::write_bytes(hidden("D4", unmoved), "as written before the end");
    gdt_test::write_bytes(hidden("D5", unnoted), "half");  // the end came before its intent
    gdt_test::write_bytes(hidden("D6", failed), "left behind");
    gdt_test::write_bytes(hidden("D6", unknown), "left behind");

    start({single}, devices);
    ASSERT_TRUE(reaches(exam_job, JobStatus::AwaitingResult));
    ASSERT_TRUE(reaches(lab_job, JobStatus::ResultProcessed));
    ASSERT_TRUE(reaches(plain, JobStatus::AwaitingResult));
    ASSERT_TRUE(reaches(unmoved, JobStatus::AwaitingResult));
    ASSERT_TRUE(reaches(unnoted, JobStatus::AwaitingResult));
    ASSERT_TRUE(eventually([&] { return gdt_test::names_in(export_dir("D6")).empty(); }));
    EXPECT_FALSE(fs::exists(request_file("D1")));
    EXPECT_TRUE(gdt_test::names_in(export_dir("D2")).empty());
    EXPECT_TRUE(fs::exists(request_file("D3")));
    EXPECT_EQ(gdt_test::read_bytes(request_file("D4")), "as written before the end");
    auto fresh = pc::connectors::gdt::prepare_exam_request(std::get<records::ExamOrder>(exam("D5", "5")), devices[4]);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(gdt_test::read_bytes(request_file("D5")), fresh->bytes);
    for (const char* id : {"D3", "D4", "D5"}) {
        EXPECT_EQ(gdt_test::names_in(export_dir(id)), std::vector<std::string>{"EXPORT.GDT"}) << id;
    }
    EXPECT_EQ(reported("A", exam_job),
              (std::vector<JobStatus>{JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult}));
    EXPECT_EQ(reported("A", lab_job),
              (std::vector<JobStatus>{JobStatus::Received, JobStatus::SentToDevice, JobStatus::ResultProcessed}));
    EXPECT_EQ(reported("A", unmoved),
              (std::vector<JobStatus>{JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult}));
    for (const Uuid& id : {exam_job, lab_job, plain, unmoved, unnoted}) {
        EXPECT_FALSE(*queue->has_dispatch_intent(id));  // gone with its `sent_to_device`
    }
}

// The request lay whole under its hidden name and its intent was stored, but the move onto its
// name failed (not because the name was taken): the job fails, and with its failure stored the
// hidden request goes at once, not only at the next engine start.
TEST_F(Road, ARequestWhoseMoveFailedLeavesNothingBehindOnceItsJobFailed) {
    auto refuse = [](auto...) {
        errno = EIO;
        return -1;
    };
    file_ops.link = refuse;
    file_ops.rename = refuse;
    const Uuid id = Uuid::new_v4();
    start({tenant("A", "CA")}, {gdt_device("D1", {"CA"})});
    open_list("A", {{id, exam("D1", "4711")}});
    ASSERT_TRUE(reaches(id, JobStatus::Failed));
    settle();
    EXPECT_EQ(gdt_test::names_in(export_dir("D1")), std::vector<std::string>{});
    EXPECT_EQ(reported("A", id), (std::vector<JobStatus>{JobStatus::Received, JobStatus::Failed}));
    EXPECT_FALSE(*queue->has_dispatch_intent(id));
}

// A lone account takes devices whose sharing lists name nobody (a single practice rarely fills them
// in), but not a device listed for other practices only: that is another practice's device.
TEST_F(Road, ALoneAccountsJobForADeviceListedForOtherPracticesOnlyIsRefused) {
    const Uuid theirs = Uuid::new_v4(), unlisted = Uuid::new_v4();
    start({tenant("A", "CA")}, {gdt_device("D1", {"CB"}), gdt_device("D2", {})});
    open_list("A", {{theirs, exam("D1", "1")}, {unlisted, exam("D2", "2")}});
    ASSERT_TRUE(reaches(theirs, JobStatus::Failed));
    ASSERT_TRUE(reaches(unlisted, JobStatus::AwaitingResult));
    settle();
    EXPECT_EQ(job(theirs)->error, std::string(kErrorNotShared));
    EXPECT_FALSE(fs::exists(request_file("D1")));
    EXPECT_TRUE(fs::exists(request_file("D2")));
}

// Without the waiting mark in the configuration file the account's tokens stay: the next start
// meets the cloud's refusal again, instead of forgetting the account as a remnant.
TEST_F(Road, AReonboardingWhoseMarkCannotBeStoredKeepsTheTokens) {
    auto tokens = std::make_shared<token_store::TokenStore>(std::make_shared<platform::MemoryCredentialStore>());
    config_store = config_store_at(dir.path() / "config.bin");
    token_store = tokens;
    ASSERT_TRUE(tokens->upsert_binding("B", records::TokenSet{"zugang", "erneuern", 4'000'000'000, {}}));
    gdt_test::write_bytes(dir.path() / "config.bin", "kaputt");
    start({tenant("B", "CB")}, {});
    send("B", cloud::LinkEvent::ReonboardingRequired{});
    ASSERT_TRUE(eventually([&] { return activities("binding_reonboarding_required").size() == 1; }));
    EXPECT_TRUE(tokens->tokens_for("B"));
    bool warned = false;
    for (const auto& e : logs.events()) warned = warned || e.message.starts_with("Neu-Aktivierung nicht vermerkt: ");
    EXPECT_TRUE(warned);
}

// A busy device holds a job of account A, and A then needs a new activation. Without its link the
// account cannot learn whether its cloud still wants the job: the busy retry leaves it, as the
// start-up retry does, and the start that follows the new activation writes it.
TEST_F(Road, ABusyRetryOfAnAccountWaitingForReactivationWritesNothing) {
    const Uuid id = Uuid::new_v4();
    const auto d1 = gdt_device("D1", {"CA"});
    gdt_test::write_bytes(request_file("D1"), "the previous request");
    start({tenant("A", "CA")}, {d1});
    open_list("A", {{id, exam("D1", "4711")}});
    const std::string busy = "Davezizor busy für Job " + id.to_string();
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : logs.events()) {
            if (e.message == busy) return true;
        }
        return false;
    }));
    send("A", cloud::LinkEvent::ReonboardingRequired{});
    ASSERT_TRUE(eventually([&] { return activities("binding_reonboarding_required").size() == 1; }));

    fs::remove(request_file("D1"));  // the device is free now
    const std::string waits = "Job " + id.to_string() + " wartet auf die Neu-Aktivierung seines Accounts";
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : logs.events()) {
            if (e.message == waits) return true;
        }
        return false;
    }));
    settle();
    EXPECT_EQ(status(id), JobStatus::Received);
    EXPECT_EQ(gdt_test::names_in(export_dir("D1")), std::vector<std::string>{});
    EXPECT_EQ(reported("A", id), (std::vector<JobStatus>{JobStatus::Received}));
    stop_loop();

    // The start after the new activation: the account is active again.
    start({tenant("A", "CA")}, {d1});
    ASSERT_TRUE(reaches(id, JobStatus::AwaitingResult));
    EXPECT_NE(gdt_test::read_bytes(request_file("D1")).find("4711"), std::string::npos);
}

// The cloud withdraws jobs while their devices' export folders are away for a moment (a NAS
// restarting): a folder that cannot be seen may still hold the request. Each job stays open, its
// cancel tried again as a write is: once the folder is back the request goes and the job is
// cancelled; a folder that stays away until the job's time-out leaves the job timed out, never
// booked cancelled with its request still there.
TEST_F(Road, ACancelWhileTheExportFolderIsAwayRemovesTheRequestOnceTheFolderIsBack) {
    const Uuid back = Uuid::new_v4(), stays_away = Uuid::new_v4();
    auto d2 = gdt_device("D2", {"CA"});
    d2.values["_test_timeout_ms"] = 500;
    timeout_check_interval = std::chrono::milliseconds(20);
    start({tenant("A", "CA")}, {gdt_device("D1", {"CA"}), d2});
    open_list("A", {{back, exam("D1", "1")}, {stays_away, exam("D2", "2")}});
    ASSERT_TRUE(reaches(back, JobStatus::AwaitingResult));
    ASSERT_TRUE(reaches(stays_away, JobStatus::AwaitingResult));
    ASSERT_TRUE(fs::exists(request_file("D1")));
    const fs::path renamed = dir.path() / "D1" / "export-away";
    fs::rename(export_dir("D1"), renamed);
    fs::rename(export_dir("D2"), dir.path() / "D2" / "export-away");

    open_list("A", {});
    settle();
    EXPECT_EQ(status(back), JobStatus::AwaitingResult);  // its request is not known to be gone
    open_list("A", {});                                   // a later poll while it waits changes nothing
    settle();
    EXPECT_EQ(status(back), JobStatus::AwaitingResult);

    fs::rename(renamed, export_dir("D1"));
    ASSERT_TRUE(reaches(back, JobStatus::Cancelled));
    EXPECT_EQ(gdt_test::names_in(export_dir("D1")), std::vector<std::string>{});
    EXPECT_EQ(reported("A", back), (std::vector<JobStatus>{JobStatus::Received, JobStatus::SentToDevice,
                                                           JobStatus::AwaitingResult, JobStatus::Cancelled}));

    ASSERT_TRUE(reaches(stays_away, JobStatus::Timeout));
    settle();
    EXPECT_EQ(reported("A", stays_away).back(), JobStatus::Timeout);
    for (const auto s : reported("A", stays_away)) EXPECT_NE(s, JobStatus::Cancelled);
}
