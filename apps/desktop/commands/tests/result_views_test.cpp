// The results page's reading commands on seeded queue.sqlite files: rows, detail and the folder.
#include <filesystem>
#include <functional>

#include "proxy_core/json/writer.hpp"
#include "velmor_daveziz_lib/app_core/results.hpp"

#include "result_fixture.hpp"
#include "test_support/platform.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stored in lower case with hyphens; the tests ask for it in other spellings too.
constexpr const char* kId = "6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f";
constexpr const char* kOtherId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class ResultViews : public ResultFixture {};

// A queue file that does not exist decides the answer before the id is looked at: even
// "keine-uuid" and the empty id get "nicht gefunden" here, not the text for an invalid id. The
// checks at the end hold all of these commands to leaving no trace: no database file, no opened
// folder and no recorded activity.
TEST_F(ResultViews, WithoutAQueueDatabaseNothingIsFoundAndNothingIsCreated) {
    EXPECT_EQ(ok("list_results", {{"limit", 10}}), json::array());
    for (const std::string id : {kId, "keine-uuid", ""}) {
        for (const std::string cmd :
             {"get_result_detail", "open_result_folder", "discard_result", "retry_result_attachments"}) {
            EXPECT_EQ(fails(cmd, {{"resultId", id}}), "Ergebnis nicht gefunden") << cmd << " " << id;
        }
    }
    EXPECT_FALSE(fs::exists(queue_path()));
    EXPECT_TRUE(opener.opened.empty());
    EXPECT_TRUE(codes().empty());
}

TEST_F(ResultViews, EveryStandardFormOfTheIdFindsTheSameResult) {
    insert_result(kId, "values_json", R"('[{"name":"HB","wert":"13.5","einheit":"g/dl","referenzbereich":null}]')");
    // Only the values were stored and no folder was made for the result, hence the empty
    // attachment list and the false flag. The null of a stored value comes through as null.
    const json expected = {
        {"values", {{{"name", "HB"}, {"wert", "13.5"}, {"einheit", "g/dl"}, {"referenzbereich", nullptr}}}},
        {"attachments", json::array()},
        {"folder_available", false}};
    // The row is stored under one spelling, so the command has to bring upper case, the form
    // without hyphens, the braces and the urn prefix to the same id before it looks the row up.
    for (const std::string& form : {std::string(kId), std::string("6F1C2A8E-3B7D-4C59-9E21-0A4B5C6D7E8F"),
                                    std::string("6f1c2a8e3b7d4c599e210a4b5c6d7e8f"), "{" + std::string(kId) + "}",
                                    "urn:uuid:" + std::string(kId)}) {
        EXPECT_EQ(ok("get_result_detail", {{"resultId", form}}), expected) << form;
    }
    // Near misses are refused, not repaired: a brace that is never closed, a leading space, and a
    // last group of 11 digits in place of 12.
    for (const std::string bad : {"", "keine-uuid", "{6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f",
                                  " 6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f", "6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8"}) {
        EXPECT_EQ(fails("get_result_detail", {{"resultId", bad}}), "Ungültige Ergebnis-ID") << bad;
    }
    // A well-formed id that no row has gets a different text from a malformed one, so the two
    // causes can be told apart.
    EXPECT_EQ(fails("get_result_detail", {{"resultId", kOtherId}}), "Ergebnis nicht gefunden");
}

