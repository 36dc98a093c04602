// The road of a job through a running main loop: from the cloud's open list to the device's export
// directory, and from a result file in the import directory to an account's upload.
#include <gtest/gtest.h>

#include "engine_road_test_util.hpp"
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
        EXPECT_EQ(job(id)->error, c.error);
        EXPECT_EQ(reported(c.tenant, id), (std::vector<JobStatus>{JobStatus::Received, JobStatus::Failed}));
        if (c.activity) {
            auto found = activities(c.activity);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].tenant_id, c.tenant);
            EXPECT_EQ(found[0].level, records::EventLevel::Warn);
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
    EXPECT_EQ(handed_to("S").size(), 1u);
    EXPECT_EQ(activities("result_target_lab_request").size(), 1u);
}
