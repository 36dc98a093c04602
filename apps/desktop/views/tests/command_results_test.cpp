/*
 * Pins the exact JSON bytes that the command results are written as, and the rules for reading
 * stored texts back into rows. Most tests build a record, write it and compare the whole string,
 * so a changed key order, a dropped null or a different escape fails. The reading tests feed good
 * and broken texts to the patient, payload and value-list readers and check what is left when a
 * text can't be read. The tests share only one constant id and can run in any order.
 */
#include "velmor_daveziz_lib/views/command_results.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "proxy_core/records/job.hpp"
#include "proxy_core/records/result.hpp"

namespace json = proxy_core::json;
using namespace velmor_daveziz_lib::views;
using proxy_core::bundle::DebugBundleResult;
using proxy_core::event_log::EventEntry;
using proxy_core::event_log::EventLevel;
using proxy_core::records::Invalid;
using proxy_core::records::write_job_payload;
using proxy_core::util::Uuid;

namespace {

// Given in capitals and without dashes, while the rows below expect
// "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9", so each use also checks that ids are written in lower
// case with dashes. The parse result is dereferenced before any test runs, so the literal has to
// stay a readable id.
const Uuid kId = *Uuid::parse("0A1B2C3D4E5F40718293A4B5C6D7E8F9");

}  // namespace

TEST(CommandResults, EventEntriesWriteEveryKeyInOrder) {
    struct Case {
        EventEntry entry;
        std::string expected;
    };
    // The times cover a usual value, zero and a negative one. The second entry holds a real quote
    // and a real line break, while its raw expected text holds the two-character escapes \" and
    // \n; the umlaut passes through as it is. A missing tenant is written as null, but an empty
    // one as "", so the two stay distinguishable.
    const Case cases[] = {
        {EventEntry{1700000000, EventLevel::Info, "engine_started", "Engine gestartet", std::nullopt},
         R"({"ts":1700000000,"level":"info","code":"engine_started","message":"Engine gestartet","tenant_id":null})"},
        {EventEntry{0, EventLevel::Warn, "result_upload_rejected", "Übertragung \"abgelehnt\"\n", "t-1"},
         R"({"ts":0,"level":"warn","code":"result_upload_rejected","message":"Übertragung \"abgelehnt\"\n","tenant_id":"t-1"})"},
        {EventEntry{-1, EventLevel::Error, "x", "", ""},
         R"({"ts":-1,"level":"error","code":"x","message":"","tenant_id":""})"},
    };
    // Each entry is written as a list of one, so the expected text needs just the brackets around
    // it.
    for (const Case& c : cases) EXPECT_EQ(write_event_entries({c.entry}), "[" + c.expected + "]");
    EXPECT_EQ(write_event_entries({}), "[]");
    // Two entries are joined by a bare comma, without blanks, in the order they were given.
    EXPECT_EQ(write_event_entries({cases[0].entry, cases[2].entry}),
              "[" + cases[0].expected + "," + cases[2].expected + "]");
}

TEST(CommandResults, UpdateStatusAndTheNullOfABusyCheck) {
    EXPECT_EQ(write_update_status(UpdateStatus{}), R"({"state":"idle","version":null,"message":null})");
    // A version without a message still writes the message key as null; the keys stay the same in
    // each state, and only their values change.
    EXPECT_EQ(write_update_status(UpdateStatus{UpdateState::Available, "2.0.1", std::nullopt}),
              R"({"state":"available","version":"2.0.1","message":null})");
    EXPECT_EQ(write_update_status(UpdateStatus{UpdateState::Ready, "2.0.1", std::nullopt}),
              R"({"state":"ready","version":"2.0.1","message":null})");
    EXPECT_EQ(write_update_status(UpdateStatus{UpdateState::Failed, std::nullopt, "Signatur ungültig"}),
              R"({"state":"failed","version":null,"message":"Signatur ungültig"})");
    // check_for_update_now while a check runs
    EXPECT_EQ(json::to_text(std::optional<UpdateStatus>{}), "null");
    // An optional that holds a default status is written as the idle object, not as null. The
    // reader of the answer can thus tell "a check is already running" from "nothing found yet".
    EXPECT_EQ(json::to_text(std::optional<UpdateStatus>{UpdateStatus{}}),
              R"({"state":"idle","version":null,"message":null})");
}