// The answer is compared as text because nlohmann::json sorts object keys, so a parsed copy would
// no longer show their order. Of the stored columns, patient_svnr, customer_ref, job_uuid and
// notes_json do not appear in the answer. The counts come from the stored lists, 3 values and 2
// attachments, and the patient label is name, comma, blank, vorname.
TEST_F(ResultViews, ARowCarriesEveryKeyInItsOrderWithTheDeviceName) {
    name_device("dev-1", "Labor 1");
    insert_result(kId,
                  "tenant_id, created_at, uploaded_at, match_state, values_json, attachments_json, patient_match_json, "
                  "patient_ref, patient_svnr, customer_ref, customer_label, customer_url, upload_error, "
                  "skipped_files_json, job_uuid, notes_json",
                  "'t1', 1700000000, 1700000100, 'assigned', '[1, 2, 3]', '[\"/s/a.pdf\", \"/s/b.pdf\"]', "
                  "'{\"name\":\"Muster\",\"vorname\":\"Erika\",\"geburtsdatum\":\"01011970\"}', 'P-7', '1234010170', "
                  "'c-9', 'Muster, Erika', 'https://cloud/c/9', 'zu groß', "
                  "'[{\"file\":\"b.pdf\",\"reason\":\"zu groß\",\"retryable\":false}]', "
                  "'0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d', '[\"n\"]'");
    const Outcome rows = call("list_results", {{"limit", 10}});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(
        *rows,
        "[{\"result_id\":\"6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f\",\"tenant_id\":\"t1\",\"device_id\":\"dev-1\","
        "\"device_name\":\"Labor 1\",\"created_at\":1700000000,\"uploaded_at\":1700000100,"
        "\"match_state\":\"assigned\",\"value_count\":3,\"attachment_count\":2,\"patient_label\":\"Muster, Erika\","
        "\"patient_geburtsdatum\":\"01011970\",\"patient_ref\":\"P-7\",\"customer_label\":\"Muster, Erika\","
        "\"customer_url\":\"https://cloud/c/9\",\"upload_error\":\"zu groß\","
        "\"skipped_files\":[{\"file\":\"b.pdf\",\"reason\":\"zu groß\",\"retryable\":false}]}]");
}

// Each stored text falls back on its own: an unreadable list counts 0 or shows as empty, an
// unreadable patient gives null for both label and date, and the row itself is still answered.
TEST_F(ResultViews, StoredTextsThatDoNotParseNeverFailTheRow) {
    // values_json is bare text that gets its quotes in the insert below; the two SQL literals
    // bring their own quotes, so that they can also be NULL.
    struct Case {
        std::string values_json;
        std::string patient_match_json;  // SQL literal
        std::string skipped_files_json;  // SQL literal
        std::uint32_t value_count;
        json patient_label;
        json geburtsdatum;
        json skipped;
    };
    // The stored entry of the second case has no "retryable"; a missing one is answered as true.
    const json one_skipped = json::array({{{"file", "a.pdf"}, {"reason", "r"}, {"retryable", true}}});
    // The first case counts 3 because elements of any type count. In the second an empty vorname
    // is still a name, so the label ends in a comma and a blank, and the empty date stays an empty
    // text. The third lacks the date, which costs the label too, and its skipped entry has a
    // number for a file name. The fourth has text after a complete JSON value, which makes the
    // whole text unreadable. The fifth has valid JSON of the wrong kind, an object for a list and
    // a list for an object.
    const std::vector<Case> cases = {
        {"[1, \"x\", {}]", "NULL", "NULL", 3, nullptr, nullptr, json::array()},
        {" [ ] \n", R"('{"name":"Muster","vorname":"","geburtsdatum":""}')", R"('[{"file":"a.pdf","reason":"r"}]')", 0,
         "Muster, ", "", one_skipped},
        {"kein json", R"('{"name":"Muster","vorname":"Erika"}')", "'[{\"file\":1}]'", 0, nullptr, nullptr,
         json::array()},
        {"[1] x", "'{\"name\":\"M\",\"vorname\":\"E\",\"geburtsdatum\":\"d\"} x'", "'kaputt'", 0, nullptr, nullptr,
         json::array()},
        {"{\"a\":1}", "'[]'", "'{}'", 0, nullptr, nullptr, json::array()},
    };
    // The DELETE in the loop runs before the first insert, so the table has to be there already.
    create_queue();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        sql("DELETE FROM results");
        insert_result(kId, "values_json, patient_match_json, skipped_files_json",
                      fmt::format("'{}', {}, {}", c.values_json, c.patient_match_json, c.skipped_files_json));
        const json rows = ok("list_results", {{"limit", 1}});
        ASSERT_EQ(rows.size(), 1u) << i;
        EXPECT_EQ(rows[0]["value_count"], c.value_count) << i;
        EXPECT_EQ(rows[0]["patient_label"], c.patient_label) << i;
        EXPECT_EQ(rows[0]["patient_geburtsdatum"], c.geburtsdatum) << i;
        EXPECT_EQ(rows[0]["skipped_files"], c.skipped) << i;
    }
    // Values that are no measurements still count on the row but leave the detail's list empty.
    sql("UPDATE results SET values_json = '[1, 2, 3]'");
    // The detail reads the same column more strictly than the count does: the numbers 1, 2, 3
    // would count as three values but are no entries with a name and a value.
    EXPECT_EQ(ok("get_result_detail", {{"resultId", kId}})["values"], json::array());
}

