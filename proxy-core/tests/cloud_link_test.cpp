/*
 * Tests the link that keeps one account in touch with the cloud, partly as single cycles run
 * directly and partly as the running task. A cycle says hello when the payload differs from the
 * last one accepted, delivers the queued status reports, and ends with a job list taken from a
 * status answer or fetched. The task turns outcomes into events and then waits for the clock, a
 * wake or the stop. Time is a manual clock, so a test must see the link waiting before it
 * advances. The jitter of the waits is checked on its own at the end.
 */
#include "proxy_core/cloud/link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "proxy_core/async/task.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "support/async_runtime.hpp"
#include "support/cloud_account.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/refusing_mount.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::cloud;
using namespace std::chrono_literals;
using cloud_test::Account;
using fake_cloud::Answer;
using fake_cloud::resource_path;
using proxy_core::records::HelloPayload;
using proxy_core::records::JobStatus;
using proxy_core::util::Uuid;

// Valid UUID texts of equal length: uuid() relies on the first, and the report test cuts ids out
// of request paths by the length of kJobA.
const std::string kJobA = "00000000-0000-4000-8000-00000000000a";
const std::string kJobB = "00000000-0000-4000-8000-00000000000b";
const std::string kJobC = "00000000-0000-4000-8000-00000000000c";

nlohmann::json wire_job(const std::string& id) { return {{"job_id", id}, {"payload", {{"type", "lab_x"}}}}; }
Answer job_list(const std::vector<std::string>& ids) {
    // Started as an explicit array, because a default json value is null. With no ids this yields
    // a readable empty list, which a cycle treats differently from a body it cannot read.
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& id : ids) jobs.push_back(wire_job(id));
    return Answer::data({{"jobs", jobs}});
}
std::vector<Uuid> ids_of(const LinkEvent& event) {
    std::vector<Uuid> out;
    // ASSERT cannot be used in a function that returns a value, so a wrong state is recorded as a
    // failure and an empty list goes back to the caller.
    if (!std::holds_alternative<LinkEvent::OpenList>(event.state)) {
        ADD_FAILURE() << "not a list but state " << event.state.index();
        return out;
    }
    for (const auto& job : std::get<LinkEvent::OpenList>(event.state).jobs) out.push_back(job.job_id);
    return out;
}
Uuid uuid(const std::string& text) { return *Uuid::parse(text); }

// The quotes in the device name make the hello test cover JSON escaping. `poll_seconds` is also
// the base of the wait after a good cycle.
HelloPayload payload(std::uint64_t poll_seconds = 30) {
    return HelloPayload{
        "1.2.3", "linux", std::nullopt, {{"dev-1", "Labor \"A\"", "gdt", {true, false}, true}}, poll_seconds};
}

// One account's link against the fake cloud; the test stands in for the engine's main loop and
// reads the events itself.
class CloudLinkTest : public ::testing::Test {
protected:
    Account account;
    test_support::TempDir dir;
    // Initialised from `dir`, which therefore has to be declared before it. Table tests replace
    // this queue with a new one for each row, before they call inputs().
    std::shared_ptr<proxy_core::queue::Queue> queue = test_support::QueueFixture(dir / "queue.sqlite").queue();
    std::shared_ptr<HelloPayloads> payloads = std::make_shared<HelloPayloads>();
    proxy_core::util::ManualClock clock;
    proxy_core::async::WakeSignal link_wake;
    proxy_core::async::WakeSignal status_wake;
    std::optional<proxy_core::async::Receiver<LinkEvent>> events;
    std::optional<LinkStopSender> stop_sender;
    proxy_core::async::TaskHandle<void> task;
    proxy_core::log::CaptureLogs logs;
    // Declared last and so destroyed first, while the account, the queue and the clock that its
    // coroutines use still exist.
    async_test::Runtime runtime;

    CloudLinkTest() {
        // Defaults for a link that works at once: hello names a company and the list holds job A.
        // Scripting the same path again replaces these answers, and the last answer of a script
        // keeps serving further requests.
        payloads->set(cloud_test::kTenant, payload());
        account.cloud.script("POST", resource_path("hello"),
                             {Answer::data({{"company", {{"uuid", "c-1"}, {"name", "Praxis"}}}, {"ok", true}})});
        account.cloud.script("GET", resource_path("jobs"), {job_list({kJobA})});
    }
    ~CloudLinkTest() override {
        // Tests that run single cycles never start a task. For the others the join has to come
        // before the members go, since the link holds a plain pointer to `clock`.
        if (task.valid()) {
            stop_sender.reset();
            task.abort();
            EXPECT_TRUE(task.join_blocking(async_test::kPatience));
        }
    }

    // Each call makes a new mailbox and replaces `events`, so events of an earlier link can no
    // longer be read. The default capacity keeps the link from blocking on a test that reads late;
    // a capacity of 1 provokes just that. The tokens have 3600 s left, so no refresh happens
    // before a request unless the test changes them.
    LinkInputs inputs(std::size_t capacity = 64) {
        auto [tx, rx] = proxy_core::async::make_mailbox<LinkEvent>(capacity);
        events.emplace(std::move(rx));
        return LinkInputs{.tenant_id = cloud_test::kTenant,
                          .base_url = account.cloud.base_url(),
                          .backoff = {},
                          .client = account.client(account.tokens("a", 3600)),
                          .hello_payloads = payloads,
                          .queue = queue,
                          .events = std::move(tx),
                          .status_wake = status_wake,
                          .clock = &clock,
                          .http = account.http,
                          .pool = nullptr};
    }
    void start(LinkInputs in) {
        auto [tx, stop] = make_link_stop();
        // The sender is kept in the fixture because dropping it counts as a stop. An earlier task
        // must have ended before this is called again, as its handle is overwritten.
        stop_sender.emplace(std::move(tx));
        task = proxy_core::async::spawn(runtime.executor(), cloud_link_task(std::move(in), link_wake, stop));
    }
    void start() { start(inputs()); }