TEST(CommandResults, AccountsAndLinkStatus) {
    AccountRow fresh;  // no link state since the start, no open jobs
    fresh.tenant_id = "t-1";
    const std::string fresh_json =
        R"({"tenant_id":"t-1","company_uuid":null,"company_name":null,"device_id":null,"device_name":null,)"
        R"("connected_since":null,"last_seen_at":null,"connected":false,"connecting":false,"last_exit":null,)"
        R"("open_jobs":0,"lab_request_device_id":null,"last_daveziz_at":null,"last_transfer_at":null})";
    // Unset optionals appear as null instead of being left out, so an account without any link
    // state has the same keys as a connected one.
    EXPECT_EQ(json::to_text(fresh), fresh_json);

    // Field by field: g++ 12 takes a braced base of optionals for a read of an unset one.
    AccountRow full;
    full.company_uuid = "c-1";
    full.company_name = "Praxis";
    // Negative on purpose: the device id is written as a signed number.
    full.device_id = -3;
    full.device_name = "Empfang";
    full.connected_since = 1690000000;
    full.last_seen_at = 1700000000;
    full.tenant_id = "t-2";
    full.connected = true;
    full.connecting = false;
    full.last_exit = std::string(kLastExitRevoked);
    // The largest unsigned 64-bit value. Passing it through a signed integer would write -1, and
    // through a double it would round up to 18446744073709551616.
    full.open_jobs = 18446744073709551615u;
    full.lab_request_device_id = "dev-1";
    full.last_daveziz_at = 1700000100;
    full.last_transfer_at = 1700000200;
    const std::string full_json =
        R"({"tenant_id":"t-2","company_uuid":"c-1","company_name":"Praxis","device_id":-3,"device_name":"Empfang",)"
        R"("connected_since":1690000000,"last_seen_at":1700000000,"connected":true,"connecting":false,)"
        R"("last_exit":"revoked","open_jobs":18446744073709551615,"lab_request_device_id":"dev-1",)"
        R"("last_daveziz_at":1700000100,"last_transfer_at":1700000200})";
    // The fields were set in a different order than they are written, tenant_id for instance after
    // the company; the output follows the writer's order. It also ties kLastExitRevoked to the
    // text "revoked".
    EXPECT_EQ(json::to_text(full), full_json);

    EXPECT_EQ(
        write_link_status(LinkStatus{}),
        R"({"paired":false,"engine_running":false,"engine_starting":false,"accounts":[],"open_results":0,"config_problem":null})");
    // Reuses the two account texts from above, so an account inside the link status must have the
    // same bytes as one written alone.
    EXPECT_EQ(write_link_status(LinkStatus{true, true, false, {fresh, full}, 4, std::nullopt}),
              R"({"paired":true,"engine_running":true,"engine_starting":false,"accounts":[)" + fresh_json + "," +
                  full_json + R"(],"open_results":4,"config_problem":null})");
    // With a problem present, config_problem turns from null into an object of kind and cause. The
    // empty account list remains [] and not null.
    EXPECT_EQ(write_link_status(LinkStatus{false, false, false, {}, 0, ConfigProblem{"key", "Schlüsselfehler: x"}}),
              R"({"paired":false,"engine_running":false,"engine_starting":false,"accounts":[],"open_results":0,)"
              R"("config_problem":{"kind":"key","cause":"Schlüsselfehler: x"}})");
}

TEST(CommandResults, ConnectorInfoKeepsTheSchemaValueInByteOrder) {
    nlohmann::json schema = nlohmann::json::object();
    // The explicit array call fixes the outer level as a list, while nlohmann turns the inner
    // lists of string-and-value pairs into objects. The keys are given out of alphabetical order
    // so that sorting shows in the output.
    schema["fields"] = nlohmann::json::array({{{"key", "timeout_minuten"},
                                               {"label", "Zeit"},
                                               {"required", false},
                                               {"default", 30},
                                               {"kind", {{"type", "number"}, {"min", -1}, {"max", 480}}}}});
    const DavezizorInfo info{"gdt", Capabilities{true, false}, schema};
    // Two orders meet here. The info's own keys come as kind, capabilities, schema, but inside the
    // schema nlohmann's default object sorts by key: "default" precedes "key", and "max" precedes
    // "min" although min was given first.
    EXPECT_EQ(json::to_text(std::vector<DavezizorInfo>{info}),
              R"([{"kind":"gdt","capabilities":{"supports_orders":true,"supports_cancel":false},"schema":)"
              R"({"fields":[{"default":30,"key":"timeout_minuten","kind":{"max":480,"min":-1,"type":"number"},)"
              R"("label":"Zeit","required":false}]}}])");
}