// The whole answer, byte for byte, over stored lists and patient texts that are read (escapes,
// non-ASCII, values the counts pass over) and that are not (each with its fallback), and over texts
// of the row and the device name that the writer has to escape.
TEST_F(ResultViews, TheListAnswerKeepsItsBytesForEveryKindOfStoredText) {
    // Holds a quote, a non-ASCII letter, a backslash and a tab: the letter must come out as it is,
    // the other three escaped.
    name_device("dev-1", "Labor \"\xc3\x84\" \\ \t1");
    // The fields are pieces of SQL put unquoted into the INSERT below, which lets a row use NULL
    // or build control characters with char(). `texts` fills five columns and `device` three, so
    // each must list its values in the order of the columns there.
    struct Row {
        std::string values;          // SQL literals, or NULL where the column may be
        std::string attachments;
        std::string patient_match;
        std::string skipped;
        std::string texts;           // tenant_id, patient_ref, customer_label, customer_url, upload_error
        std::string device;          // device_id, match_state, uploaded_at
    };
    const std::string none = "NULL, NULL, NULL, NULL, NULL";
    // The first row is readable throughout. Its values count 7: the brackets inside the nested
    // list and inside the string do not count, and neither 1e-400, -0 nor 12345678901234567890
    // makes the list unreadable. The second has blanks and line ends around its JSON, and its
    // patient has the keys in another order plus an unknown one with nested content; the label
    // must still be put together as name, then vorname.
    const std::vector<Row> rows = {
        {R"('[{"name":"HB","wert":"13.5"},[1,{"a":[]}],"x\"]",null,1e-400,-0,12345678901234567890]')",
         R"('["/s/a\"b.pdf","/s/\u00e4.png"]')",
         R"('{"name":"M\u00fcller \"Q\" \\ \n","vorname":"\ud83d\ude00 J\u00F6 \u0001","geburtsdatum":"\u0000"}')",
         R"('[{"file":"a\tb.pdf","reason":"zu gro\u00df \"x\"","retryable":false},{"file":"c.pdf","reason":""}]')",
         "'t1', 'P-\xc3\xa4', 'Muster, \"Erika\" \\', 'https://cloud/c/9?a=1&b=\xc3\xbc', 'Fehler ' || char(10) || char(1) || char(127)",
         "'dev-1', 'assigned', 1700000100"},
        {"' \r\n[ 1 , 2 ]\t\n'", "'[]'",
         "' {\"vorname\":\"Erika\",\"x\":[1,{}],\"geburtsdatum\":\"01011970\",\"name\":\"J\xc3\xbcrgen \xe2\x82\xac\"} '",
         "'[]'", none, "'dev-\xc3\xa4', 'open', NULL"},
        {"'[' || char(0) || ']'", "'[\"a\"] x'", R"('{"name":"M","vorname":"E","geburtsdatum":"d","name":"N"}')",
         R"('[{"file":"a","reason":"r","retryable":1}]')", none, "'dev-1', 'pending', NULL"},
        {R"('[1e400]')", R"('["a",]')", R"('{"name":"M","vorname":"E"}')", R"('{"file":"a","reason":"r"}')", none,
         "'dev-2', 'pending', NULL"},
        {R"('["\ud800"]')", "'\xef\xbb\xbf[\"a\"]'", R"('{"name":"M","vorname":"E","geburtsdatum":1}')", "'kaputt'",
         none, "'dev-1', 'open', NULL"},
        {"'[\"a\tb\"]'", "''", R"('[]')", "''", none, "'dev-1', 'open', NULL"},
        {"'[" + std::string(511, '[') + std::string(511, ']') + "]'",
         "'[" + std::string(512, '[') + std::string(512, ']') + "]'", "NULL", "NULL", none, "'dev-1', 'open', NULL"},
    };
    // The rows go in by plain SQL, which needs the table to exist.
    create_queue();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // The id counts up while created_at counts down, from 1000 for the first row to 994 for
        // the seventh. Newest first is therefore the order of `rows`, and the expected answer can
        // be read beside it.
        sql(fmt::format(
            "INSERT INTO results (uuid, created_at, values_json, attachments_json, patient_match_json, "
            "skipped_files_json, tenant_id, patient_ref, customer_label, customer_url, upload_error, "
            "device_id, match_state, uploaded_at) VALUES ('00000000-0000-4000-8000-{:012x}', {}, {}, {}, {}, "
            "{}, {}, {})",
            i + 1, 1000 - i, r.values, r.attachments, r.patient_match, r.skipped, r.texts, r.device));
    }
    const Outcome answer = call("list_results", {{"limit", 200}});
    ASSERT_TRUE(answer) << answer.error();
    // Rows three to six show the fallbacks. A NUL between brackets, text after the list, a number
    // too large as 1e400, a trailing comma, a lone surrogate, a byte order mark, a raw tab in a
    // string and an empty text all count 0. A patient with a name given twice, without a date,
    // with a number as date or stored as a list gives null. A skipped list with 1 for "retryable",
    // or one that is an object, shows as empty.
    EXPECT_EQ(
        *answer,
        R"json([{"result_id":"00000000-0000-4000-8000-000000000001","tenant_id":"t1","device_id":"dev-1","device_name":"Labor \"Ä\" \\ \t1","created_at":1000,"uploaded_at":1700000100,"match_state":"assigned","value_count":7,"attachment_count":2,"patient_label":"Müller \"Q\" \\ \n, 😀 Jö \u0001","patient_geburtsdatum":"\u0000","patient_ref":"P-ä","customer_label":"Muster, \"Erika\" \\","customer_url":"https://cloud/c/9?a=1&b=ü","upload_error":"Fehler \n\u0001)json"
        "\x7f"
        R"json(","skipped_files":[{"file":"a\tb.pdf","reason":"zu groß \"x\"","retryable":false},{"file":"c.pdf","reason":"","retryable":true}]})json"
        R"json(,{"result_id":"00000000-0000-4000-8000-000000000002","tenant_id":null,"device_id":"dev-ä","device_name":"dev-ä","created_at":999,"uploaded_at":null,"match_state":"open","value_count":2,"attachment_count":0,"patient_label":"Jürgen €, Erika","patient_geburtsdatum":"01011970","patient_ref":null,"customer_label":null,"customer_url":null,"upload_error":null,"skipped_files":[]})json"
        R"json(,{"result_id":"00000000-0000-4000-8000-000000000003","tenant_id":null,"device_id":"dev-1","device_name":"Labor \"Ä\" \\ \t1","created_at":998,"uploaded_at":null,"match_state":"pending","value_count":0,"attachment_count":0,"patient_label":null,"patient_geburtsdatum":null,"patient_ref":null,"customer_label":null,"customer_url":null,"upload_error":null,"skipped_files":[]})json"
        R"json(,{"result_id":"00000000-0000-4000-8000-000000000004","tenant_id":null,"device_id":"dev-2","device_name":"dev-2","created_at":997,"uploaded_at":null,"match_state":"pending","value_count":0,"attachment_count":0,"patient_label":null,"patient_geburtsdatum":null,"patient_ref":null,"customer_label":null,"customer_url":null,"upload_error":null,"skipped_files":[]})json"
        R"json(,{"result_id":"00000000-0000-4000-8000-000000000005","tenant_id":null,"device_id":"dev-1","device_name":"Labor \"Ä\" \\ \t1","created_at":996,"uploaded_at":null,"match_state":"open","value_count":0,"attachment_count":0,"patient_label":null,"patient_geburtsdatum":null,"patient_ref":null,"customer_label":null,"customer_url":null,"upload_error":null,"skipped_files":[]})json"
        R"json(,{"result_id":"00000000-0000-4000-8000-000000000006","tenant_id":null,"device_id":"dev-1","device_name":"Labor \"Ä\" \\ \t1","created_at":995,"uploaded_at":null,"match_state":"open","value_count":0,"attachment_count":0,"patient_label":null,"patient_geburtsdatum":null,"patient_ref":null,"customer_label":null,"customer_url":null,"upload_error":null,"skipped_files":[]})json"
        R"json(,{"result_id":"00000000-0000-4000-8000-000000000007","tenant_id":null,"device_id":"dev-1","device_name":"Labor \"Ä\" \\ \t1","created_at":994,"uploaded_at":null,"match_state":"open","value_count":1,"attachment_count":0,"patient_label":null,"patient_geburtsdatum":null,"patient_ref":null,"customer_label":null,"customer_url":null,"upload_error":null,"skipped_files":[]}])json");
    // The answer is written while the rows are read; the records' own writer gives the same bytes.
    auto records = app_core::list_results(state->core(), 200);
    // The seventh row marks the depth limit: its values are 512 lists deep and count 1, its
    // attachments are 513 deep and count 0. The byte 0x7f is written as it is, while the control
    // characters 1 and 10 are escaped; it stands in a literal of its own because a raw string
    // knows no escapes.
    ASSERT_TRUE(records) << records.error();
    EXPECT_EQ(*answer, proxy_core::json::to_text(*records));
}

