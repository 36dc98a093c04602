/*
 * Runs the upload worker for one stored result and checks what it leaves in the queue database,
 * the activities, the log and the wake signal for status reports. A test stores a job with its
 * result, scripts the fake cloud and calls run; a second run stands for the next sweep. The stored
 * row carries the state between runs: whether a customer is assigned, whether the upload was
 * refused and whether attachments remain to be sent. Queue, events and context are read when run
 * is called, so a test can replace them for each case.
 */
#include "proxy_core/upload/worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy_core/log/recording_sink.hpp"
#include "support/async_runtime.hpp"
#include "support/cloud_account.hpp"
#include "test_support/platform.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::upload;
using namespace std::chrono_literals;
using cloud_test::Account;
using fake_cloud::Answer;
using fake_cloud::resource_path;
using proxy_core::queue::MatchState;
using proxy_core::queue::ResultRow;
using proxy_core::records::JobStatus;
using proxy_core::util::Uuid;

const Uuid kResult = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");
const Uuid kJob = *Uuid::parse("00000000-0000-4000-8000-0000000000b2");
const Answer kAccepted = Answer::data({{"skipped", nlohmann::json::array()}});
// The customer as the lookup delivers it. Its id k-9 differs from the k-7 that store assigns, so a
// test can tell which assignment was used.
const nlohmann::json kCustomer = {
    {"id", "k-9"}, {"record_url", "https://c/k-9"}, {"last_name", "Muster"}, {"first_name", "Max"}};

// The context keeps a pointer to clock and takes its client from account, so it is declared after
// both. The logs are captured for the whole test, across the cases of a loop.
class UploadWorkerTest : public ::testing::Test {
protected:
    Account account;
    test_support::TempDir dir;
    std::shared_ptr<proxy_core::queue::Queue> queue = test_support::QueueFixture(dir / "queue.sqlite").queue();
    std::shared_ptr<proxy_core::event_log::EventLog> events = std::make_shared<proxy_core::event_log::EventLog>();
    // Starts at the account's present time, so an upload without an advance must be booked at
    // exactly kNow.
    proxy_core::util::ManualClock clock{proxy_core::util::Clock::WallTime{} + std::chrono::seconds(cloud_test::kNow)};
    proxy_core::async::WakeSignal status_wake;
    proxy_core::log::CaptureLogs logs;
    async_test::Runtime runtime;
    std::shared_ptr<UploadContext> context = std::make_shared<UploadContext>(
        UploadContext{.base_url = account.cloud.base_url(),
                      .upload_retry = {},
                      .client = account.client(account.tokens("a", 3600)),
                      .http_client = account.http,
                      .device_sources = std::make_shared<DeviceSources>(DeviceSources{{"dev-1", "gdt"}}),
                      .clock = &clock,
                      .pool = nullptr,
                      .booking = {}});

    // A stored result of the account with a job, assigned to customer k-7 unless `pending`.
    void store(bool pending, std::optional<std::string> patient_ref = "4711",
               std::vector<std::string> attachments = {}) {
        // The job goes in first because the result refers to it. A failed assertion in here leaves
        // store but not the calling test.
        ASSERT_TRUE(queue->insert_job(kJob, "dev-1", "{}", 1, cloud_test::kTenant));
        proxy_core::queue::NewResult r;
        r.uuid = kResult;
        r.tenant_id = cloud_test::kTenant;
        r.job_uuid = kJob;
        r.device_id = "dev-1";
        r.values_json = R"([{"name":"HB","wert":"13,5","einheit":null,"referenzbereich":null}])";
        r.attachments_json = nlohmann::json(attachments).dump();
        r.patient_ref = std::move(patient_ref);
        r.created_at = 5;
        ASSERT_TRUE(queue->insert_result(r));
        // A new result starts as pending, and assigning a customer makes it ready for upload
        // without a lookup. The dereferenced value tells whether the row was really changed.
        if (!pending) {
            ASSERT_TRUE(*queue->assign_customer(kResult, "k-7", "Alt, Anna", "https://c/k-7"));
        }
    }
    void run() { runtime.run(upload_worker(kResult, cloud_test::kTenant, queue, context, status_wake, events)); }
    // The first dereference takes the value of the query, the second the row found, so the result
    // must exist.
    ResultRow stored() { return **queue->get_result(kResult); }
    // Oldest first: recent(n) yields the latest n entries in the order they were recorded, so
    // back() is the newest code and recent(1).at(0) the newest entry.
    std::vector<std::string> activity_codes() const {
        std::vector<std::string> out;
        for (const auto& e : events->recent(100)) out.push_back(e.code);
        return out;
    }
    // Compares the full message and requires level Warn; the same text at another level does not
    // count.
    bool warned(const std::string& message) const {
        for (const auto& e : logs.events()) {
            if (e.level == proxy_core::log::Level::Warn && e.message == message) return true;
        }
        return false;
    }
};