TEST(CommandResults, JobAndResultRows) {
    const JobSummary job{kId, std::nullopt, 1700000000, "failed", "invalid", std::nullopt, std::nullopt, "Kein Gerät"};
    EXPECT_EQ(
        json::to_text(job),
        R"({"job_id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","tenant_id":null,"created_at":1700000000,)"
        R"("status":"failed","kind":"invalid","patient_name":null,"patient_geburtsdatum":null,"error":"Kein Gerät"})");

    // Sets only the four texts expected below; the rest shows the defaults: zero for created_at
    // and both counts, null for the optionals and an empty list for skipped_files.
    ResultSummary bare;
    bare.result_id = kId;
    bare.device_id = "dev-9";
    bare.device_name = "dev-9";
    bare.match_state = "pending";
    EXPECT_EQ(json::to_text(bare),
              R"({"result_id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","tenant_id":null,"device_id":"dev-9",)"
              R"("device_name":"dev-9","created_at":0,"uploaded_at":null,"match_state":"pending","value_count":0,)"
              R"("attachment_count":0,"patient_label":null,"patient_geburtsdatum":null,"patient_ref":null,)"
              R"("customer_label":null,"customer_url":null,"upload_error":null,"skipped_files":[]})");

    // Filled by position, so a field moved in the struct shifts values here. Neighbours such as
    // created_at 5 and uploaded_at 6 differ to make a swap visible. 4294967295 is the largest
    // unsigned 32-bit count; as a signed one it would come out as -1.
    const ResultSummary full{kId,
                             "t-1",
                             "dev-1",
                             "EKG",
                             5,
                             6,
                             "assigned",
                             4294967295u,
                             2,
                             "Muster, Max",
                             "01021970",
                             "K-17",
                             "Muster, Max",
                             "https://c/x",
                             "zu groß",
                             {SkippedFile{"a.pdf", "zu groß", false}}};
    EXPECT_EQ(
        json::to_text(full),
        R"({"result_id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","tenant_id":"t-1","device_id":"dev-1",)"
        R"("device_name":"EKG","created_at":5,"uploaded_at":6,"match_state":"assigned","value_count":4294967295,)"
        R"("attachment_count":2,"patient_label":"Muster, Max","patient_geburtsdatum":"01021970","patient_ref":"K-17",)"
        R"("customer_label":"Muster, Max","customer_url":"https://c/x","upload_error":"zu groß",)"
        R"("skipped_files":[{"file":"a.pdf","reason":"zu groß","retryable":false}]})");

    EXPECT_EQ(write_result_detail(ResultDetail{}), R"({"values":[],"attachments":[],"folder_available":false})");
    // The measured value is a text, so the decimal comma of "4,1" survives as written. A missing
    // reference range becomes null.
    EXPECT_EQ(write_result_detail(
                  ResultDetail{{Measurement{"K", "4,1", "mmol/l", std::nullopt}}, {"a.pdf", "b c.png"}, true}),
              R"({"values":[{"name":"K","wert":"4,1","einheit":"mmol/l","referenzbereich":null}],)"
              R"("attachments":["a.pdf","b c.png"],"folder_available":true})");
}