// After a change the rows that stand as they were keep the texts of the last answer: every change
// of a row's values or of the device names still shows, as the records' writer writes it, and a
// row that has become unreadable fails the answer as it would without kept texts.
TEST_F(ResultViews, AfterAChangeTheAnswerIsWhatTheRowsHoldNow) {
    name_device("dev-1", "Labor 1");
    name_device("dev-2", "Labor 2");
    const std::string ids[] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                               "00000000-0000-4000-8000-000000000003"};
    // The rows get created_at 100, 101 and 102, so the second one, which most changes below touch,
    // starts in the middle of the answer.
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        insert_result(
            ids[i], "created_at, tenant_id, values_json, patient_match_json",
            fmt::format(
                "{}, 't1', '[1,2]', '{{\"name\":\"Muster\",\"vorname\":\"Erika\",\"geburtsdatum\":\"01011970\"}}'",
                100 + i));
    }
    // Reads anew on each call, past the command and whatever it keeps, so it follows the changes
    // made up to that point.
    const auto expected = [&] {
        auto rows = app_core::list_results(state->core(), 10);
        EXPECT_TRUE(rows) << rows.error();
        return rows ? proxy_core::json::to_text(*rows) : std::string();
    };
    const std::string row2 = fmt::format(" WHERE uuid = '{}'", ids[1]);
    // The steps add up and their order matters. The first changes nothing and only makes the first
    // answer. created_at = 50 moves the second row from the middle to the end, so a row may change
    // its place as well as its text. By the time the device is renamed the second row belongs to
    // dev-2, so the new name must show on the other two.
    const std::vector<std::function<void()>> changes = {
        [] {},
        [&] { sql("UPDATE results SET match_state = 'assigned', customer_label = 'Muster, E.'" + row2); },
        [&] {
            sql(R"(UPDATE results SET patient_match_json = '{"name":"Muster","vorname":"Erik","geburtsdatum":"01011970"}')" +
                row2);
        },
        [&] { sql("UPDATE results SET values_json = '[1,2,3]', attachments_json = '[\"/s/a.pdf\"]'" + row2); },
        [&] {
            sql(R"(UPDATE results SET skipped_files_json = '[{"file":"a.pdf","reason":"r","retryable":true}]')" + row2);
        },
        [&] { sql("UPDATE results SET uploaded_at = 500, upload_error = 'not_found', patient_ref = 'P-1'" + row2); },
        [&] { sql("UPDATE results SET tenant_id = NULL, customer_url = 'https://c/1'" + row2); },
        [&] { sql("UPDATE results SET device_id = 'dev-2'" + row2); },
        [&] { sql("UPDATE results SET created_at = 50" + row2); },
        [&] {
            ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle, [](proxy_core::records::ConfigFile& f) {
                f.devices.at(0).name = "Labor 1 neu";
            }));
        },
        [&] { insert_result("00000000-0000-4000-8000-000000000004", "created_at", "300"); },
        [&] { sql(fmt::format("DELETE FROM results WHERE uuid = '{}'", ids[0])); },
        // Values the row does not show count too: the same row, now another of its texts.
        [&] { sql("UPDATE results SET notes_json = '[\"n\"]', patient_svnr = '1234'" + row2); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        const Outcome answer = call("list_results", {{"limit", 10}});
        ASSERT_TRUE(answer) << i << ": " << answer.error();
        EXPECT_EQ(*answer, expected()) << i;
    }
    // job_uuid is not part of the answer, but it is checked when a row is read, so a bad one fails
    // the whole list. A row text held from before must not hide that.
    sql("UPDATE results SET job_uuid = 'kaputt'" + row2);
    const std::string unreadable = fails("list_results", {{"limit", 10}});
    EXPECT_NE(unreadable.find("Ungültige job_uuid in results: kaputt"), std::string::npos) << unreadable;
    // With the value put back the list answers again: the failure in between leaves nothing behind
    // that spoils the next answer.
    sql("UPDATE results SET job_uuid = NULL" + row2);
    EXPECT_EQ(*call("list_results", {{"limit", 10}}), expected());
}