    LinkEvent next_event() {
        // Also ends when the task has finished, so a link that died without an event fails quickly
        // instead of using up the patience. The empty event returned then lets the caller's own
        // check fail too.
        async_test::eventually([&] { return events->buffered() > 0 || task.finished(); });
        auto event = events->try_receive();
        if (!event) {
            ADD_FAILURE() << "no event";
            return {};
        }
        return std::move(*event);
    }
    // Waits until the link waits between cycles for the `n`-th time, and gives that wait.
    std::chrono::milliseconds wait_number(std::size_t n) {
        // Rebuilt on each poll, since the log holds every wait since the start of the test. `n`
        // counts from 1 and covers back-off waits as well as poll waits.
        std::vector<std::int64_t> waits;
        async_test::eventually([&] {
            waits.clear();
            for (const auto& e : logs.events()) {
                if (e.message == "Cloud-Link: warte auf den nächsten Abruf")
                    waits.push_back(std::stoll(e.field("wait_ms")->text()));
            }
            return waits.size() >= n;
        });
        // The log line alone does not show that the link already sleeps on the manual clock.
        // Waiting for a registered waiter keeps a following advance() from coming too early.
        EXPECT_TRUE(clock.wait_for_waiters(1, async_test::kPatience));
        return std::chrono::milliseconds(waits.size() >= n ? waits[n - 1] : 0);
    }
    void queue_report(const std::string& job, JobStatus status) {
        // The job goes in first, then its report. A failing ASSERT leaves only this helper, so the
        // test itself runs on with the failure recorded. The job's own status is not set here, so
        // the job still counts as open.
        ASSERT_TRUE(queue->insert_job(uuid(job), "dev-1", "{}", 1, cloud_test::kTenant));
        ASSERT_TRUE(queue->enqueue_status(uuid(job), status, 2, cloud_test::kTenant));
    }
    std::vector<std::string> request_lines() const {
        std::vector<std::string> out;
        for (const auto& r : account.cloud.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    // Matches the whole message and the level. The log covers the entire test, so after a table
    // loop this says that at least one row logged it.
    bool warned(const std::string& message) const {
        for (const auto& e : logs.events()) {
            if (e.level == proxy_core::log::Level::Warn && e.message == message) return true;
        }
        return false;
    }
};

TEST_F(CloudLinkTest, FirstCycleSaysHelloThenSendsCloudInfoDavezizedAndTheListAndLaterCyclesOnlyWhenChanged) {
    start();
    const LinkEvent info = next_event();
    ASSERT_TRUE(std::holds_alternative<LinkEvent::CloudInfo>(info.state));
    EXPECT_EQ(info.tenant_id, cloud_test::kTenant);
    EXPECT_EQ(std::get<LinkEvent::CloudInfo>(info.state).identity.company->uuid, "c-1");
    EXPECT_TRUE(std::holds_alternative<LinkEvent::Davezized>(next_event().state));
    EXPECT_EQ(ids_of(next_event()), std::vector{uuid(kJobA)});

    // The body is compared as text below, which fixes the order of the keys, the escaping of the
    // name and the spelling of both capabilities.
    const auto hello = account.cloud.requests_to("POST", resource_path("hello"));
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].body,
              R"({"appVersion":"1.2.3","os":"linux","devices":[{"id":"dev-1","name":"Labor \"A\"","connector":"gdt",)"
              R"("capabilities":{"supports_orders":true,"supports_cancel":false},"config_valid":true}],)"
              R"("pollIntervalSeconds":30})");
    EXPECT_EQ(hello[0].header("Authorization"), "Bearer acc-a");
    EXPECT_EQ(hello[0].header("Content-Type"), "application/json");
    // The poll interval, spread by the jitter (the manual clock sits on a whole millisecond).
    EXPECT_EQ(wait_number(1), 25'500ms);

    // Unchanged payload: no hello, only the list. The link stays connected (no second Davezized).
    link_wake.notify();
    EXPECT_EQ(ids_of(next_event()), std::vector{uuid(kJobA)});
    EXPECT_EQ(account.cloud.count("POST", resource_path("hello")), 1u);

    // Only the poll interval changed: hello again.
    wait_number(2);
    // Changed once the link is in its second wait, so that the cycle before it cannot pick up the
    // new interval.
    payloads->set_poll_interval(cloud_test::kTenant, 0);
    link_wake.notify();
    EXPECT_TRUE(std::holds_alternative<LinkEvent::CloudInfo>(next_event().state));
    EXPECT_EQ(ids_of(next_event()), std::vector{uuid(kJobA)});
    EXPECT_EQ(account.cloud.count("POST", resource_path("hello")), 2u);
    // The clock sits at the start of a millisecond, which is the low end of the spread: 1 s
    // becomes 850 ms, just as 30 s became 25.5 s.
    EXPECT_EQ(wait_number(3), 850ms);  // 0 s counts as 1 s
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{"POST " + resource_path("hello"), "GET " + resource_path("jobs"),
                                        "GET " + resource_path("jobs"), "POST " + resource_path("hello"),
                                        "GET " + resource_path("jobs")}));
}

TEST_F(CloudLinkTest, HelloWithoutCompanySendsNoCloudInfoAndAnUnreadableAnswerStillCountsAsSent) {
    // The first answer is readable but names no company; the second is no JSON at all. Both have
    // status 200, so both count as an accepted hello and set `last`, which keeps the next cycle
    // from repeating it.
    for (const Answer& answer : {Answer::data({{"ok", true}}), Answer::text(200, "kein json")}) {
        account.cloud.script("POST", resource_path("hello"), {answer});
        std::optional<HelloPayload> last;
        proxy_core::async::Event stop;
        auto in = inputs();
        auto outcome = runtime.run(cloud_link_cycle(in, *account.http, last, stop));
        EXPECT_EQ(outcome.kind, CycleOutcome::Success);
        EXPECT_EQ(last, payload());
        // An empty mailbox after a success also shows that Davezized and the list do not come from
        // the cycle itself: the task sends them from the outcome.
        EXPECT_EQ(events->buffered(), 0u);
    }
    EXPECT_TRUE(warned("daveziz/hello-Antwort ohne verwertbare Auskunft: Antwort nicht parsebar (Zeile 1, Spalte 1)"));
}

