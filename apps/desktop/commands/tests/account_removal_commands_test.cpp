/*
 * Runs the commands that log out one account or reset all local data, together with their
 * previews, against a fake cloud, an in-memory credential store and a real SQLite file. A test
 * binds accounts, fills the queue and spool where it needs them, starts an engine through
 * reconnect_account and then calls the command by name through the dispatcher. It then compares
 * what is left: queue rows, files, tokens, configuration, recorded events and the engines started.
 * The queue must be seeded before a spooled result is added, because that insert needs the tables.
 */
#include <fmt/format.h>

#include <fstream>

#include "command_fixture.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/util/uuid.hpp"
#include "test_support/platform.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/sqlite_exec.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;
using fake_cloud::Answer;
using fake_cloud::resource_path;
using proxy_core::platform::CredentialError;
using proxy_core::platform::MemoryCredentialStore;
using proxy_core::queue::Queue;

constexpr const char* kNotBound =
    "Dieser Account ist auf diesem Rechner nicht mehr verbunden. Es gibt nichts zu trennen.";
const std::string kLogout = resource_path("logout");

// The commands of these tests run on an io_context that lives as long as the process, as the
// program's does: the blocking pool lets go of a completion's executor only after it has posted
// the completion, so an io_context destroyed right after a test's last reply could still be
// touched by a pool thread.
asio::io_context& process_io() {
    // The object is created once, on first use, and never deleted. Its threads are detached and
    // still inside run() when the process ends, so a destructor would take the io_context away
    // from under them.
    struct Running {
        asio::io_context io;
        // The work guard keeps run() from returning while nothing is queued. Without it the
        // threads could end before the first command is posted.
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    };
    static Running* const running = [] {
        auto* made = new Running;
        for (int i = 0; i < 4; ++i) std::thread([made] { made->io.run(); }).detach();
        return made;
    }();
    return running->io;
}

// Replaces the fixture's context and dispatcher with ones that run on the lasting io_context, and
// adds helpers for the queue, the spool and the events.
class Removal : public CommandFixture {
protected:
    Removal() {
        // The dispatcher takes the context it is given, so the context is replaced first and the
        // dispatcher is built anew from it. The Shell stays empty, as these commands need nothing
        // from it.
        context = std::make_shared<Context>(Context{state, Shell{}, process_io().get_executor()});
        dispatcher = std::make_unique<Dispatcher>(context);
    }

    fs::path data() const { return dir / "data"; }
    fs::path queue_path() const { return data() / "queue.sqlite"; }

    // A queue with its schema, then the rows of `sql`.
    void seed(const std::string& sql) {
        test_support::QueueFixture queue(queue_path());
        // A failed assertion leaves only this helper and not the test that called it, so the later
        // checks of that test would still run.
        ASSERT_TRUE(queue.queue());
        queue.sql(sql);
    }

    // A result of `tenant` whose attachment lies in its own spool folder; answers that folder.
    fs::path spooled_result(const std::string& tenant, bool uploaded) {
        // A fresh id for each result keeps several calls in one test from sharing a row key or a
        // spool folder.
        const std::string id = proxy_core::util::Uuid::new_v4().to_string();
        const fs::path folder = data() / "spool" / id;
        fs::create_directories(folder);
        std::ofstream(folder / "befund.pdf") << "pdf";
        // The row is written with plain SQL into tables that seed() has created. An upload time of
        // NULL makes the result a pending one, while 5 stands for any time at which it was
        // uploaded.
        test_support::raw_exec(
            queue_path(),
            fmt::format("INSERT INTO results (uuid, device_id, values_json, attachments_json, "
                        "uploaded_at, tenant_id, created_at) VALUES ('{}', 'd1', '[]', '{}', {}, '{}', 1)",
                        id, nlohmann::json::array({test_support::utf8(folder / "befund.pdf")}).dump(),
                        uploaded ? "5" : "NULL", tenant));
        return folder;
    }

    void start_engine_for(const std::string& tenant) {
        // The reconnect serves as the way to start an engine. The second check makes sure that
        // exactly one is alive before the test goes on to count starts and stops.
        ASSERT_TRUE(call("reconnect_account", {{"tenantId", tenant}}));
        ASSERT_EQ(live_engines(), 1);
    }