TEST_F(ResultViews, RowsComeNewestFirstWithinTheLimitAndUnknownDevicesShowTheirId) {
    name_device("dev-1", "Labor 1");
    const std::string ids[] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                               "00000000-0000-4000-8000-000000000003"};
    // Stored without a device, a row belongs to dev-1, as the expected name shows. The second and
    // third rows share the time 200, so only the order of insertion can decide between them.
    insert_result(ids[0], "created_at", "100");
    insert_result(ids[1], "created_at, device_id", "200, 'dev-weg'");
    insert_result(ids[2], "created_at", "200");

    const json rows = ok("list_results", {{"limit", 10}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["result_id"], ids[2]);  // same time: the later insertion first
    EXPECT_EQ(rows[1]["result_id"], ids[1]);
    EXPECT_EQ(rows[2]["result_id"], ids[0]);
    EXPECT_EQ(rows[0]["device_name"], "Labor 1");
    EXPECT_EQ(rows[1]["device_name"], "dev-weg");
    // Limit 0 means no rows, not a list without a limit.
    EXPECT_EQ(ok("list_results", {{"limit", 0}}), json::array());
    EXPECT_EQ(ok("list_results", {{"limit", 1}}).size(), 1u);

    // An unreadable config.bin costs only the names.
    test_support::write_file(config_path(), "kein Konfigurationsdokument");
    // Set up just before the call, so the count below covers this one read.
    proxy_core::log::CaptureLogs logs;
    const json fallback = ok("list_results", {{"limit", 10}});
    ASSERT_EQ(fallback.size(), 3u);
    // The rows are all still there, each with its device id in the place of the name, "Labor 1"
    // included.
    for (const auto& row : fallback) EXPECT_EQ(row["device_name"], row["device_id"]);
    const auto lines = core_lines(logs);
    // One warning for the whole answer, not one for each of the three rows.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, proxy_core::log::Level::Warn);
    EXPECT_TRUE(lines[0].message.starts_with("Gerätenamen konnten nicht gelesen werden: ")) << lines[0].message;
}