// A report that is not delivered holds back only its own job's later reports; the others are
// still sent, and the cycle still gets the job list, unless the cloud gave no answer at all or
// refused a run of reports.
TEST_F(CloudLinkTest, AFailingReportHoldsBackItsJobAndTheCycleStillFetchesTheList) {
    const std::string kJobD = "00000000-0000-4000-8000-00000000000d";
    const std::string kJobE = "00000000-0000-4000-8000-00000000000e";
    struct Report {
        std::string job;
        JobStatus status;
    };
    // Job B has two reports, at indexes 1 and 2, so the table can show a later report waiting
    // behind a failed one.
    const std::vector<Report> queued = {{kJobA, JobStatus::SentToDevice}, {kJobB, JobStatus::AwaitingResult},
                                        {kJobB, JobStatus::Uploaded},     {kJobC, JobStatus::Uploaded},
                                        {kJobD, JobStatus::Uploaded},     {kJobE, JobStatus::Uploaded}};
    struct Case {
        const char* name;
        std::map<std::string, Answer> failing;  // job -> its answer; every other report is delivered
        std::vector<std::string> posted;        // jobs of the status posts, in order
        std::vector<std::size_t> left;          // indexes into `queued` still queued after the cycle
    };
    // In the first row B's report 1 gets a 503, so report 2 is skipped and C, D and E still go
    // out, leaving 1 and 2. A hanging request ends the sweep at once, because the cloud gave no
    // answer. In the last row B, C and D fail one after the other; the third refusal in a row ends
    // the sweep, so E is not tried although nothing is wrong with it.
    const std::vector<Case> cases = {
        {"a 503 holds back its job only",
         {{kJobB, Answer::text(503, "")}},
         {kJobA, kJobB, kJobC, kJobD, kJobE},
         {1, 2}},
        {"a refused report of the job's own order",
         {{kJobC, Answer::text(500, "kaputt")}},
         {kJobA, kJobB, kJobB, kJobC, kJobD, kJobE},
         {3}},
        {"no answer in time: the rest waits", {{kJobB, Answer::hang()}}, {kJobA, kJobB}, {1, 2, 3, 4, 5}},
        {"three refused in a row: the rest waits",
         {{kJobB, Answer::text(503, "")}, {kJobC, Answer::text(503, "")}, {kJobD, Answer::text(503, "")}},
         {kJobA, kJobB, kJobC, kJobD},
         {1, 2, 3, 4, 5}},
    };
    // Delivered reports answer without a readable list, so the cycle fetches it.
    account.cloud.script("GET", resource_path("jobs"), {job_list({kJobB})});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir fresh;
        queue = test_support::QueueFixture(fresh / "q.sqlite").queue();
        std::vector<std::string> inserted;
        for (const auto& r : queued) {
            // B occurs twice in `queued` but must be inserted once, before its first report.
            if (std::find(inserted.begin(), inserted.end(), r.job) == inserted.end()) {
                ASSERT_TRUE(queue->insert_job(uuid(r.job), "dev-1", "{}", 1, cloud_test::kTenant));
                inserted.push_back(r.job);
            }
            ASSERT_TRUE(queue->enqueue_status(uuid(r.job), r.status, 2, cloud_test::kTenant));
        }
        for (const auto& job : inserted) {
            const auto failing = c.failing.find(job);
            account.cloud.script("POST", resource_path("jobs/" + job + "/status"),
                                 {failing == c.failing.end() ? Answer::text(200, "") : failing->second});
        }
        // The fake cloud keeps the requests of all rows, so this row's begin here.
        const std::size_t requests_before = account.cloud.requests().size();

        std::optional<HelloPayload> last = payload();  // no hello in these cycles
        proxy_core::async::Event stop;
        auto in = inputs();
        // Bounds the row with the hanging answer, which would otherwise last for the default time
        // limit.
        in.backoff.request_timeout = 500ms;  // the hanging report's
        auto outcome = runtime.run(cloud_link_cycle(in, *account.http, last, stop));
        ASSERT_EQ(outcome.kind, CycleOutcome::Success);
        ASSERT_EQ(outcome.jobs.size(), 1u);
        EXPECT_EQ(outcome.jobs[0].job_id, uuid(kJobB));

        const auto all = account.cloud.requests();
        std::vector<std::string> posted;
        // Stops one short of the end: the last request is the job list, checked separately below.
        // All before it must be reports, as this cycle sends no hello.
        for (std::size_t i = requests_before; i + 1 < all.size(); ++i) {
            ASSERT_EQ(all[i].method, "POST");
            // The path is the "jobs/" prefix, the id and "/status"; taking as many characters as
            // an id has leaves the id.
            posted.push_back(all[i].path.substr(resource_path("jobs/").size(), kJobA.size()));
        }
        EXPECT_EQ(posted, c.posted);
        EXPECT_EQ(all.back().method + " " + all.back().path, "GET " + resource_path("jobs"));

        auto left = queue->pending_status_entries(cloud_test::kTenant);
        ASSERT_TRUE(left);
        std::vector<std::pair<Uuid, JobStatus>> got, expected;
        // Compared in queue order, so the test also notices if a held back report lost its place.
        for (const auto& e : *left) got.emplace_back(e.job_id, e.status);
        for (const std::size_t i : c.left) expected.emplace_back(uuid(queued[i].job), queued[i].status);
        EXPECT_EQ(got, expected);
    }
    EXPECT_TRUE(warned("Status-Sweep: Zustellung fehlgeschlagen: HTTP 500"));
    EXPECT_TRUE(warned("Status-Sweep: Zustellung fehlgeschlagen: HTTP 503"));
}