// What each answer to the upload of an assigned result does to its row, its job and the activities.
TEST_F(UploadWorkerTest, TheUploadAnswerDecidesTheRowAfterwards) {
    struct Case {
        const char* name;
        Answer answer;
        bool uploaded;
        MatchState state;
        std::optional<std::string> upload_error;
        std::vector<std::string> activities;
    };
    // A 404 withdraws the assignment, a 422 is kept as upload_error and stops further sending, and
    // a 429 changes nothing, so the result stays due. The stored reason is the "error" text of the
    // answer or, without one, "HTTP 422".
    const std::vector<Case> cases = {
        {"success", kAccepted, true, MatchState::Assigned, std::nullopt, {}},
        {"customer gone", Answer::text(404, "{}"), false, MatchState::Open, std::nullopt, {"result_customer_gone"}},
        {"refused with a reason",
         Answer::json(422, {{"error", "Werte fehlen"}}),
         false,
         MatchState::Assigned,
         "Werte fehlen",
         {"result_upload_rejected"}},
        {"refused without a reason",
         Answer::text(422, "nein"),
         false,
         MatchState::Assigned,
         "HTTP 422",
         {"result_upload_rejected"}},
        {"too many requests", Answer::text(429, ""), false, MatchState::Assigned, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // store uses the same ids each time, so every case needs its own database. The event log
        // is renewed too, and the wake signal is drained because it is shared by the cases.
        test_support::TempDir fresh;
        queue = test_support::QueueFixture(fresh / "q.sqlite").queue();
        events = std::make_shared<proxy_core::event_log::EventLog>();
        (void)status_wake.try_wait();
        store(false);
        account.cloud.script("POST", resource_path("results"), {c.answer});
        run();

        const ResultRow row = stored();
        EXPECT_EQ(row.uploaded_at.has_value(), c.uploaded);
        EXPECT_EQ(row.match_state, c.state);
        EXPECT_EQ(row.upload_error, c.upload_error);
        EXPECT_EQ(activity_codes(), c.activities);
        const auto job = **queue->job_by_uuid(kJob);
        const auto reports = *queue->pending_status_entries(cloud_test::kTenant);
        if (c.uploaded) {
            // A success sets the upload time, moves the job to Uploaded, queues one status report
            // and wakes its sender. The other answers must leave all four untouched, as the else
            // branch checks.
            EXPECT_EQ(row.uploaded_at, cloud_test::kNow);
            EXPECT_EQ(job.status, JobStatus::Uploaded);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].status, JobStatus::Uploaded);
            EXPECT_TRUE(status_wake.try_wait());
        } else {
            EXPECT_EQ(job.status, JobStatus::Received);
            EXPECT_TRUE(reports.empty());
            EXPECT_FALSE(status_wake.try_wait());
        }
        // Back in the open state the row must lose its customer, since k-7 no longer exists in the
        // cloud.
        if (c.state == MatchState::Open) {
            EXPECT_EQ(row.customer_ref, std::nullopt);
        }
        if (!c.activities.empty() && c.activities[0] == "result_upload_rejected") {
            EXPECT_EQ(events->recent(1).at(0).message,
                      "Upload eines Ergebnisses von der Cloud abgelehnt: " + *c.upload_error);
        }
    }
    // Checked after the loop because the captured log spans the cases. The 429 had an empty body,
    // so the message ends right after the status.
    EXPECT_TRUE(
        warned("Upload-Worker: Upload fehlgeschlagen für " + kResult.to_string() + ": Server-Fehler (Status 429): "));
}