    std::vector<std::string> codes_since(std::size_t from) {
        // The start is cut to the length of the list, so a list with fewer entries than before
        // gives an empty answer instead of an iterator past its end.
        auto all = codes();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    // Reads the stored token set as raw text, past the token store, so a test can see what really
    // remains in the credential store. A missing entry reads as empty text.
    std::string token_document() {
        return credentials->peek(proxy_core::platform::kCredentialService, proxy_core::token_store::kTokenSetUser)
            .value_or("");
    }
};

// Jobs of two accounts in every kind of state, with results and queued reports.
constexpr const char* kTwoAccounts = R"sql(
INSERT INTO jobs VALUES ('00000000-0000-4000-8000-000000000001', 'd1', '{}', 'received', NULL, 1, 1, 't1');
INSERT INTO jobs VALUES ('00000000-0000-4000-8000-000000000002', 'd1', '{}', 'result_processed', NULL, 1, 1, 't1');
INSERT INTO jobs VALUES ('00000000-0000-4000-8000-000000000003', 'd1', '{}', 'uploaded', NULL, 1, 1, 't1');
INSERT INTO jobs VALUES ('00000000-0000-4000-8000-000000000004', 'd1', '{}', 'failed', NULL, 1, 1, 't1');
INSERT INTO jobs VALUES ('00000000-0000-4000-8000-000000000005', 'd1', '{}', 'cancelled', NULL, 1, 1, 't1');
INSERT INTO jobs VALUES ('00000000-0000-4000-8000-000000000006', 'd1', '{}', 'awaiting_result', NULL, 1, 1, 't2');
INSERT INTO jobs VALUES ('00000000-0000-4000-8000-000000000007', 'd1', '{}', 'timeout', NULL, 1, 1, 't2');
INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, tenant_id, created_at)
  VALUES ('10000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000003', 'd1', '[]', '[]', NULL, 't1', 1);
INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, tenant_id, created_at)
  VALUES ('10000000-0000-4000-8000-000000000002', '00000000-0000-4000-8000-000000000002', 'd1', '[]', '[]', 9, 't1', 1);
INSERT INTO results (uuid, device_id, values_json, attachments_json, uploaded_at, tenant_id, created_at)
  VALUES ('10000000-0000-4000-8000-000000000003', 'd1', '[]', '[]', NULL, 't2', 1);
INSERT INTO job_status_queue (job_id, status, created_at, tenant_id)
  VALUES ('00000000-0000-4000-8000-000000000001', 'received', 1, 't1');
INSERT INTO job_status_queue (job_id, status, created_at, tenant_id)
  VALUES ('00000000-0000-4000-8000-000000000006', 'awaiting_result', 1, 't2');
)sql";

TEST_F(Removal, PreviewsWithoutDatabaseAreZeroAndCreateNothing) {
    bind("t1");
    // An account that was never bound gets the same zeros as a bound one: the preview counts rows
    // and does not ask for a binding.
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"reset_preview", nlohmann::json::object()},
             {"account_logout_preview", {{"tenantId", "t1"}}},
             {"account_logout_preview", {{"tenantId", "never-bound"}}}}) {
        EXPECT_EQ(call(cmd, args), Outcome(R"({"open_jobs":0,"pending_results":0})")) << cmd << args;
    }
    // Opening a SQLite database for writing would create the file, so its absence shows that the
    // previews did not do so.
    EXPECT_FALSE(fs::exists(queue_path()));
    EXPECT_TRUE(codes().empty());
}

TEST_F(Removal, PreviewsCountOpenJobsAndPendingResultsOfTheSeededQueue) {
    seed(kTwoAccounts);
    // t1: received is open, uploaded is open through its pending result; result_processed without
    // pending result, failed and cancelled are not.
    EXPECT_EQ(ok("account_logout_preview", {{"tenantId", "t1"}}),
              (nlohmann::json{{"open_jobs", 2}, {"pending_results", 1}}));
    // Of the two jobs of t2 the one awaiting its result is open and the one that timed out is not.
    // Its single result has no upload time and is pending, though it belongs to no job.
    EXPECT_EQ(ok("account_logout_preview", {{"tenantId", "t2"}}),
              (nlohmann::json{{"open_jobs", 1}, {"pending_results", 1}}));
    EXPECT_EQ(ok("account_logout_preview", {{"tenantId", "t3"}}),
              (nlohmann::json{{"open_jobs", 0}, {"pending_results", 0}}));
    // The reset covers all accounts, so its numbers are the sums of the two above: 2 + 1 open jobs
    // and 1 + 1 pending results.
    EXPECT_EQ(call("reset_preview"), Outcome(R"({"open_jobs":3,"pending_results":2})"));
    EXPECT_TRUE(codes().empty());
}