// Which open-job list a good cycle hands on, by what the status answers listed and the queue holds.
TEST_F(CloudLinkTest, TheLastReadableStatusAnswerGivesTheListUnlessItIsEmptyWhileJobsAreOpen) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // one per report, for jobs A and B
        bool local_open_job;          // job C stays open in the queue
        std::vector<std::string> expected;
        std::size_t job_fetches;
    };
    // A is reported before B, so the second answer is the later one. An empty list is believed
    // while the queue has no open job; with job C open locally it is doubted and the list is
    // fetched. Unreadable answers neither replace an earlier list nor count as one. The fetched
    // list holds just C, which no status answer names, so the result shows where it came from.
    const std::vector<Case> cases = {
        {"last list wins", {job_list({kJobA, kJobB}), job_list({kJobA})}, false, {kJobA}, 0},
        {"unreadable answer keeps the earlier list", {job_list({kJobB}), Answer::text(200, "")}, false, {kJobB}, 0},
        {"empty list, nothing open", {job_list({kJobA}), job_list({})}, false, {}, 0},
        {"empty list, a job open", {job_list({kJobA}), job_list({})}, true, {kJobC}, 1},
        {"no readable answer", {Answer::text(200, ""), Answer::text(200, "")}, false, {kJobC}, 1},
    };
    account.cloud.script("GET", resource_path("jobs"), {job_list({kJobC})});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir fresh;
        queue = test_support::QueueFixture(fresh / "q.sqlite").queue();
        queue_report(kJobA, JobStatus::Uploaded);
        queue_report(kJobB, JobStatus::Uploaded);
        // Closes the job itself, not just its report. Left open, A and B would make the queue look
        // busy, and the row with an empty list and nothing open would fetch.
        ASSERT_TRUE(queue->update_job_status(uuid(kJobA), JobStatus::Uploaded, std::nullopt, 3));
        ASSERT_TRUE(queue->update_job_status(uuid(kJobB), JobStatus::Uploaded, std::nullopt, 3));
        if (c.local_open_job) {
            ASSERT_TRUE(queue->insert_job(uuid(kJobC), "dev-1", "{}", 1, cloud_test::kTenant));
        }
        account.cloud.script("POST", resource_path("jobs/" + kJobA + "/status"), {c.answers[0]});
        account.cloud.script("POST", resource_path("jobs/" + kJobB + "/status"), {c.answers[1]});
        // Counts run on across the rows, so the check below uses the difference.
        const std::size_t fetches_before = account.cloud.count("GET", resource_path("jobs"));

        std::optional<HelloPayload> last = payload();  // no hello in these cycles
        proxy_core::async::Event stop;
        auto in = inputs();
        auto outcome = runtime.run(cloud_link_cycle(in, *account.http, last, stop));
        ASSERT_EQ(outcome.kind, CycleOutcome::Success);
        std::vector<Uuid> got;
        for (const auto& job : outcome.jobs) got.push_back(job.job_id);
        std::vector<Uuid> expected;
        for (const auto& id : c.expected) expected.push_back(uuid(id));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(account.cloud.count("GET", resource_path("jobs")) - fetches_before, c.job_fetches);
        EXPECT_TRUE(queue->pending_status_entries(cloud_test::kTenant)->empty());
    }
}