// An upload answered with a redirect did not reach the cloud: the values and attachments stay
// here, nothing is booked or reported, and the next sweep sends the result again.
TEST_F(UploadWorkerTest, ARedirectedUploadStaysPendingAndIsSentAgainLater) {
    // This server would accept the upload by POST or by GET, since clients may turn a redirected
    // POST into a GET. A followed redirect would therefore look like a success and show up in its
    // requests.
    fake_cloud::FakeCloud elsewhere;
    elsewhere.script("POST", resource_path("results"), {kAccepted});
    elsewhere.script("GET", resource_path("results"), {kAccepted});
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        test_support::TempDir fresh;
        queue = test_support::QueueFixture(fresh / "q.sqlite").queue();
        events = std::make_shared<proxy_core::event_log::EventLog>();
        test_support::write_file(fresh / "befund.pdf", "%PDF");
        store(false, "4711", {test_support::utf8(fresh / "befund.pdf")});
        // Two answers for the two runs below: the redirect for the first and the acceptance for
        // the second.
        account.cloud.script("POST", resource_path("results"),
                             {Answer::redirect(status, elsewhere.base_url() + resource_path("results")), kAccepted});
        run();

        ResultRow row = stored();
        // No upload time, no refusal and an unchanged assignment together keep the result due;
        // setting one of them wrongly would stop the next run from sending it.
        EXPECT_EQ(row.uploaded_at, std::nullopt);
        EXPECT_EQ(row.match_state, MatchState::Assigned);
        EXPECT_EQ(row.upload_error, std::nullopt);
        EXPECT_EQ((**queue->job_by_uuid(kJob)).status, JobStatus::Received);
        EXPECT_TRUE(queue->pending_status_entries(cloud_test::kTenant)->empty());
        EXPECT_FALSE(status_wake.try_wait());
        EXPECT_TRUE(activity_codes().empty());
        // The HTTP client refuses the redirect to another server and names it.
        EXPECT_TRUE(warned("Upload-Worker: Upload fehlgeschlagen für " + kResult.to_string() +
                           ": HTTP-Fehler: Weiterleitung zu einem anderen Server abgelehnt: 127.0.0.1:" +
                           std::to_string(elsewhere.port())));

        run();  // the next sweep
        row = stored();
        EXPECT_EQ(row.uploaded_at, cloud_test::kNow);
        EXPECT_EQ((**queue->job_by_uuid(kJob)).status, JobStatus::Uploaded);
        EXPECT_EQ(queue->pending_status_entries(cloud_test::kTenant)->size(), 1u);
        EXPECT_TRUE(status_wake.try_wait());
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    // Five status codes with two runs each give ten requests, so neither run repeated its request
    // by itself.
    EXPECT_EQ(account.cloud.count("POST", resource_path("results")), 10u);
}

TEST_F(UploadWorkerTest, APendingResultIsLookedUpAssignedAndUploadedInOneCall) {
    store(true, "4711");
    account.cloud.script("GET", resource_path("customers/lookup"), {Answer::data({{"customer", kCustomer}})});
    account.cloud.script("POST", resource_path("results"), {kAccepted});
    run();
    // The patient_ref of the row is sent as the customer number.
    EXPECT_EQ(account.cloud.requests_to("GET", resource_path("customers/lookup")).at(0).query, "customer_number=4711");
    const ResultRow row = stored();
    EXPECT_EQ(row.match_state, MatchState::Assigned);
    EXPECT_EQ(row.customer_ref, "k-9");
    EXPECT_EQ(row.customer_label, "Muster, Max");
    EXPECT_EQ(row.customer_url, "https://c/k-9");
    EXPECT_TRUE(row.uploaded_at);
    // The first part is the metadata. It must already carry the customer found a moment ago, which
    // proves that the assignment happens before the request is built.
    const auto meta = account.cloud.requests_to("POST", resource_path("results")).at(0).parts().at(0).data;
    EXPECT_THAT(meta, ::testing::HasSubstr(R"("customer_uuid":"k-9")"));
}

