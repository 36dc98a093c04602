/*
 * Runs the assign_result command against a real queue file and checks the stored row, the answer,
 * the recorded activity and the hand-over for upload. Each test seeds rows with plain SQL, calls
 * the command through ok or fails with the arguments built by assign, and reads the row back
 * through assignment_of. The queue file, the event log and the engine slot all hang on the shared
 * fixture state, so seeding and placing an engine come before the call. The refusals depend on the
 * row: its tenant, its upload time, its match state and a stored upload error.
 */
#include "assignment_fixture.hpp"

#include <gmock/gmock.h>

#include "proxy_core/log/recording_sink.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

using proxy_core::log::Level;

// An INSERT of one result; the texts are SQL literals (NULL or '...').
std::string result_sql(const std::string& uuid, const std::string& tenant, const std::string& match_state,
                       const std::string& uploaded_at = "NULL", const std::string& upload_error = "NULL") {
    // Only uuid and match_state get their quotes here. The other texts are pasted as they are, so
    // a caller writes "'t1'" for a string and "NULL" for no value; a bare t1 would be read by
    // SQLite as a column name and the INSERT would fail.
    return "INSERT INTO results (uuid, device_id, values_json, attachments_json, tenant_id, match_state, uploaded_at, "
           "upload_error, created_at) VALUES ('" +
           uuid + "', 'd1', '[]', '[]', " + tenant + ", '" + match_state + "', " + uploaded_at + ", " + upload_error +
           ", 1700000000);";
}

// Both names are present, so this customer is stored under the label "Muster, Anna".
const nlohmann::json kCustomer = {{"id", "k-7"},
                                  {"customer_number", "4711"},
                                  {"last_name", "Muster"},
                                  {"first_name", "Anna"},
                                  {"record_url", "https://cloud.example/k/7"}};

class Assignment : public AssignmentFixture {
protected:
    // The customer is passed on as any JSON value, not necessarily an object, so tests can also
    // send broken ones.
    nlohmann::json assign(const std::string& id, const nlohmann::json& customer = kCustomer) {
        return {{"resultId", id}, {"customer", customer}};
    }
};

TEST_F(Assignment, StoresTheCustomerRecordsTheActivityAndThenHandsTheResultOver) {
    seed(result_sql(kResult, "'t1'", "pending"));
    // The slot owns the engine; the reference stays valid only while the engine remains there.
    auto& engine = run_engine();
    EXPECT_EQ(ok("assign_result", assign(kResult)), nullptr);

    EXPECT_EQ(assignment_of(kResult),
              (std::vector<std::string>{"k-7", "Muster, Anna", "https://cloud.example/k/7", "assigned", "NULL"}));
    const auto events = state->event_log_handle->recent(500);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "result_assigned_manually");
    EXPECT_EQ(events[0].message, "Ergebnis von Hand einem Kunden zugeordnet");
    EXPECT_EQ(events[0].level, proxy_core::event_log::EventLevel::Info);
    EXPECT_EQ(events[0].tenant_id, "t1");
    const auto handed = engine.handed();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].tenant_id, "t1");
    EXPECT_EQ(handed[0].result_id, kResult);
    // This proves the order of the steps: the engine copies the activity codes at the moment of
    // the hand-over. Were the activity recorded afterwards, the list would be empty here although
    // the log itself looks the same at the end.
    EXPECT_EQ(handed[0].codes_before, std::vector<std::string>{"result_assigned_manually"});
}

// Upper case, braces, the urn prefix and missing hyphens all denote the id kResult, and the row is
// looked up under the lower-case hyphenated form. This test puts no engine in the slot, yet each
// call must succeed.
TEST_F(Assignment, AcceptsEveryWrittenFormOfTheIdAndSucceedsWithTheEngineStopped) {
    const std::vector<std::string> forms = {
        "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",
        "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}",
        "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
        "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b",
    };
    seed("");
    for (const auto& form : forms) {
        // A fresh row for each form is needed, since the first success leaves the result assigned
        // and the next call would be refused. The match state "open" is assignable just like
        // "pending".
        test_support::raw_exec(state->queue_path, "DELETE FROM results;" + result_sql(kResult, "'t1'", "open"));
        EXPECT_EQ(ok("assign_result", assign(form)), nullptr) << form;
        EXPECT_EQ(assignment_of(kResult).at(3), "assigned") << form;
    }
    // The event log is not emptied between the rounds, so four forms leave four activities.
    EXPECT_EQ(codes().size(), forms.size());
}