// How a refused token or a revoked device on a request ends the cycle.
TEST_F(CloudLinkTest, UnauthorizedRevokedAndRefusedRefreshOnTheCycleRequests) {
    const Answer revoked = Answer::oauth_error(403, "client_revoked");
    const Answer unauthorized = Answer::text(401, "");
    struct Case {
        const char* name;
        Answer hello;
        Answer status;
        Answer jobs;
        Answer token;
        CycleOutcome::Kind kind;
        bool hello_accepted;
        std::size_t status_posts;
    };
    // In the first row hello gets a 401 and the token is renewed, but hello is not repeated in
    // that cycle: `last` stays empty, so the next cycle sends it again. A report is retried once
    // with the new token, and a second 401 fails the cycle, hence two posts. The job list is not
    // retried: its 401 renews the token and the cycle still fails.
    const std::vector<Case> cases = {
        {"hello 401, renewed: the cycle goes on with the new token", unauthorized, job_list({}), job_list({kJobA}),
         Answer::json(200, Account::renewal("b")), CycleOutcome::Success, false, 1},
        {"hello 401, refresh refused for good", unauthorized, job_list({}), job_list({}),
         Answer::oauth_error(400, "invalid_grant"), CycleOutcome::ReonboardingRequired, false, 0},
        {"hello revoked", revoked, job_list({}), job_list({}), Answer::oauth_error(400, "invalid_grant"),
         CycleOutcome::Revoked, false, 0},
        {"report 401 twice", Answer::data({}), unauthorized, job_list({}), Answer::json(200, Account::renewal("b")),
         CycleOutcome::Failed, true, 2},
        {"report revoked", Answer::data({}), revoked, job_list({}), Answer::json(200, Account::renewal("b")),
         CycleOutcome::Revoked, true, 1},
        {"jobs 401 renews for the next cycle only", Answer::data({}), Answer::text(200, ""), unauthorized,
         Answer::json(200, Account::renewal("b")), CycleOutcome::Failed, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir fresh;
        queue = test_support::QueueFixture(fresh / "q.sqlite").queue();
        // Leaves job A open in the queue. That is why the first row, whose report is answered with
        // an empty list, fetches the list and ends with one job.
        queue_report(kJobA, JobStatus::Uploaded);
        account.cloud.script("POST", resource_path("hello"), {c.hello});
        account.cloud.script("POST", resource_path("jobs/" + kJobA + "/status"), {c.status});
        account.cloud.script("GET", resource_path("jobs"), {c.jobs});
        account.cloud.script("POST", fake_cloud::kTokenPath, {c.token});
        const std::size_t posts_before = account.cloud.count("POST", resource_path("jobs/" + kJobA + "/status"));

        std::optional<HelloPayload> last;
        proxy_core::async::Event stop;
        auto in = inputs();
        auto outcome = runtime.run(cloud_link_cycle(in, *account.http, last, stop));
        EXPECT_EQ(outcome.kind, c.kind);
        // `last` is set by an accepted hello even if the cycle fails later, as in the rows where
        // the report or the list is refused.
        EXPECT_EQ(last.has_value(), c.hello_accepted);
        const auto posts = account.cloud.requests_to("POST", resource_path("jobs/" + kJobA + "/status"));
        EXPECT_EQ(posts.size() - posts_before, c.status_posts);
        if (c.kind == CycleOutcome::Success) {
            EXPECT_EQ(posts.back().header("Authorization"), "Bearer acc-b");
            EXPECT_EQ(outcome.jobs.size(), 1u);
        }
    }
    // A 401 on a report is handled as a token problem that ends the cycle, not as one refused
    // report that the sweep logs and passes over.
    EXPECT_FALSE(warned("Status-Sweep: Zustellung fehlgeschlagen: HTTP 401"));
}

// A redirect answers hello or a status report as a failure: the payload and the token stay here,
// the report stays queued for the next cycle, and hello is sent again. A refused report does not
// fail the cycle: the job list is still fetched.
TEST_F(CloudLinkTest, ARedirectedHelloOrReportFailsTheCycleAndKeepsTheReport) {
    // A second server that would answer properly, so a followed redirect would look like a
    // success. It serves GET as well, because clients commonly turn a redirected POST into a GET
    // for 301, 302 and 303, while 307 and 308 keep the method.
    fake_cloud::FakeCloud elsewhere;
    for (const std::string& path : {resource_path("hello"), resource_path("jobs/" + kJobA + "/status")}) {
        elsewhere.script("POST", path, {job_list({})});
        elsewhere.script("GET", path, {job_list({})});
    }
    for (const int status : {301, 302, 303, 307, 308}) {
        for (const bool on_hello : {true, false}) {
            SCOPED_TRACE(std::to_string(status) + (on_hello ? " on hello" : " on the report"));
            test_support::TempDir fresh;
            queue = test_support::QueueFixture(fresh / "q.sqlite").queue();
            queue_report(kJobA, JobStatus::Uploaded);
            const std::string path = on_hello ? resource_path("hello") : resource_path("jobs/" + kJobA + "/status");
            account.cloud.script("POST", resource_path("hello"), {Answer::data({})});
            account.cloud.script("POST", resource_path("jobs/" + kJobA + "/status"), {job_list({})});
            // `path` equals one of the two paths above, so this replaces that one good answer with
            // the redirect and leaves the other in place.
            account.cloud.script("POST", path, {Answer::redirect(status, elsewhere.base_url() + path)});

            std::optional<HelloPayload> last;
            proxy_core::async::Event stop;
            auto in = inputs();
            auto outcome = runtime.run(cloud_link_cycle(in, *account.http, last, stop));
            EXPECT_EQ(outcome.kind, on_hello ? CycleOutcome::Failed : CycleOutcome::Success);
            EXPECT_EQ(last.has_value(), !on_hello);
            // One report remains either way: after a failed hello the sweep is not reached, and
            // after a redirected report the delivery does not count.
            EXPECT_EQ(queue->pending_status_entries(cloud_test::kTenant)->size(), 1u);
            // A redirect to another server is refused by the HTTP client, which names it.
            const std::string refused = "Netzwerkfehler: Weiterleitung zu einem anderen Server abgelehnt: 127.0.0.1:" +
                                        std::to_string(elsewhere.port());
            EXPECT_TRUE(warned(on_hello ? "Cloud-Link: daveziz/hello fehlgeschlagen: " + refused
                                        : "Status-Sweep: Zustellung fehlgeschlagen: " + refused));
        }
    }
    // Checked over all ten combinations. A different port on the same host already counts as
    // another server, so neither body nor token left for it.
    EXPECT_TRUE(elsewhere.requests().empty());
}

// A line on which every twelfth call or so fails: 8 % of all resource calls (hello, the reports,
// the job list) are answered 503, drawn from a fixed seed. Every report still reaches the cloud
// within a few cycles, each job's in its order, and a cycle fails only when it got no job list.
TEST_F(CloudLinkTest, OnAFlakyCloudEveryJobIsFinalSoonAndOnlyAMissingListFailsACycle) {
    constexpr std::size_t kJobs = 25;
    const std::vector<JobStatus> road = {JobStatus::SentToDevice, JobStatus::AwaitingResult, JobStatus::Uploaded};
    // Shared by the answering callbacks and the test, hence the mutex. The callbacks hold it
    // through a shared_ptr, because the fixture's cloud outlives the locals of this test.
    struct Cloud {
        std::mutex mutex;
        std::mt19937 draw{29};
        std::map<std::string, std::vector<std::string>> delivered;  // job -> statuses taken, in order
        std::size_t refused_reports = 0;
        std::size_t refused_cycle_calls = 0;  // hello and the job list
        // Draws 0 to 99 and fails on 0 to 7, which is 8 %. The caller must hold the mutex, since
        // each draw changes the generator.
        bool flaky() { return std::uniform_int_distribution<int>(0, 99)(draw) < 8; }
        // A job is open until all its statuses have been taken, so the list shrinks as the reports
        // arrive. The caller holds the mutex.
        nlohmann::json open_jobs(std::size_t road_length) {
            nlohmann::json jobs = nlohmann::json::array();
            for (const auto& [job, statuses] : delivered) {
                if (statuses.size() < road_length) jobs.push_back(wire_job(job));
            }
            return {{"data", {{"jobs", jobs}}}};
        }
    };
    auto cloud = std::make_shared<Cloud>();
    std::vector<std::string> jobs;
    for (std::size_t i = 0; i < kJobs; ++i) {
        jobs.push_back(Uuid::new_v4().to_string());
        // Creates an empty entry, without which open_jobs and all_final would overlook a job that
        // has had no report delivered yet.
        cloud->delivered[jobs.back()];
        ASSERT_TRUE(queue->insert_job(uuid(jobs.back()), "dev-1", "{}", 1, cloud_test::kTenant));
    }
    // The reports as the engine queues them: the jobs' roads interleaved.
    for (const JobStatus status : road) {
        // 25 jobs with 3 statuses give 75 reports: first every job's first status, then every
        // second one, then the last.
        for (const auto& job : jobs) ASSERT_TRUE(queue->enqueue_status(uuid(job), status, 2, cloud_test::kTenant));
    }
    const auto cycle_call = [cloud, n = road.size()](Answer good) {
        return [cloud, n, good](const fake_cloud::RecordedRequest&) {
            std::lock_guard lock(cloud->mutex);
            if (cloud->flaky()) {
                ++cloud->refused_cycle_calls;
                return Answer::text(503, "");
            }
            // An empty body marks the job list route: its answer has to be built at the time of
            // the request, from what has been delivered by then. Hello passes a body and gets it
            // back unchanged.
            if (good.body.empty()) return Answer::json(200, cloud->open_jobs(n));
            return good;
        };
    };
    account.cloud.respond("POST", resource_path("hello"), cycle_call(Answer::data({})));
    account.cloud.respond("GET", resource_path("jobs"), cycle_call(Answer::text(200, "")));
    for (const auto& job : jobs) {
        account.cloud.respond("POST", resource_path("jobs/" + job + "/status"),
                              [cloud, job, n = road.size()](const fake_cloud::RecordedRequest& r) {
                                  std::lock_guard lock(cloud->mutex);
                                  if (cloud->flaky()) {
                                      ++cloud->refused_reports;
                                      return Answer::text(503, "");
                                  }
                                  // Recorded only when the report is taken, so a refused attempt
                                  // leaves no trace and the vector shows the order of acceptance.
                                  cloud->delivered[job].push_back(nlohmann::json::parse(r.body).at("status"));
                                  return Answer::json(200, cloud->open_jobs(n));
                              });
    }
    const auto all_final = [&] {
        std::lock_guard lock(cloud->mutex);
        for (const auto& [job, statuses] : cloud->delivered) {
            if (statuses.size() < road.size()) return false;
        }
        return true;
    };

    start();
    std::size_t cycles = 0;
    // When wait n is reached, cycle n is over and its deliveries can be judged. Advancing by
    // exactly that wait starts the next cycle. The bound of 12 ends the loop if reports never get
    // through.
    for (; cycles < 12; ++cycles) {
        const auto wait = wait_number(cycles + 1);
        if (all_final()) break;
        clock.advance(wait);
    }
    // The break skips the loop's own increment, so the last cycle is added here: all final at the
    // third wait leaves 2, which becomes 3.
    ++cycles;
    EXPECT_LE(cycles, 4u);
    ASSERT_TRUE(all_final());
    {
        std::lock_guard lock(cloud->mutex);
        for (const auto& [job, statuses] : cloud->delivered) {
            EXPECT_EQ(statuses, (std::vector<std::string>{"sent_to_device", "awaiting_result", "uploaded"})) << job;
        }
        EXPECT_GT(cloud->refused_reports, 0u);  // the sweep met failures
    }
    EXPECT_TRUE(queue->pending_status_entries(cloud_test::kTenant)->empty());

    // Every cycle handed on a list, but those whose hello or job list was refused.
    std::size_t lists = 0, failed = 0;
    while (events->buffered() > 0) {
        const auto event = events->try_receive();
        lists += std::holds_alternative<LinkEvent::OpenList>(event->state) ? 1 : 0;
        // A failed cycle reports Disconnected once the link was connected, and DavezizFailed
        // before that. CloudInfo and Davezized are extra events and are not counted.
        failed += std::holds_alternative<LinkEvent::Disconnected>(event->state) ||
                          std::holds_alternative<LinkEvent::DavezizFailed>(event->state)
                      ? 1
                      : 0;
    }
    std::lock_guard lock(cloud->mutex);
    EXPECT_EQ(lists + failed, cycles);
    // A refused hello ends the cycle before the list is asked for, so a cycle has at most one such
    // refusal. Refused reports do not appear here, as they fail no cycle.
    EXPECT_EQ(failed, cloud->refused_cycle_calls);
}

// The disk of the queue file fills up while the link delivers two jobs' reports: each report the
// cloud accepted but the disk kept in the queue is sent once, however many sweeps follow, and a
// job's later reports wait for its deletion. After a restart (a new process: nothing kept in
// memory) with the disk still full only such a report may go once more; once there is room the
// rest follows, and at no point does the cloud hear a job's earlier status after a later one.
TEST_F(CloudLinkTest, AnAcceptedReportTheFullDiskKeepsQueuedIsSentOnceAndNeverAfterALaterOne) {
    test_support::RefusingOptions budget;
    // Turns the other refusals off, so that disk space is the one thing this mount can refuse.
    budget.refuse_link = budget.refuse_noreplace = budget.refuse_dir_fsync = false;
    auto mount = test_support::RefusingMount::mount(dir / "mnt", dir / "backing", budget);
    // Where the mount cannot be set up the test is skipped, since a full disk cannot be produced
    // without it.
    if (!mount) GTEST_SKIP() << mount.error();
    queue = test_support::QueueFixture((*mount)->path() / "queue.sqlite").queue();
    ASSERT_TRUE(queue);
    const std::vector<JobStatus> road = {JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult};
    struct Heard {
        std::mutex mutex;
        std::map<std::string, std::vector<std::string>> statuses;  // job -> statuses, in the order heard
    };
    auto heard = std::make_shared<Heard>();
    for (const std::string& job : {kJobA, kJobB}) {
        ASSERT_TRUE(queue->insert_job(uuid(job), "dev-1", "{}", 1, cloud_test::kTenant));
        account.cloud.respond("POST", resource_path("jobs/" + job + "/status"),
                              [heard, job](const fake_cloud::RecordedRequest& r) {
                                  std::lock_guard lock(heard->mutex);
                                  heard->statuses[job].push_back(nlohmann::json::parse(r.body).at("status"));
                                  return Answer::text(200, "");
                              });
    }
    for (const JobStatus status : road) {
        for (const std::string& job : {kJobA, kJobB}) {
            ASSERT_TRUE(queue->enqueue_status(uuid(job), status, 2, cloud_test::kTenant));
        }
    }
    account.cloud.script("GET", resource_path("jobs"), {job_list({kJobA, kJobB})});
    const auto statuses_of = [&](const std::string& job) {
        std::lock_guard lock(heard->mutex);
        return heard->statuses[job];
    };
    // Every status heard after the first is the same or a later one on the job's road.
    const auto never_backwards = [&](const std::string& job) {
        // `at` is the furthest step heard so far. received, received, sent_to_device gives 0, 0, 1
        // and passes; sent_to_device followed by received gives 1, 0 and fails. An unknown status
        // counts as step 3, past the road, so a known one after it fails as well.
        std::size_t at = 0;
        for (const auto& wire : statuses_of(job)) {
            std::size_t step = 0;
            while (step < road.size() && proxy_core::records::to_wire(road[step]) != wire) ++step;
            if (step < at) return false;
            at = step;
        }
        return true;
    };
    // One set of inputs serves all the sweeps, because `in.delivered` remembers between cycles
    // which accepted reports still wait for their deletion.
    auto in = inputs();
    std::optional<HelloPayload> last = payload();  // no hello in these cycles
    proxy_core::async::Event stop;
    const auto sweeps = [&](int n) {
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(runtime.run(cloud_link_cycle(in, *account.http, last, stop)).kind, CycleOutcome::Success);
        }
    };
    // Cut off after the jobs and reports were queued, which itself needs room on the disk.
    budget.space_budget = 0;
    (*mount)->set_options(budget);

    // The first sweep delivers "received" for both jobs but cannot delete the entries. The other
    // three find them in `in.delivered`, send nothing, and hold back the two later statuses of
    // each job.
    sweeps(4);
    EXPECT_EQ(statuses_of(kJobA), std::vector<std::string>{"received"});
    EXPECT_EQ(statuses_of(kJobB), std::vector<std::string>{"received"});
    EXPECT_TRUE(
        warned("Zugestellte Statusmeldung konnte nicht entfernt werden: SQLite-Fehler: database or disk is full"));

    // A new list has forgotten that "received" was accepted, so it goes out a second time. After
    // that it is remembered again, which is why three sweeps add a single entry.
    in.delivered = std::make_shared<proxy_core::queue::DeliveredReports>();  // the restart
    sweeps(3);
    EXPECT_EQ(statuses_of(kJobA), (std::vector<std::string>{"received", "received"}));

    budget.space_budget = std::nullopt;
    (*mount)->set_options(budget);
    // With room again the kept entries are deleted and the two remaining statuses of each job
    // follow in order.
    sweeps(3);
    // This time the queue is already empty, so forgetting the list must not cause anything to be
    // sent again.
    in.delivered = std::make_shared<proxy_core::queue::DeliveredReports>();  // another restart
    sweeps(2);
    for (const std::string& job : {kJobA, kJobB}) {
        SCOPED_TRACE(job);
        EXPECT_EQ(statuses_of(job),
                  (std::vector<std::string>{"received", "received", "sent_to_device", "awaiting_result"}));
        EXPECT_TRUE(never_backwards(job));
    }
    EXPECT_TRUE(queue->pending_status_entries(cloud_test::kTenant)->empty());
    EXPECT_TRUE(in.delivered->kept().empty());
}