TEST_F(Removal, PreviewsOfAnUnreadableQueueAnswerItsErrorNotZero) {
    // A page full of the letter x has no SQLite header, so the file exists but cannot be read as a
    // database. Zeros here would tell the user that nothing is lost.
    test_support::write_file(queue_path(), std::string(4096, 'x'));
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"reset_preview", nlohmann::json::object()}, {"account_logout_preview", {{"tenantId", "t1"}}}}) {
        EXPECT_TRUE(fails(cmd, args).starts_with("SQLite-Fehler: ")) << cmd;
    }
}

TEST_F(Removal, AccountCommandsRefuseAMissingOrNonTextTenantId) {
    bind("t1");
    for (const std::string cmd : {"logout_account", "account_logout_preview"}) {
        EXPECT_EQ(fails(cmd), missing_key_text(cmd, "tenantId"));
        EXPECT_EQ(fails(cmd, {{"tenantId", 7}}), invalid_type_text(cmd, "tenantId", "a string", 7));
    }
    // The refusal must come before any effect: the tokens are still there and the cloud was not
    // asked.
    EXPECT_TRUE(state->token_store->tokens_for("t1"));
    EXPECT_EQ(cloud.count("POST", kLogout), 0u);
}

TEST_F(Removal, LogoutOfAnAccountWithoutBindingChangesNothing) {
    bind("t1");
    start_engine_for("t1");
    const auto before = codes().size();
    // The empty text is a valid string argument and passes the type check, so it must be turned
    // down as an account without a binding.
    for (const std::string tenant : {"gone", ""}) {
        EXPECT_EQ(fails("logout_account", {{"tenantId", tenant}}), kNotBound) << tenant;
    }
    EXPECT_EQ(live_engines(), 1);
    // One start in total shows that the engine was not stopped and started again. A single live
    // engine alone would not tell the two apart.
    EXPECT_EQ(engines().started, 1);
    EXPECT_TRUE(codes_since(before).empty());
    EXPECT_EQ(cloud.count("POST", kLogout), 0u);
    EXPECT_EQ(config().tenants.size(), 1u);
}