// Each refusal stores nothing, records nothing and hands nothing over.
TEST_F(Assignment, RefusalsFollowTheRowReadBefore) {
    const std::string uploaded = "11111111-1111-4111-8111-111111111111";
    const std::string uploaded_rejected = "22222222-2222-4222-8222-222222222222";
    const std::string assigned = "33333333-3333-4333-8333-333333333333";
    const std::string no_account = "44444444-4444-4444-8444-444444444444";
    const std::string missing = "55555555-5555-4555-8555-555555555555";
    // The second row combines an upload time with a stored error. An error alone would permit a
    // new assignment, but the upload time takes precedence and the answer is that the result is
    // already uploaded.
    seed(result_sql(uploaded, "'t1'", "pending", "1700000100") +
         result_sql(uploaded_rejected, "'t1'", "assigned", "1700000100", "'abgelehnt'") +
         result_sql(assigned, "'t1'", "assigned") + result_sql(no_account, "NULL", "pending"));
    // Gives the two assigned rows a customer, so that an overwrite by a refused call would show in
    // the comparison of before and after.
    test_support::raw_exec(state->queue_path,
                           "UPDATE results SET customer_ref = 'k-1', customer_label = 'Alt', customer_url = 'u' "
                           "WHERE match_state = 'assigned';");
    auto& engine = run_engine();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"kein-uuid", "Ungültige Ergebnis-ID"},
        {missing, "Ergebnis nicht gefunden"},
        {no_account, "Ergebnis gehört zu keinem Account"},
        {uploaded, "Ergebnis ist bereits hochgeladen"},
        {uploaded_rejected, "Ergebnis ist bereits hochgeladen"},
        {assigned, "Ergebnis ist bereits einem Kunden zugeordnet"},
    };
    for (const auto& [id, text] : cases) {
        // For the malformed and the unknown id no row matches, so both reads give an empty vector;
        // the comparison then shows that no row was created.
        const auto before = assignment_of(id);
        EXPECT_EQ(fails("assign_result", assign(id)), text) << id;
        EXPECT_EQ(assignment_of(id), before) << id;
    }
    EXPECT_TRUE(codes().empty());
    EXPECT_TRUE(engine.handed().empty());
}

// The two calls must keep this order: the malformed id is refused before the queue is opened, so
// no file exists yet, while the valid id opens the queue, creates the file and then finds no row.
TEST_F(Assignment, WithoutQueueFileTheIdIsCheckedFirstAndAnEmptyDatabaseIsLeft) {
    EXPECT_EQ(fails("assign_result", assign("12345")), "Ungültige Ergebnis-ID");
    EXPECT_FALSE(std::filesystem::exists(state->queue_path));
    EXPECT_EQ(fails("assign_result", assign(kResult)), "Ergebnis nicht gefunden");
    EXPECT_TRUE(std::filesystem::exists(state->queue_path));
    EXPECT_TRUE(codes().empty());
}

TEST_F(Assignment, AnAssignedResultIsAssignedAgainOnlyAfterItsUploadWasRejected) {
    // No upload time but an error text: this is how a rejected upload looks in the row, and it is
    // what lets an assigned result be assigned once more.
    seed(result_sql(kResult, "'t1'", "assigned", "NULL", "'Kunde unbekannt'"));
    nlohmann::json other = {
        {"id", "k-9"}, {"company_name", "Praxis Nord"}, {"record_url", "https://cloud.example/k/9"}};
    EXPECT_EQ(ok("assign_result", assign(kResult, other)), nullptr);
    EXPECT_EQ(assignment_of(kResult),
              (std::vector<std::string>{"k-9", "Praxis Nord", "https://cloud.example/k/9", "assigned", "NULL"}));
    // The first call cleared the error, so the exception no longer applies and the row counts as
    // plainly assigned. Customer k-9 stays and no second activity is added.
    EXPECT_EQ(fails("assign_result", assign(kResult)), "Ergebnis ist bereits einem Kunden zugeordnet");
    EXPECT_EQ(assignment_of(kResult).at(0), "k-9");
    EXPECT_EQ(codes(), std::vector<std::string>{"result_assigned_manually"});
}