// At its bound the list of kept deletions stops the sweep before a report it could not keep: the
// rest waits in the queue, unsent, until the kept ones are gone.
TEST_F(CloudLinkTest, AtItsBoundTheKeptListStopsTheSweepBeforeTheNextReport) {
    test_support::RefusingOptions budget;
    budget.refuse_link = budget.refuse_noreplace = budget.refuse_dir_fsync = false;
    auto mount = test_support::RefusingMount::mount(dir / "mnt", dir / "backing", budget);
    if (!mount) GTEST_SKIP() << mount.error();
    queue = test_support::QueueFixture((*mount)->path() / "queue.sqlite").queue();
    ASSERT_TRUE(queue);
    queue_report(kJobA, JobStatus::Uploaded);
    queue_report(kJobB, JobStatus::Uploaded);
    account.cloud.script("POST", resource_path("jobs/" + kJobA + "/status"), {Answer::text(200, "")});
    account.cloud.script("POST", resource_path("jobs/" + kJobB + "/status"), {Answer::text(200, "")});
    auto in = inputs();
    // Room for one kept deletion, which A's report takes up in the first sweep.
    in.delivered = std::make_shared<proxy_core::queue::DeliveredReports>(1);
    std::optional<HelloPayload> last = payload();
    proxy_core::async::Event stop;
    budget.space_budget = 0;
    (*mount)->set_options(budget);
    // The second round shows that the stop holds: A is not sent again, and B is still held
    // although the cloud would accept it.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(runtime.run(cloud_link_cycle(in, *account.http, last, stop)).kind, CycleOutcome::Success);
    }
    EXPECT_EQ(account.cloud.count("POST", resource_path("jobs/" + kJobA + "/status")), 1u);
    EXPECT_EQ(account.cloud.count("POST", resource_path("jobs/" + kJobB + "/status")), 0u);
    EXPECT_FALSE(in.delivered->has_room());

    budget.space_budget = std::nullopt;
    (*mount)->set_options(budget);
    // The deletion of A now succeeds and frees the place, so B goes out in the same cycle.
    EXPECT_EQ(runtime.run(cloud_link_cycle(in, *account.http, last, stop)).kind, CycleOutcome::Success);
    EXPECT_EQ(account.cloud.count("POST", resource_path("jobs/" + kJobA + "/status")), 1u);
    EXPECT_EQ(account.cloud.count("POST", resource_path("jobs/" + kJobB + "/status")), 1u);
    EXPECT_TRUE(queue->pending_status_entries(cloud_test::kTenant)->empty());
}