// The list written row by row has the bytes of the list's writer, also for texts it has to escape or
// repair.
TEST(CommandResults, ARowWrittenFromItsTextsHasTheBytesOfItsRecord) {
    ResultSummary bare;
    bare.result_id = kId;
    // Mixes bytes that must be escaped (quote, backslash, tab, 0x01), bytes that may stay (two-
    // and four-byte UTF-8, 0x7f) and bytes that are no valid UTF-8: a lone 0xc3 before a blank,
    // and 0xff. The empty birth date is set, so it is written as "" and not as null.
    ResultSummary full{kId,
                       "t-\"1\"",
                       "dev-\xc3\xa4",
                       "EKG \\ \t\x01",
                       -5,
                       std::numeric_limits<std::int64_t>::max(),
                       "assigned",
                       4294967295u,
                       0,
                       "M\xc3\xbcller, \xf0\x9f\x98\x80",
                       "",
                       "K-17\x7f",
                       "kaputt \xc3 \xff",
                       "https://c/x?a=\"b\"",
                       "zu gro\xc3\x9f",
                       {SkippedFile{"a\tb.pdf", "zu gro\xc3\x9f", false}, SkippedFile{"c.pdf", "", true}}};
    // The list's answer is its rows' texts joined: the same bytes as the list written whole.
    std::string out = "[";
    for (const ResultSummary& summary : {bare, full}) {
        // The opening bracket alone has length 1, so a comma goes before each row but the first.
        if (out.size() > 1) out += ',';
        out += json::to_text(summary);
    }
    out += ']';
    EXPECT_EQ(out, json::to_text(std::vector<ResultSummary>{bare, full}));
    EXPECT_NE(out.find(R"("device_name":"EKG \\ \t\u0001")"), std::string::npos) << out;
    // Each broken byte becomes one U+FFFD (ef bf bd). The blank after 0xc3 is kept and not
    // swallowed as part of the cut-off sequence.
    EXPECT_NE(out.find("\"customer_label\":\"kaputt \xef\xbf\xbd \xef\xbf\xbd\""), std::string::npos) << out;
}

// A row's patient read from the bytes agrees with the record reader on every kind of stored text.
TEST(CommandResults, TheRowsPatientIsWhatTheRecordReaderReads) {
    // No outcome is listed, because the record reader decides it. The texts drive both roads of
    // read_result_patient: plain objects are answered by the scan, while escapes, a repeated
    // declared key, a declared value that is no text, or a text failing the quick check go to the
    // record reader. In the third text the inner "name" and the brackets inside strings must be
    // skipped: the array raises the depth to 1, its object to 2, and scanning resumes with the
    // outer keys once it is back at 0.
    const std::string cases[] = {
        R"({"name":"Muster","vorname":"Max","geburtsdatum":"01021970"})",
        " \r\n{ \"geburtsdatum\" : \"\" ,\t\"vorname\":\"\",\"name\":\"J\xc3\xbcrgen \xe2\x82\xac\"} \n",
        R"({"x":[1,{"name":"no","y":[true,null,-1.5e3,"\"]"]}],"name":"M","z":{},"vorname":"E","geburtsdatum":"d","w":"}"})",
        R"({"name":"M","vorname":"E","geburtsdatum":"d","x":1,"x":2})",
        R"({"name":"M\u00fcller \"Q\"","vorname":"E","geburtsdatum":"d"})",
        R"({"na\u006de":"M","vorname":"E","geburtsdatum":"d"})",
        R"({"name":"M","vorname":"E","geburtsdatum":"\u0000"})",
        R"({"name":"M","vorname":"E","geburtsdatum":"d","name":"N"})",
        R"({"name":"M","vorname":"E"})",
        R"({"name":"M","vorname":"E","geburtsdatum":1})",
        R"({"name":"M","vorname":"E","geburtsdatum":null})",
        R"({"name":"M","vorname":["E"],"geburtsdatum":"d"})",
        R"({})",
        R"([])",
        R"("Muster")",
        R"({"name":"M","vorname":"E","geburtsdatum":"d"} x)",
        R"({"name":"M","vorname":"E","geburtsdatum":"d",})",
        "{\"name\":\"M\",\"vorname\":\"E\xc3\",\"geburtsdatum\":\"d\"}",
        "\xef\xbb\xbf{\"name\":\"M\",\"vorname\":\"E\",\"geburtsdatum\":\"d\"}",
        R"({"name":"M","vorname":"E","geburtsdatum":"d","x":12345678901234567890123})",
        R"({"name":"M","vorname":"E","geburtsdatum":"d","x":1e400})",
        "",
        "kein json",
    };
    // Both strings start filled and are reused across the cases, so a call that fails without
    // clearing them leaves old text behind and is caught below.
    std::string label = "vom letzten Mal";
    std::string geburtsdatum = "vom letzten Mal";
    for (const std::string& text : cases) {
        const auto match = proxy_core::records::parse_patient_match(text);
        EXPECT_EQ(read_result_patient(text, label, geburtsdatum), match.has_value()) << text;
        // After a failed read the label must be empty, even where name and vorname were present
        // and only the birth date was missing or unusable.
        EXPECT_EQ(label, match ? patient_label(*match) : "") << text;
        EXPECT_EQ(geburtsdatum, match ? match->geburtsdatum : "") << text;
    }
}