// The label is made of the names or the company; optional keys may be null or left out alike.
TEST_F(Assignment, TheStoredLabelFollowsTheNamesPresent) {
    struct Case {
        nlohmann::json customer;
        std::string label;
    };
    const nlohmann::json base = {{"id", "k-1"}, {"record_url", "https://cloud.example/k/1"}};
    // Works on a copy of base, so the fields of one case do not carry over into the next; update
    // adds keys and would replace those already there.
    auto with = [&](nlohmann::json fields) {
        nlohmann::json c = base;
        c.update(fields);
        return c;
    };
    // Names win over the company, and a null name counts as absent, which gives "Anna" without a
    // comma. An empty string counts as present, hence ", Max". With neither names nor company the
    // column stays SQL NULL, which assignment_of returns as the text "NULL"; the customer number
    // is no substitute.
    const std::vector<Case> cases = {
        {with({{"last_name", "Muster"}, {"first_name", "Anna"}, {"company_name", "Firma"}}), "Muster, Anna"},
        {with({{"first_name", "Anna"}, {"last_name", nullptr}}), "Anna"},
        {with({{"last_name", "Muster"}}), "Muster"},
        {with({{"company_name", "Praxis Nord"}, {"birthdate", "1980-01-01"}}), "Praxis Nord"},
        {with({{"last_name", ""}, {"first_name", "Max"}}), ", Max"},
        {with({{"customer_number", "4711"}, {"company_name", nullptr}}), "NULL"},
    };
    // Creates the schema without rows; the DELETE in the loop needs the table to exist.
    seed("");
    for (const auto& c : cases) {
        test_support::raw_exec(state->queue_path, "DELETE FROM results;" + result_sql(kResult, "'t1'", "pending"));
        EXPECT_EQ(ok("assign_result", assign(kResult, c.customer)), nullptr) << c.customer.dump();
        EXPECT_EQ(assignment_of(kResult).at(1), c.label) << c.customer.dump();
    }
}

TEST_F(Assignment, ACustomerThatCannotBeReadIsAnArgumentErrorAndStoresNothing) {
    seed(result_sql(kResult, "'t1'", "pending"));
    nlohmann::json no_url = kCustomer;
    no_url.erase("record_url");
    nlohmann::json no_id = kCustomer;
    no_id.erase("id");
    nlohmann::json number_name = kCustomer;
    number_name["last_name"] = 7;
    // Covers a missing required key twice, a number where a text is due, and a bare string in
    // place of the object. All four must fail while the arguments are read, with a message naming
    // the argument and the command.
    for (const auto& customer : {no_url, no_id, number_name, nlohmann::json("k-7")}) {
        EXPECT_THAT(fails("assign_result", assign(kResult, customer)),
                    ::testing::StartsWith("invalid args `customer` for command `assign_result`: "))
            << customer.dump();
    }
    EXPECT_THAT(fails("assign_result", {{"resultId", kResult}}), ::testing::HasSubstr("missing required key customer"));
    // One check after all five failed calls is enough, because a write by any of them would remain
    // visible in the row.
    EXPECT_EQ(assignment_of(kResult), (std::vector<std::string>{"NULL", "NULL", "NULL", "pending", "NULL"}));
    EXPECT_TRUE(codes().empty());
}

TEST_F(Assignment, AQueueThatCannotBeOpenedIsAnsweredWithItsOwnTextAndLogged) {
    // The bytes lack the header of an SQLite database, so the existing file cannot be used as the
    // queue.
    test_support::write_file(state->queue_path, std::string(4096, 'x'));
    // The capture has to exist before the call, or the line logged during the call would be
    // missed.
    proxy_core::log::CaptureLogs logs;
    const std::string text = fails("assign_result", assign(kResult));
    EXPECT_THAT(text, ::testing::StartsWith("SQLite-Fehler: "));
    bool logged = false;
    for (const auto& e : logs.events()) {
        // The log line must end with exactly the text the user gets, so both are compared through
        // the same variable.
        if (e.level == Level::Error && e.target == "velmor_daveziz_lib::app_core" &&
            e.message == "Zuordnung: Warteschlange konnte nicht geöffnet werden: " + text) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(codes().empty());
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