// The answer kept across polls is given again only while nothing it was made from has changed: a
// change committed by another connection, a device renamed, another limit, a queue file replaced.
TEST_F(ResultViews, TheKeptAnswerGivesWayToEveryChangeOfTheRowsTheNamesOrTheLimit) {
    // With the times 100 and 200 the result kId stands second in the answer, which is why its
    // change is looked for at index 1 below.
    name_device("dev-1", "Labor 1");
    insert_result(kId, "created_at", "100");
    insert_result(kOtherId, "created_at", "200");
    const json first = ok("list_results", {{"limit", 10}});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(ok("list_results", {{"limit", 10}}), first);

    sql(fmt::format("UPDATE results SET match_state = 'assigned', customer_label = 'Muster, Erika' WHERE uuid = '{}'",
                    kId));
    const json changed = ok("list_results", {{"limit", 10}});
    EXPECT_EQ(changed[1]["match_state"], "assigned");
    EXPECT_EQ(changed[1]["customer_label"], "Muster, Erika");

    ASSERT_TRUE(proxy_core::config_store::update(
        *state->config_handle, [](proxy_core::records::ConfigFile& f) { f.devices.at(0).name = "Labor 2"; }));
    EXPECT_EQ(ok("list_results", {{"limit", 10}})[0]["device_name"], "Labor 2");
    // Limit 1 in between and then 10 again: the shorter answer must not be given for the longer
    // limit, nor the other way round.
    EXPECT_EQ(ok("list_results", {{"limit", 1}}).size(), 1u);
    EXPECT_EQ(ok("list_results", {{"limit", 10}}).size(), 2u);

    sql(fmt::format("DELETE FROM results WHERE uuid = '{}'", kOtherId));
    ASSERT_EQ(ok("list_results", {{"limit", 10}}).size(), 1u);

    // A new file under the name: its rows, not the kept ones. (Windows removes no file a reader
    // holds open, as SQLite's readers share no deletion: there the name cannot change under them.)
#ifndef _WIN32
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(queue_path().string() + suffix);
    // The side files went with the database, since SQLite would otherwise find the old log beside
    // the new file. The remaining row was kId and the new file holds only kOtherId, so the id
    // tells which of the two was read.
    insert_result(kOtherId, "created_at", "300");
    const json replaced = ok("list_results", {{"limit", 10}});
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0]["result_id"], kOtherId);
#endif
}