TEST_F(CloudLinkTest, RevokedAndReonboardingEndTheTaskAfterTheirEvent) {
    account.cloud.script("POST", resource_path("hello"), {Answer::oauth_error(403, "client_revoked")});
    start();
    EXPECT_TRUE(std::holds_alternative<LinkEvent::Revoked>(next_event().state));
    EXPECT_TRUE(task.join_blocking(async_test::kPatience));
    EXPECT_EQ(task.state(), proxy_core::async::TaskState::Completed);

    // A token set that is no longer refreshable and about to run out.
    auto in = inputs();
    // With 10 s left a refresh is due, and without a device client id it cannot be made. Hello is
    // still scripted as revoked, so this event shows that the cycle ended before sending it.
    in.client = account.client({"acc-x", "ref-x", cloud_test::kNow + 10, std::nullopt});
    start(std::move(in));
    EXPECT_TRUE(std::holds_alternative<LinkEvent::ReonboardingRequired>(next_event().state));
    EXPECT_TRUE(task.join_blocking(async_test::kPatience));
}

TEST_F(CloudLinkTest, BackOffDoublesUpToTheLimitAndAGoodCycleResetsIt) {
    account.cloud.script("POST", resource_path("hello"), {Answer::text(503, "")});
    start();
    // Doubles from 1 s; 32 s would be followed by 64 s, which the limit cuts to 60 s. The bounds
    // below admit the full spread of 15 % each way, so 60 s may come out as 51 to 69 s.
    const std::vector<std::chrono::milliseconds> series = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (std::size_t i = 0; i < series.size(); ++i) {
        const auto wait = wait_number(i + 1);
        EXPECT_GE(wait.count(), series[i].count() * 85 / 100) << i;
        EXPECT_LE(wait.count(), series[i].count() * 115 / 100) << i;
        // Done while the link still sleeps in its eighth wait, so the ninth cycle is the first to
        // see the new answers.
        if (i + 1 == series.size()) {
            // The next cycle succeeds; the one after it fails on the list (hello is not sent again).
            account.cloud.script("POST", resource_path("hello"), {Answer::data({})});
            account.cloud.script("GET", resource_path("jobs"), {job_list({}), Answer::text(503, "")});
        }
        clock.advance(wait);
    }
    // The first failure is DavezizFailed, and so is every later one while never connected.
    for (std::size_t i = 0; i < series.size(); ++i) {
        EXPECT_TRUE(std::holds_alternative<LinkEvent::DavezizFailed>(next_event().state)) << i;
    }
    EXPECT_TRUE(std::holds_alternative<LinkEvent::Davezized>(next_event().state));
    EXPECT_TRUE(std::holds_alternative<LinkEvent::OpenList>(next_event().state));
    // Wait 9 follows the good cycle, after the eight back-offs. The tenth cycle then fails on the
    // list, and because the link was connected by now, the event is Disconnected.
    clock.advance(wait_number(9));
    EXPECT_TRUE(std::holds_alternative<LinkEvent::Disconnected>(next_event().state));
    // Reset by the good cycle: 1 s again.
    EXPECT_EQ(wait_number(10), 850ms);
}