TEST(CommandResults, StoredPayloadSummary) {
    const std::string patient =
        R"({"nummer":"1","name":"Muster","vorname":"Max","geburtsdatum":"01021970","geschlecht":"M"})";
    const std::string gdt =
        R"({"type":"gdt_file","patient":)" + patient +
        R"(,"file":{"filename":null,"charset":"cp437","satzart":"6302","content_base64":"","byte_size":0}})";
    struct Case {
        std::string stored;
        PayloadSummary expected;
    };
    // The last three texts are empty, cut off, or lack required members; all give the kind
    // "invalid" without a patient. In the last one neither the readable type nor the name "x" is
    // carried over. The Invalid case goes through the real writer, so its stored form is checked
    // too.
    const Case cases[] = {
        {R"({"type":"exam_order","device_id":"d","untersuchungsart":"EKG","patient":)" + patient + "}",
         PayloadSummary{"exam_order", "Muster, Max", "01021970"}},
        {gdt, PayloadSummary{"gdt_file", "Muster, Max", "01021970"}},
        {write_job_payload(Invalid{"Untersuchungsauftrag ohne Patient"}),
         PayloadSummary{"invalid", std::nullopt, std::nullopt}},
        {"", PayloadSummary{"invalid", std::nullopt, std::nullopt}},
        {"{kaputt", PayloadSummary{"invalid", std::nullopt, std::nullopt}},
        {R"({"type":"exam_order","patient":{"name":"x"}})", PayloadSummary{"invalid", std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(summarize_job_payload(c.stored), c.expected) << c.stored;
    // The separator is written even when the name is empty.
    EXPECT_EQ(patient_label(PatientMatch{"", "Max", "x"}), ", Max");
}

TEST(CommandResults, ValueListCountsEveryElementAndZeroForUnreadableText) {
    struct Case {
        std::string text;
        bool readable;
        std::uint32_t count;
    };
    // Only top-level elements count: [[1,2,3],{"a":1,"a":2},true,-1.5e3] gives 4, whatever its
    // parts contain. A count of 0 is ambiguous, since an empty list and an unreadable text both
    // give it, hence the separate readable column. Valid JSON that is not a list, such as {} or
    // null, is unreadable here as well.
    const Case cases[] = {
        {R"([1,"a",null])", true, 3}, {" \r\n[ ] \t", true, 0}, {R"([[1,2,3],{"a":1,"a":2},true,-1.5e3])", true, 4},
        {"nicht json", false, 0},     {"", false, 0},           {"{}", false, 0},
        {R"("[1]")", false, 0},       {"null", false, 0},       {"[1] x", false, 0},
        {"[1][2]", false, 0},         {"[1,]", false, 0},
    };
    for (const Case& c : cases) {
        auto list = parse_value_list(c.text);
        EXPECT_EQ(list.has_value(), c.readable) << c.text;
        if (!list) {
            // The error has to name a position for each unreadable text, including the empty one
            // and valid JSON of the wrong kind.
            EXPECT_TRUE(list.error().has_position()) << c.text;
        }
        EXPECT_EQ(count_value_list(c.text), c.count) << c.text;
    }
}

TEST(CommandResults, SmallRecords) {
    EXPECT_EQ(write_removal_preview(RemovalPreview{3, 0}), R"({"open_jobs":3,"pending_results":0})");

    // The 5 is the interval and the 900 the lifetime, while the output writes expires_in before
    // interval.
    const DeviceAuthorization auth{"geheim-device-code", "WDJB-MJHT", "https://login/device", std::nullopt, 5, 900};
    const std::string device_code = write_device_code_info(device_code_info_from(auth));
    EXPECT_EQ(device_code,
              R"({"user_code":"WDJB-MJHT","verification_uri":"https://login/device","verification_uri_complete":null,)"
              R"("expires_in":900,"interval":5})");
    // The device code must not reach the written answer under any key; only the user code and the
    // addresses are passed on.
    EXPECT_EQ(device_code.find("geheim"), std::string::npos);

    EXPECT_EQ(write_overview_counters(OverviewCounters{}),
              R"({"open_jobs":0,"pending_results":0,"jobs_last_24h":0,"failed_last_24h":0,"per_account":[]})");
    // The four totals differ from one another, so exchanged fields would show. They are not
    // derived from the account rows: pending_results is simply written as given.
    EXPECT_EQ(
        write_overview_counters(
            OverviewCounters{1, 2, 3, 4, {AccountCounters{"t-1", 1, 2}, AccountCounters{"t-2", 0, 0}}}),
        R"({"open_jobs":1,"pending_results":2,"jobs_last_24h":3,"failed_last_24h":4,"per_account":[)"
        R"({"tenant_id":"t-1","open_jobs":1,"pending_results":2},{"tenant_id":"t-2","open_jobs":0,"pending_results":0}]})");

    EXPECT_EQ(write_error_reporting_config(ErrorReportingConfig{std::nullopt, "1.2.3", "prod", false}),
              R"({"dsn":null,"release":"1.2.3","environment":"prod","enabled":false})");
    EXPECT_EQ(write_debug_bundle_result(DebugBundleResult{"/tmp/b.zip", 1234, {}}),
              R"({"path":"/tmp/b.zip","bytes":1234,"warnings":[]})");
    EXPECT_EQ(write_debug_bundle_result(DebugBundleResult{"/tmp/b.zip", 0, {"Logs gekürzt", "Spool fehlt"}}),
              R"({"path":"/tmp/b.zip","bytes":0,"warnings":["Logs gekürzt","Spool fehlt"]})");
}

TEST(CommandResults, ActivationStatusWritesTagFirstAndOnlyErrorCarriesAMessage) {
    struct Case {
        ActivationStatus status;
        std::string json;
        std::string debug;
    };
    // The message key depends on the state, not on the text: error("") still writes "message":"",
    // while the other states write no such key. The debug form likewise keeps the quotes around an
    // empty message.
    const Case cases[] = {
        {ActivationStatus::pending(), R"({"status":"pending"})", "Pending"},
        {ActivationStatus::slow_down(), R"({"status":"slow_down"})", "SlowDown"},
        {ActivationStatus::approved(), R"({"status":"approved"})", "Approved"},
        {ActivationStatus::denied(), R"({"status":"denied"})", "Denied"},
        {ActivationStatus::expired(), R"({"status":"expired"})", "Expired"},
        {ActivationStatus::error("Cloud nicht erreichbar"), R"({"status":"error","message":"Cloud nicht erreichbar"})",
         R"(Error("Cloud nicht erreichbar"))"},
        {ActivationStatus::error(""), R"({"status":"error","message":""})", R"(Error(""))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write_activation_status(c.status), c.json);
        EXPECT_EQ(c.status.debug_string(), c.debug);
    }
}

TEST(CommandResults, AppInfoNamesTheRunningPlatform) {
    AppInfo info;
    info.version = "1.0.0";
    info.commit = "0123456789ab";
    info.built_at = "2026-01-02T03:04:05Z";
    info.os_version = "6.1.0";
    info.data_dir = "/home/u/.local/share/velmor";
    info.help_url = "https://h";
    info.support_mailto = "mailto:s@x";
    info.copyright = "(c)";
    info.short_description = "Verbindet Geräte";
    info.website = "https://w";
    // The test never sets arch, so the record has to fill it by itself.
    EXPECT_FALSE(info.arch.empty());
    // The expected os is "Linux" although the test doesn't set it, so this text holds for a Linux
    // build. The last raw string uses the delimiter x because "(c)" contains a closing parenthesis
    // followed by a quote, which would end a plain one early.
    EXPECT_EQ(write_app_info(info),
              R"({"version":"1.0.0","commit":"0123456789ab","built_at":"2026-01-02T03:04:05Z","os":"Linux",)"
              R"("os_version":"6.1.0","arch":")" +
                  info.arch +
                  R"(","data_dir":"/home/u/.local/share/velmor","help_url":"https://h","support_mailto":"mailto:s@x",)"
                  R"x("copyright":"(c)","short_description":"Verbindet Geräte","website":"https://w"})x");
    // The text above is built from info.arch itself and would match any value, so the architecture
    // is compared with the platform's own answer here.
    EXPECT_EQ(info.arch, proxy_core::platform::build_architecture());
}