// Both ways lead to the open state with one activity: a patient_ref of blanks counts as no number
// and is not looked up, while 4711 is looked up but the cloud names no customer.
TEST_F(UploadWorkerTest, WithoutANumberOrACustomerTheResultWaitsForAnAssignmentByHand) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        test_support::TempDir fresh;
        queue = test_support::QueueFixture(fresh / "q.sqlite").queue();
        events = std::make_shared<proxy_core::event_log::EventLog>();
        store(true, asked ? std::optional<std::string>("4711") : std::optional<std::string>("  \t"));
        account.cloud.script("GET", resource_path("customers/lookup"),
                             {Answer::data({{"customer", nullptr}, {"reason", "mehrdeutig"}})});
        // Counts requests to every path. One request in the second case means the lookup alone,
        // with no upload after it.
        const std::size_t before = account.cloud.requests().size();
        run();
        EXPECT_EQ(stored().match_state, MatchState::Open);
        EXPECT_EQ(activity_codes(), std::vector<std::string>{"result_open_unmatched"});
        EXPECT_EQ(account.cloud.requests().size() - before, asked ? 1u : 0u);
    }
    // Open results wait: the worker leaves them alone.
    run();
    EXPECT_EQ(account.cloud.count("POST", resource_path("results")), 0u);
}

// A failed lookup says nothing about whether the customer exists, so the result stays pending for
// a later attempt instead of being opened for assignment by hand.
TEST_F(UploadWorkerTest, ALookupThatIsNotPossibleLeavesTheResultPending) {
    store(true);
    // The 401 makes the client renew its token; the repeated lookup then meets the revoked client,
    // which ends the attempt.
    account.cloud.script("GET", resource_path("customers/lookup"),
                         {Answer::text(401, ""), Answer::oauth_error(403, "client_revoked")});
    account.cloud.script("POST", fake_cloud::kTokenPath, {Answer::json(200, Account::renewal("b"))});
    run();
    EXPECT_EQ(stored().match_state, MatchState::Pending);
    EXPECT_TRUE(warned("Kunden-Lookup nach Refresh fehlgeschlagen: Revoked"));
    EXPECT_TRUE(warned("Kunden-Lookup nicht möglich, Ergebnis bleibt ausstehend"));
    EXPECT_EQ(account.cloud.count("POST", resource_path("results")), 0u);
}

TEST_F(UploadWorkerTest, ARefusedResultIsNotDueUntilANewAssignment) {
    store(false);
    // The stored refusal alone makes the difference: the result is assigned and not uploaded, so
    // without it this run would send it.
    ASSERT_TRUE(queue->set_upload_error(kResult, "Werte fehlen"));
    run();
    EXPECT_TRUE(account.cloud.requests().empty());
    EXPECT_TRUE(activity_codes().empty());
}