TEST_F(CloudLinkTest, StatusWakeEndsOnlyTheWaitAfterAGoodCycleAndLinkWakeEndsEither) {
    // The clock is not advanced in this test, so every cycle after the first is started by a wake.
    account.cloud.script("POST", resource_path("hello"), {Answer::text(503, ""), Answer::data({})});
    start();
    EXPECT_TRUE(std::holds_alternative<LinkEvent::DavezizFailed>(next_event().state));
    wait_number(1);
    status_wake.notify();  // stored, not listened to during the back-off
    link_wake.notify();
    EXPECT_TRUE(std::holds_alternative<LinkEvent::Davezized>(next_event().state));
    EXPECT_TRUE(std::holds_alternative<LinkEvent::OpenList>(next_event().state));
    // The stored status wake ends the wait after the good cycle at once.
    EXPECT_TRUE(std::holds_alternative<LinkEvent::OpenList>(next_event().state));
    // The third wait proves that no further wake was left over: the first was the back-off, the
    // second ended at once through the stored status wake.
    wait_number(3);
    bool forced = false;
    for (const auto& e : logs.events()) forced = forced || e.message == "Cloud-Link: Abruf erzwungen";
    EXPECT_TRUE(forced);
}

TEST_F(CloudLinkTest, StopDuringARequestLetsTheCycleFinishAndEndsAtTheWait) {
    account.cloud.script("GET", resource_path("jobs"), {job_list({kJobA}).hold()});
    start();
    ASSERT_TRUE(account.cloud.wait_for("GET", resource_path("jobs"), 1));
    // Sent while the answer is held, so the stop is already there when the cycle goes on. The
    // three events afterwards show that it did not cut the request or the outcome short.
    stop_sender->send();
    account.cloud.release();
    EXPECT_TRUE(task.join_blocking(async_test::kPatience));
    EXPECT_TRUE(std::holds_alternative<LinkEvent::CloudInfo>(next_event().state));
    EXPECT_TRUE(std::holds_alternative<LinkEvent::Davezized>(next_event().state));
    EXPECT_TRUE(std::holds_alternative<LinkEvent::OpenList>(next_event().state));
    EXPECT_EQ(events->buffered(), 0u);
}

TEST_F(CloudLinkTest, DroppingTheStopSenderEndsTheWait) {
    start();
    wait_number(1);
    stop_sender.reset();
    EXPECT_TRUE(task.join_blocking(async_test::kPatience));
    // A single fetch: the lost sender is taken as a stop, not as a wake that would start another
    // cycle.
    EXPECT_EQ(account.cloud.count("GET", resource_path("jobs")), 1u);
}

// The engine's main loop stops its links while it no longer reads their events: a link blocked on
// a full channel must still see the stop.
TEST_F(CloudLinkTest, StopReachesALinkBlockedOnAFullEventChannel) {
    start(inputs(1));
    ASSERT_TRUE(account.cloud.wait_for("GET", resource_path("jobs"), 1));
    async_test::eventually([&] { return events->buffered() == 1; });  // CloudInfo fills it; Davezized waits
    stop_sender->send();
    // No one reads the mailbox, so the blocked send can end only by noticing the stop. Completed
    // shows that the link returned by itself and was not aborted.
    EXPECT_TRUE(task.join_blocking(async_test::kPatience));
    EXPECT_EQ(task.state(), proxy_core::async::TaskState::Completed);
}

TEST(CloudLinkTiming, JitteredSpreadsByTheFractionOfTheCurrentMillisecond) {
    using Wall = proxy_core::util::Clock::WallTime;
    struct Case {
        std::chrono::nanoseconds d;
        double factor;
        Wall now;
        std::chrono::nanoseconds expected;
    };
    const Wall whole_ms = Wall{} + 1'700'000'000s;
    // The factor is 1 - f/2 + f times the fraction of the current millisecond. For f = 0.3 this
    // runs from 0.85 to just under 1.15: at 500 us it is 1.0 and 30 s stay 30 s, at 999'999 ns it
    // gives 34'499.99 ms, cut to 34'499. The row with 1'999'999 ns counts as 1 ms, times 0.85
    // falls below a millisecond, and is raised to the minimum of 1 ms.
    const std::vector<Case> cases = {
        {30s, 0.3, whole_ms, 25'500ms},
        {30s, 0.3, whole_ms + 500us, 30'000ms},
        {30s, 0.3, whole_ms + 999'999ns, 34'499ms},
        {30s, 0.0, whole_ms + 500us, 30s},
        {1'500us, 0.0, whole_ms, 1'500us},   // factor 0: unchanged, not even cut to milliseconds
        {0s, 0.3, whole_ms, 1ms},            // at least 1 ms
        {1'999'999ns, 0.3, whole_ms, 1ms},   // counted in whole milliseconds: 1 ms spread
        {30s, 0.3, Wall{} - 1s + 500us, 25'500ms},  // before 1970: no fraction
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jittered(c.d, c.factor, c.now), c.expected) << c.d.count() << " " << c.factor;
    }
    // Nearly 1.15 times the largest duration does not fit the type, so the result has to stay at
    // the maximum instead of wrapping to a negative wait.
    EXPECT_EQ(jittered(std::chrono::nanoseconds::max(), 0.3, whole_ms + 999'999ns), std::chrono::nanoseconds::max());
}

}  // namespace