TEST_F(Removal, LogoutOfOneOfTwoAccountsRemovesOnlyItsDataAndRestartsForTheOther) {
    cloud.script("POST", kLogout, {Answer::json(200, nlohmann::json::object())});
    bind("t1", "c1");
    bind("t2", "c2");
    seed(kTwoAccounts);
    // The result of t2 counts as uploaded, so it adds nothing to the pending results and the
    // preview of t2 further down still expects 1.
    const fs::path gone_folder = spooled_result("t1", false);
    const fs::path kept_folder = spooled_result("t2", true);
    start_engine_for("t1");
    const auto before = codes().size();

    EXPECT_EQ(ok("logout_account", {{"tenantId", "t1"}}), nullptr);

    const auto logouts = cloud.requests_to("POST", kLogout);
    ASSERT_EQ(logouts.size(), 1u);
    // The logout must carry the token of the account that leaves, which is possible only while its
    // binding still exists.
    EXPECT_EQ(logouts[0].header("Authorization"), "Bearer access-t1");
    EXPECT_EQ(codes_since(before), (std::vector<std::string>{"binding_logged_out", "engine_started"}));
    // The list runs from older to newer, so of the last two events the front one is the logout and
    // the other the engine's start.
    const auto logged_out = state->event_log_handle->recent(2).front();
    EXPECT_EQ(logged_out.message, "Account getrennt");
    EXPECT_EQ(logged_out.tenant_id, "t1");
    EXPECT_EQ(logged_out.level, proxy_core::event_log::EventLevel::Info);
    EXPECT_EQ(live_engines(), 1);
    // The last start names only t2, so the new engine was built after t1 had left the bindings.
    EXPECT_EQ(engines().tenants_per_start.back(), (std::vector<std::string>{"t2"}));

    // Queue rows, spool folder, record and binding of t1 are gone; t2 keeps all of its own.
    EXPECT_EQ(ok("account_logout_preview", {{"tenantId", "t1"}}),
              (nlohmann::json{{"open_jobs", 0}, {"pending_results", 0}}));
    EXPECT_EQ(ok("account_logout_preview", {{"tenantId", "t2"}}),
              (nlohmann::json{{"open_jobs", 1}, {"pending_results", 1}}));
    const auto counters = Queue::counters(queue_path());
    ASSERT_TRUE(counters);
    // This counts jobs of any state: t2 owns the awaiting one and the timed-out one, hence 2,
    // although its preview shows 1 open job.
    EXPECT_EQ(counters->jobs_by_binding, (std::map<std::string, std::uint64_t>{{"t2", 2}}));
    EXPECT_EQ(counters->job_status_queue_pending, 1u);
    EXPECT_FALSE(fs::exists(gone_folder));
    // The folder stays although its result is uploaded, because the logout clears by account and
    // not by upload state.
    EXPECT_TRUE(fs::exists(kept_folder / "befund.pdf"));
    const auto file = config();
    ASSERT_EQ(file.tenants.size(), 1u);
    EXPECT_EQ(file.tenants[0].tenant_id, "t2");
    EXPECT_FALSE(state->token_store->tokens_for("t1"));
    // The test tokens end in the name of their account, as access-t1 does, so this search finds
    // any that is left of t1. The check below guards against passing merely because the document
    // is empty.
    EXPECT_EQ(token_document().find("-t1"), std::string::npos);
    EXPECT_NE(token_document().find("refresh-t2"), std::string::npos);
}