TEST_F(ResultViews, AnUnreadableQueueAnswersItsOwnTextWithoutPrefix) {
    // The file exists but holds no SQLite header, so these commands get as far as the database and
    // fail there.
    test_support::write_file(queue_path(), std::string(4096, 'x'));
    proxy_core::log::CaptureLogs logs;
    const std::string listed = fails("list_results", {{"limit", 10}});
    EXPECT_TRUE(listed.starts_with("SQLite-Fehler: ")) << listed;
    const std::string detail = fails("get_result_detail", {{"resultId", kId}});
    EXPECT_TRUE(detail.starts_with("SQLite-Fehler: ")) << detail;
    const auto lines = core_lines(logs);
    // One line for each of the two calls. The caller gets the bare SQLite text, while the log puts
    // in front of it what was being done.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, proxy_core::log::Level::Error);
    EXPECT_EQ(lines[0].message, "Ergebnisse konnten nicht gelesen werden: " + listed);
    EXPECT_EQ(lines[1].level, proxy_core::log::Level::Error);
    EXPECT_EQ(lines[1].message, "Ergebnis: Warteschlange konnte nicht geöffnet werden: " + detail);
    // The id is looked at before the database is opened.
    EXPECT_EQ(fails("get_result_detail", {{"resultId", "keine-uuid"}}), "Ungültige Ergebnis-ID");
}