// An accepted upload can still leave attachments behind. The result counts as uploaded from the
// first time on, and the stored list of skipped files makes it due again.
TEST_F(UploadWorkerTest, SkippedAttachmentsAreBookedAndARepeatedSendingKeepsTheFirstUploadTime) {
    test_support::write_file(dir / "spool" / "a.pdf", "a");
    test_support::write_file(dir / "spool" / "b.pdf", "b");
    store(false, "4711", {test_support::utf8(dir / "spool" / "a.pdf"), test_support::utf8(dir / "spool" / "b.pdf")});
    account.cloud.script("POST", resource_path("results"),
                         {Answer::data({{"skipped",
                                         {{{"file", "a.pdf"}, {"reason", "zu groß"}, {"retryable", false}},
                                          {{"file", "b.pdf"}, {"reason", "später"}}}}})});
    run();
    ResultRow row = stored();
    const auto first_upload = row.uploaded_at;
    ASSERT_TRUE(first_upload);
    // The list must stay, because b.pdf comes without a retryable flag and so counts as retryable.
    // Its file is kept for the next sending, while a.pdf is deleted at once.
    EXPECT_TRUE(row.skipped_files_json);
    EXPECT_FALSE(std::filesystem::exists(dir / "spool" / "a.pdf"));  // may not be sent again
    EXPECT_TRUE(std::filesystem::exists(dir / "spool" / "b.pdf"));
    EXPECT_EQ(activity_codes(), (std::vector<std::string>{"result_file_rejected", "result_file_rejected"}));
    EXPECT_EQ(events->recent(2).at(0).message, "Anhang nicht übernommen: a.pdf (zu groß)");

    // Sent again for the retryable b.pdf: a refusal only records an activity; the next sending
    // goes through and clears the list.
    account.cloud.script("POST", resource_path("results"), {Answer::text(400, ""), kAccepted});
    // Moves the time so that a rewritten upload time would differ: a later booking would read kNow
    // + 100 instead of kNow.
    clock.advance(100s);
    run();
    // Before a first upload a refusal with 422 is stored as upload_error. Here the values are
    // already in the cloud, so the 400 leaves the row without an error and the result stays due.
    EXPECT_EQ(activity_codes().back(), "result_attachments_retry_failed");
    EXPECT_EQ(stored().upload_error, std::nullopt);
    run();
    row = stored();
    EXPECT_EQ(row.uploaded_at, first_upload);
    // With the list cleared nothing is left to send, and the result is no longer due.
    EXPECT_EQ(row.skipped_files_json, std::nullopt);
    EXPECT_EQ(queue->pending_status_entries(cloud_test::kTenant)->size(), 1u);  // from the first upload only
}

}  // namespace

namespace {

// With the engine's bookkeeping handed in, a successful upload is booked through it as one step;
// while that step waits (the database refused it), the result counts as uploaded and is not sent
// again by the next sweep.
TEST_F(UploadWorkerTest, TheUploadIsBookedThroughTheHandedInBookingAndAKeptOneIsNotSentAgain) {
    std::vector<proxy_core::queue::StatusBooking> booked;
    bool kept = false;
    // A copy of the context with the two callbacks added. They refer to booked and kept, so the
    // worker may run with this context only while this test body is active.
    auto booking = std::make_shared<UploadContext>(*context);
    // Records the step without writing it to the database, so the row still looks as if it had not
    // been uploaded.
    booking->booking.book = [&](proxy_core::queue::StatusBooking step)
        -> std::expected<proxy_core::queue::BookingReport, proxy_core::queue::QueueError> {
        booked.push_back(step);
        kept = true;  // as the engine keeps a step a full disk refused
        return proxy_core::queue::BookingReport{};
    };
    // False until book has run, so the first run may send; afterwards this answer alone tells the
    // worker that the result is done.
    booking->booking.is_kept = [&](const proxy_core::util::Uuid& id) { return kept && id == kResult; };
    context = booking;
    store(false);
    account.cloud.script("POST", resource_path("results"), {kAccepted});
    run();
    // The upload time and the new job status arrive in the same step, so they cannot be booked
    // separately.
    ASSERT_EQ(booked.size(), 1u);
    EXPECT_EQ(booked[0].uploaded_result, kResult);
    EXPECT_EQ(booked[0].uploaded_at, cloud_test::kNow);
    ASSERT_EQ(booked[0].changes.size(), 1u);
    EXPECT_EQ(booked[0].changes[0].job_id, kJob);
    EXPECT_EQ(booked[0].changes[0].status, JobStatus::Uploaded);
    // The sender of status reports is woken even though the step is still waiting to be written.
    EXPECT_TRUE(status_wake.try_wait());

    const auto sent = [&] { return account.cloud.requests_to("POST", resource_path("results")).size(); };
    EXPECT_EQ(sent(), 1u);
    // The database still shows an assigned result without an upload time, so without the is_kept
    // check this run would send and book it a second time.
    run();  // the next sweep
    EXPECT_EQ(sent(), 1u);
    EXPECT_EQ(booked.size(), 1u);
}

}  // namespace