TEST_F(Removal, LogoutOfTheLastAccountWithARefusingServerStillRemovesItAndLeavesTheEngineStopped) {
    // The server's refusal must not keep the account on this computer: it leads to a warning, and
    // the local removal goes on.
    cloud.script("POST", kLogout, {Answer::json(500, {{"error", "boom"}})});
    bind("t1");
    start_engine_for("t1");
    proxy_core::log::CaptureLogs logs;
    const auto before = codes().size();

    EXPECT_EQ(ok("logout_account", {{"tenantId", "t1"}}), nullptr);

    EXPECT_EQ(codes_since(before), (std::vector<std::string>{"binding_logout_unconfirmed", "binding_logged_out"}));
    // Of the two newest events the front one is the older, here the warning that was recorded
    // before the local removal.
    const auto warn = state->event_log_handle->recent(2).front();
    EXPECT_EQ(warn.level, proxy_core::event_log::EventLevel::Warn);
    EXPECT_EQ(warn.tenant_id, "t1");
    EXPECT_EQ(warn.message, "Serverseitiges Abmelden nicht bestätigt — Gerät bitte im Browser entfernen");
    bool logged = false;
    for (const auto& e : logs.events()) {
        // Other parts may log too, so entries with another text are skipped, and the flag proves
        // afterwards that the expected one was there.
        if (e.message != "Serverseitiges Abmelden nicht bestätigt: HTTP 500") continue;
        logged = true;
        EXPECT_EQ(e.level, proxy_core::log::Level::Warn);
        EXPECT_EQ(e.target, "velmor_daveziz_lib::app_core");
        ASSERT_NE(e.field("tenant_id"), nullptr);
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(live_engines(), 0);
    // No second start: with the last account gone there is nobody left to run an engine for.
    EXPECT_EQ(engines().started, 1);
    EXPECT_TRUE(ok("list_accounts").empty());
    EXPECT_TRUE(config().tenants.empty());
}

TEST_F(Removal, LogoutWithAServerThatNeverAnswersGivesUpAfterFifteenSecondsAndRemovesLocally) {
    // The fake server takes the request and never replies, so only the command's own time limit
    // can end the wait. This test therefore really runs for about 15 seconds.
    cloud.script("POST", kLogout, {Answer::hang()});
    bind("t1");
    bind("t2");
    proxy_core::log::CaptureLogs logs;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ok("logout_account", {{"tenantId", "t1"}}), nullptr);
    const auto took = std::chrono::steady_clock::now() - started;

    // The lower bound lies 100 ms under the 15 seconds to leave room for the timer's and the
    // clock's rounding.
    EXPECT_GE(took, std::chrono::milliseconds(14'900));
    EXPECT_LT(took, std::chrono::seconds(45));  // generous: a loaded machine, not the 30 s transfer limit
    // No engine was running before the logout, yet one is started at the end, because t2 is still
    // bound.
    EXPECT_EQ(codes(),
              (std::vector<std::string>{"binding_logout_unconfirmed", "binding_logged_out", "engine_started"}));
    bool logged = false;
    for (const auto& e : logs.events())
        logged |= e.message == "Serverseitiges Abmelden nicht bestätigt: Zeitüberschreitung";
    EXPECT_TRUE(logged);
    EXPECT_FALSE(state->token_store->tokens_for("t1"));
    EXPECT_EQ(engines().tenants_per_start.back(), (std::vector<std::string>{"t2"}));
}

// A failed local removal returns its error, but the other account must not stay without engine.
struct BrokenRemoval {
    // Serves both as the suffix of the test's name and as the text printed for the parameter.
    const char* name;
    bool queue_unopenable;  // else the binding cannot be written
    const char* error_prefix;
    // Shows how far the logout got: 2 when the queue fails, since nothing has been removed by
    // then, and 1 when the binding fails, since the configuration record of t1 is already gone.
    std::size_t records_left;
};

// GoogleTest finds this function by its argument's type and prints the name in place of the
// struct's raw bytes.
void PrintTo(const BrokenRemoval& broken, std::ostream* os) { *os << broken.name; }

class FailedLogout : public Removal, public ::testing::WithParamInterface<BrokenRemoval> {};

TEST_P(FailedLogout, StillRestartsTheEngineForTheOthersBeforeReturningTheError) {
    cloud.script("POST", kLogout, {Answer::json(200, nlohmann::json::object())});
    bind("t1");
    bind("t2");
    start_engine_for("t2");
    if (GetParam().queue_unopenable) {
        // A directory at the path of the queue file cannot be opened as a database, whatever
        // rights the test runs with.
        fs::create_directories(queue_path());
    } else {
        // Only writing the token set fails. Reading still works, so the logout gets its token,
        // asks the cloud and fails as late as the removal of the binding.
        credentials->fail(MemoryCredentialStore::Operation::Set, CredentialError::backend("kaputt"),
                          std::string(proxy_core::token_store::kTokenSetUser));
    }
    const auto before = codes().size();

    EXPECT_TRUE(fails("logout_account", {{"tenantId", "t1"}}).starts_with(GetParam().error_prefix));

    EXPECT_EQ(cloud.count("POST", kLogout), 1u);  // the cloud was asked first
    // Only the engine's start is recorded. An event saying that the account was logged out would
    // be wrong after a failed removal.
    EXPECT_EQ(codes_since(before), (std::vector<std::string>{"engine_started"}));
    EXPECT_EQ(live_engines(), 1);
    // The first start came from the test's preparation and the second from the logout, which had
    // stopped the engine for its work.
    EXPECT_EQ(engines().started, 2);
    // The scripted failure is lifted first, so that the checks below see the stored state and not
    // the failure.
    credentials->clear_failures();
    EXPECT_TRUE(state->token_store->tokens_for("t1"));  // the binding goes last, so it stays
    EXPECT_EQ(config().tenants.size(), GetParam().records_left);
}

// The parameter's name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Removal, FailedLogout,
                         ::testing::Values(BrokenRemoval{"QueueCannotBeOpened", true, "SQLite-Fehler: ", 2},
                                           BrokenRemoval{"BindingCannotBeWritten", false, "Token-Fehler: ", 1}),
                         [](const ::testing::TestParamInfo<BrokenRemoval>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Removal, ResetTwiceWipesEverythingLocalAndSucceedsAgainOnTheEmptyState) {
    bind("t1", "c1");
    seed(kTwoAccounts);
    spooled_result("t1", false);
    // The side files are laid down by hand, so the reset has them to delete whether or not SQLite
    // has left any of its own.
    test_support::write_file(data() / "queue.sqlite-wal", "");
    test_support::write_file(data() / "queue.sqlite-shm", "");
    test_support::write_file(data() / "archiv/2024/auftrag.gdt", "gdt");
    test_support::write_file(data() / "updates/staged.bin", "package");
    test_support::write_file(data() / "logs/velmor.log", "line");
    const auto default_interval = ok("get_poll_interval_seconds");
    // Seven more than the default is sure to differ from it, so the later comparison proves that
    // the setting was reset. The sum must stay within the allowed 15 to 120 seconds, which holds
    // for a default between 8 and 113.
    ASSERT_TRUE(call("set_poll_interval_seconds", {{"seconds", default_interval.get<std::uint64_t>() + 7}}));
    start_engine_for("t1");
    // The key of the configuration is remembered here because the reset deletes the encrypted file
    // but is expected to leave its key as it was.
    const auto key =
        credentials->peek(proxy_core::platform::kCredentialService, proxy_core::config_store::kConfigKeyUser);
    ASSERT_TRUE(key);

    // The second round starts with no queue, no configuration and no tokens, so it shows that
    // missing files and entries are no error for the reset.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(ok("reset_all_local_data"), nullptr);
        EXPECT_EQ(live_engines(), 0);
        for (const char* name :
             {"queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm", "config.bin", "archiv", "updates"}) {
            EXPECT_FALSE(fs::exists(data() / name)) << name;
        }
        // The spool is the one folder that must exist afterwards, but empty; the archive and the
        // updates go altogether.
        EXPECT_TRUE(fs::is_directory(data() / "spool"));
        EXPECT_TRUE(fs::is_empty(data() / "spool"));
        // The log file stays, so that what happened before a reset can still be read.
        EXPECT_TRUE(fs::exists(data() / "logs/velmor.log"));
        EXPECT_FALSE(
            credentials->peek(proxy_core::platform::kCredentialService, proxy_core::token_store::kTokenSetUser));
        EXPECT_EQ(credentials->peek(proxy_core::platform::kCredentialService, proxy_core::config_store::kConfigKeyUser),
                  key);
        EXPECT_TRUE(ok("list_accounts").empty());
        EXPECT_EQ(ok("get_poll_interval_seconds"), default_interval);
        EXPECT_EQ(call("reset_preview"), Outcome(R"({"open_jobs":0,"pending_results":0})"));
    }
    auto all = codes();
    // One event for each round: the event log is not emptied by the reset, so the first entry is
    // still there after the second.
    EXPECT_EQ(std::count(all.begin(), all.end(), "local_data_reset"), 2);
    EXPECT_EQ(all.back(), "local_data_reset");
    const auto last = state->event_log_handle->recent(1).front();
    EXPECT_EQ(last.message, "Velmor Daveziz zurückgesetzt");
    EXPECT_FALSE(last.tenant_id);
    // The only start is the one from the preparation: a reset leaves no account for which an
    // engine could run.
    EXPECT_EQ(engines().started, 1);
    EXPECT_TRUE(cloud.requests().empty());  // no server logout, nothing else either
}

TEST_F(Removal, ResetOfAFreshInstallationCreatesTheEmptySpool) {
    // The data folder has no spool yet, so the reset must create it rather than just empty it.
    EXPECT_EQ(ok("reset_all_local_data"), nullptr);
    EXPECT_TRUE(fs::is_directory(data() / "spool"));
    EXPECT_FALSE(fs::exists(data() / "archiv"));
    EXPECT_EQ(codes(), (std::vector<std::string>{"local_data_reset"}));
}

TEST_F(Removal, FailedResetAnswersTheStoresTextAndRecordsNothing) {
    bind("t1");
    start_engine_for("t1");
    // Deleting the token set is made to fail, while the steps before it work as usual. The reset
    // therefore stops halfway.
    credentials->fail(MemoryCredentialStore::Operation::Remove, CredentialError::backend("kaputt"),
                      std::string(proxy_core::token_store::kTokenSetUser));
    const auto before = codes().size();
    EXPECT_TRUE(fails("reset_all_local_data").starts_with("Token-Fehler: "));
    // The event stands for a completed reset, so a failed one must not record it.
    EXPECT_TRUE(codes_since(before).empty());
    // The engine is stopped before the deleting begins and is not brought back after the failure.
    EXPECT_EQ(live_engines(), 0);
    EXPECT_FALSE(fs::exists(config_path()));  // deleted before the tokens, as far as it got
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