TEST_F(ResultViews, AttachmentsShowTheirFileNamesInStoredOrder) {
    // generic_string() below gives forward slashes on every platform; backslashes from a Windows
    // path would be read as escapes in the stored JSON.
    const fs::path folder = spool() / kId;
    insert_result(kId, "attachments_json",
                  fmt::format(R"('["{0}/b.pdf", "{0}/a.png", "/", "x/..", "nur-name.txt", "ordner/", "./c.pdf", ""]')",
                              folder.generic_string()));
    // Eight paths are stored and five names come back. "/", "x/.." and the empty text have no file
    // name to show and are left out, while "ordner/" loses its slash and "./c.pdf" its folder. The
    // order is the stored one, so b.pdf stays before a.png.
    EXPECT_EQ(ok("get_result_detail", {{"resultId", kId}})["attachments"],
              json({"b.pdf", "a.png", "nur-name.txt", "ordner", "c.pdf"}));
    sql("UPDATE results SET attachments_json = '[\"a.pdf\", 5]'");
    // One entry that is no text empties the whole list; a.pdf is not shown alone.
    EXPECT_EQ(ok("get_result_detail", {{"resultId", kId}})["attachments"], json::array());
}

// Goes through three states of the same path: nothing there, a file, a directory. The detail's
// flag and the opening command must agree in each, and the opener may be reached only in the last.
TEST_F(ResultViews, TheFolderIsAvailableAndOpenedOnlyWhileItIsADirectory) {
    insert_result(kId);
    const std::string gone = "Das Verzeichnis dieses Ergebnisses ist nicht mehr vorhanden";
    EXPECT_FALSE(ok("get_result_detail", {{"resultId", kId}})["folder_available"]);
    EXPECT_EQ(fails("open_result_folder", {{"resultId", kId}}), gone);

    test_support::write_file(spool() / kId, "eine Datei statt eines Ordners");
    EXPECT_FALSE(ok("get_result_detail", {{"resultId", kId}})["folder_available"]);
    EXPECT_EQ(fails("open_result_folder", {{"resultId", kId}}), gone);
    EXPECT_TRUE(opener.opened.empty());

    // The file has to go first, as no directory can be made under a name that a file holds.
    fs::remove(spool() / kId);
    fs::create_directories(spool() / kId);
    EXPECT_TRUE(ok("get_result_detail", {{"resultId", kId}})["folder_available"]);
    // The id is given in its urn form although the folder bears the plain one, so the path must
    // come from the normalised id and not from the argument.
    EXPECT_EQ(ok("open_result_folder", {{"resultId", std::string("urn:uuid:") + kId}}), nullptr);
    ASSERT_EQ(opener.opened.size(), 1u);
    // GTEST_SKIP leaves the test here, so under that condition the checks below do not run either.
    if (test_support::wine_escapes_letters_of(spool() / kId))
        GTEST_SKIP() << "Wine's file: address of a folder beyond ASCII";
    EXPECT_EQ(opener.opened[0], test_support::file_address(spool() / kId));

    // When the opener itself fails, its reason is passed on behind a fixed text, unlike a folder
    // that is gone, which never reaches the opener.
    opener.fail_with = "kein Programm";
    EXPECT_EQ(fails("open_result_folder", {{"resultId", kId}}), "Adresse konnte nicht geöffnet werden: kein Programm");
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
