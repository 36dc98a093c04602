/*
 * Checks how the cloud's JSON answers for identity, hello and job lists become typed records, and
 * how an identity answer is merged into a stored tenant record. Small string builders assemble
 * request bodies from shared constants, so a test spells out just the part it varies. Accepted
 * bodies are compared with expected values; rejected ones go through a table of body, error kind
 * and field name, checked by one shared helper. The merge test feeds real parser results into the
 * merge functions, so it depends on both steps.
 */
#include "proxy_core/records/cloud.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

namespace json = proxy_core::json;
using namespace proxy_core::records;
using proxy_core::util::Uuid;

namespace {

// A complete JSON object, because it is spliced unquoted into the payload below. It must stay
// defined before kExamPayload, whose initialiser reads it.
const std::string kPatient =
    R"({"nummer":"4711","name":"Muster","vorname":"Max","geburtsdatum":"01021970","geschlecht":"M"})";
const std::string kExamPayload =
    R"({"type":"exam_order","device_id":"dev-1","untersuchungsart":"EKG","patient":)" + kPatient + "}";
// Lower case with hyphens, because tests compare it directly with the text that to_string()
// returns.
const std::string kJobId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Both arguments are pasted in as raw JSON. `extra` follows the payload, so it must begin with a
// comma, as in `,"status":3`. `id` carries its own quotes, which lets a test pass a bare 42 or
// null to provoke a type error.
std::string job(const std::string& extra = "", const std::string& id = "\"" + kJobId + "\"") {
    return R"({"job_id":)" + id + R"(,"payload":)" + kExamPayload + extra + "}";
}
// Takes the array's contents without brackets; several jobs must already be joined with commas.
std::string jobs_body(const std::string& jobs) { return R"({"data":{"jobs":[)" + jobs + "]}}"; }

// `field` stays empty for the other error kinds, and the helper checks that too: a type error is
// expected to name no field.
struct Rejected {
    std::string body;
    json::ErrorKind kind;
    std::string field;  // for missing and duplicate fields
};

// ASSERT_FALSE returns from this helper alone, so after a wrongly accepted body the caller's loop
// still goes on to the next case. The return is needed because a successful result has no error to
// inspect. A position is required for all kinds, including a missing field and an empty body.
template <class Parse>
void expect_rejected(Parse parse, const Rejected& c) {
    auto got = parse(c.body);
    ASSERT_FALSE(got) << "accepted: " << c.body;
    EXPECT_EQ(got.error().kind, c.kind) << c.body << " -> " << got.error().text();
    EXPECT_EQ(got.error().field, c.field) << c.body;
    EXPECT_TRUE(got.error().has_position()) << c.body;
}

}  // namespace

TEST(MeEnvelope, ReadsIdentityFlattenedBesideItsOwnKey) {
    struct Case {
        std::string body;
        MeResponse expected;
    };
    // The whole struct is compared, so a value that should be absent must be std::nullopt.
    // `"company":{}` gives a present but empty CompanyRef, while `"company":null` gives no company
    // at all. The two int64 limits must be read exactly.
    const Case cases[] = {
        {R"({"data":{}})", MeResponse{}},
        {R"({"data":{"company":{"uuid":"c-1","name":"Praxis Süd"},"device":{"id":12,"name":"Empfang"},)"
         R"("connected_since":1700000000,"last_seen_at":1700000500}})",
         MeResponse{BindingIdentity{CompanyRef{"c-1", "Praxis Süd"}, DeviceRef{12, "Empfang"}, 1700000000},
                    1700000500}},
        // keys in any order, undeclared keys skipped whatever their value, at every level
        {" \t\r\n{\"extra\":[1,{\"a\":null}],\"data\":{\"last_seen_at\":-5,\"x\":{\"company\":1},"
         "\"company\":{\"name\":\"N\",\"logo\":{}},\"connected_since\":null}} \r\n\t",
         MeResponse{BindingIdentity{CompanyRef{std::nullopt, "N"}, std::nullopt, std::nullopt}, -5}},
        {R"({"data":{"company":{},"device":{"id":7}}})",
         MeResponse{BindingIdentity{CompanyRef{}, DeviceRef{7, std::nullopt}, std::nullopt}, std::nullopt}},
        {R"({"data":{"company":null,"device":null,"connected_since":-9223372036854775808,"last_seen_at":null}})",
         MeResponse{BindingIdentity{std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::min()},
                    std::nullopt}},
        {R"({"data":{"device":{"id":9223372036854775807,"name":null}}})",
         MeResponse{BindingIdentity{std::nullopt, DeviceRef{std::numeric_limits<std::int64_t>::max(), std::nullopt},
                                    std::nullopt},
                    std::nullopt}},
    };
    for (const Case& c : cases) {
        auto got = parse_me_envelope(c.body);
        // Stops the test at the first unreadable body, since the next line dereferences the
        // result.
        ASSERT_TRUE(got) << c.body << " -> " << got.error().text();
        EXPECT_EQ(got->data, c.expected) << c.body;
    }
}

TEST(HelloEnvelope, ReadsIdentityAndAcknowledgement) {
    auto empty = parse_hello_envelope(R"({"data":{}})");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->data, HelloResponse{});

    auto full = parse_hello_envelope(R"({"data":{"ok":true,"company":{"uuid":"c-9"},"connected_since":5}})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->data.ok, true);
    EXPECT_EQ(company_uuid_of(full->data.identity), "c-9");
    EXPECT_EQ(full->data.identity.connected_since, 5);
}

TEST(HelloEnvelope, IdentityWithoutCompanyUuidNamesNoCompany) {
    // Four ways to end up without a uuid: company without keys, uuid null, company null, and
    // company absent. All must give std::nullopt, not an empty string.
    for (const char* body : {R"({"data":{"company":{}}})", R"({"data":{"company":{"name":"X","uuid":null}}})",
                             R"({"data":{"company":null,"device":{"id":1}}})", R"({"data":{"ok":false}})"}) {
        auto got = parse_hello_envelope(body);
        ASSERT_TRUE(got) << body << " -> " << got.error().text();
        EXPECT_EQ(company_uuid_of(got->data.identity), std::nullopt) << body;
    }
    // An empty uuid text is still a uuid the cloud sent; its form is not tested.
    auto blank = parse_hello_envelope(R"({"data":{"company":{"uuid":""}}})");
    ASSERT_TRUE(blank);
    EXPECT_EQ(company_uuid_of(blank->data.identity), "");
}

TEST(IdentityEnvelopes, RejectMalformedAnswers) {
    // A null `data` is a type error, not a missing field. Repeated keys are rejected even when
    // both values agree, as with connected_since 1 and 1. Key names are case-sensitive: `Company`
    // is skipped as unknown, so the error comes from the string under `company` and not from a
    // duplicate. Integers must be written as such: 1e3 is refused although it equals 1000.
    // 9223372036854775808 is one above the int64 maximum, and -9223372036854775809 one below the
    // minimum.
    const Rejected me_cases[] = {
        {R"({})", json::ErrorKind::MissingField, "data"},
        {R"({"data":null})", json::ErrorKind::Type, ""},
        {R"({"data":[]})", json::ErrorKind::Type, ""},
        {R"({"data":{},"data":{}})", json::ErrorKind::DuplicateField, "data"},
        {R"({"data":{"company":{},"company":{}}})", json::ErrorKind::DuplicateField, "company"},
        {R"({"data":{"connected_since":1,"connected_since":1}})", json::ErrorKind::DuplicateField, "connected_since"},
        {R"({"data":{"last_seen_at":1,"last_seen_at":2}})", json::ErrorKind::DuplicateField, "last_seen_at"},
        {R"({"data":{"company":{"uuid":"a","uuid":"b"}}})", json::ErrorKind::DuplicateField, "uuid"},
        {R"({"data":{"Company":{}, "company":"x"}})", json::ErrorKind::Type, ""},
        {R"({"data":{"company":{"uuid":5}}})", json::ErrorKind::Type, ""},
        {R"({"data":{"device":{"id":"7"}}})", json::ErrorKind::Type, ""},
        {R"({"data":{"device":{"id":7.5}}})", json::ErrorKind::InvalidValue, ""},
        {R"({"data":{"connected_since":1e3}})", json::ErrorKind::InvalidValue, ""},
        {R"({"data":{"connected_since":9223372036854775808}})", json::ErrorKind::InvalidValue, ""},
        {R"({"data":{"last_seen_at":-9223372036854775809}})", json::ErrorKind::InvalidValue, ""},
        {R"({"data":{}} x)", json::ErrorKind::Syntax, ""},
        {R"({"data":{}}{})", json::ErrorKind::Syntax, ""},
        {R"({"data":{})", json::ErrorKind::Syntax, ""},
        {"", json::ErrorKind::Syntax, ""},
    };
    for (const Rejected& c : me_cases) expect_rejected(parse_me_envelope, c);

    // `ok` takes a JSON boolean and nothing else; neither 1 nor "true" is converted.
    const Rejected hello_cases[] = {
        {R"({"data":{"ok":true,"ok":true}})", json::ErrorKind::DuplicateField, "ok"},
        {R"({"data":{"ok":"true"}})", json::ErrorKind::Type, ""},
        {R"({"data":{"ok":1}})", json::ErrorKind::Type, ""},
        {R"({"data":{"device":{},"device":{}}})", json::ErrorKind::DuplicateField, "device"},
        // `last_seen_at` is not a key of the hello answer: skipped, so a malformed one is not an error,
        // but a malformed identity key is
        {R"({"data":{"last_seen_at":"x","connected_since":"x"}})", json::ErrorKind::Type, ""},
    };
    for (const Rejected& c : hello_cases) expect_rejected(parse_hello_envelope, c);
    // The same bad `last_seen_at` on its own parses, which shows that the error in the last case
    // above comes from `connected_since`.
    EXPECT_TRUE(parse_hello_envelope(R"({"data":{"last_seen_at":"x"}})"));
}

TEST(JobListEnvelope, ReadsJobsInOrderWithConvertedPayloads) {
    // The second job puts `payload` before `job_id` and sets its optional keys to null, so reading
    // must not depend on key order.
    const std::string body = jobs_body(
        job(R"(,"status":"sent_to_device","created_at":1700000000,"extra":{"a":[1]})") + "," +
        R"({"payload":{"type":"lab_x"},"status":null,"job_id":"00000000-0000-4000-8000-000000000001","created_at":null})");
    auto got = parse_job_list_envelope(body);
    ASSERT_TRUE(got) << got.error();
    const auto& jobs = got->data.jobs;
    // Must be fatal, because the indexing below would otherwise run past the end of the list.
    ASSERT_EQ(jobs.size(), 2u);

    EXPECT_EQ(jobs[0].job_id.to_string(), kJobId);
    EXPECT_EQ(jobs[0].status, JobStatus::SentToDevice);
    EXPECT_EQ(jobs[0].created_at, 1700000000);
    const auto* exam = std::get_if<ExamOrder>(&jobs[0].payload);
    ASSERT_NE(exam, nullptr);
    EXPECT_EQ(exam->device_id, "dev-1");
    EXPECT_EQ(exam->patient.name, "Muster");

    // An unknown payload type is a refused job, not an unreadable list.
    EXPECT_EQ(jobs[1].status, std::nullopt);
    EXPECT_EQ(jobs[1].created_at, std::nullopt);
    // Comparing the whole variant checks both the chosen alternative and the exact message, so
    // rewording that message breaks this test.
    EXPECT_EQ(jobs[1].payload, JobPayload{Invalid{"Unbekannter Payload-Typ: lab_x"}});
}

TEST(JobListEnvelope, EmptyArrayIsEmptyList) {
    // An empty array is a valid answer; leaving out `jobs` is a missing-field error, as the
    // rejection table below shows.
    auto got = parse_job_list_envelope(R"({"data":{"jobs":[]}})");
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->data.jobs.empty());
}

TEST(JobListEnvelope, JobIdAcceptsEveryUuidFormAsTheSameValue) {
    // Dereferenced without a check, so kJobId must itself be a valid uuid.
    const Uuid expected = *Uuid::parse(kJobId);
    // Covers lower case, upper case, no hyphens, braces, and a urn prefix with mixed case. The
    // literals include their JSON quotes because job() inserts them as they are.
    for (const char* id : {"\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\"", "\"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B\"",
                           "\"6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b\"", "\"{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}\"",
                           "\"urn:uuid:6f1c2a3b-4d5e-4f60-8A7B-9c0d1e2f3a4b\""}) {
        auto got = parse_job_list_envelope(jobs_body(job("", id)));
        ASSERT_TRUE(got) << id << " -> " << got.error().text();
        EXPECT_EQ(got->data.jobs.at(0).job_id, expected) << id;
        // Printing always gives the lower-case hyphenated form, whichever form was received.
        EXPECT_EQ(got->data.jobs.at(0).job_id.to_string(), kJobId) << id;
    }
}

TEST(JobListEnvelope, StatusTakesEveryWireString) {
    // Driven by kAllJobStatuses, so a new status is covered once it is listed there.
    for (JobStatus status : kAllJobStatuses) {
        const std::string body = jobs_body(job(R"(,"status":")" + std::string(to_wire(status)) + "\""));
        auto got = parse_job_list_envelope(body);
        ASSERT_TRUE(got) << body << " -> " << got.error().text();
        EXPECT_EQ(got->data.jobs.at(0).status, status);
    }
}

TEST(JobListEnvelope, OneFaultyJobMakesTheWholeListUnreadable) {
    const std::string good = job();
    // The faulty job comes first in some cases and after a good one in others, and either way no
    // partial list is returned. An unknown status string is an error, whereas a null status is
    // accepted as absent. With `{"payload":{}}` the error names `job_id`, although the payload has
    // no type either. Among the bad ids, one has 11 digits in its last group instead of 12, one
    // has a leading space, and one lacks its closing brace.
    const Rejected cases[] = {
        {R"({"data":{}})", json::ErrorKind::MissingField, "jobs"},
        {R"({"data":{"jobs":null}})", json::ErrorKind::Type, ""},
        {R"({"data":{"jobs":{}}})", json::ErrorKind::Type, ""},
        {R"({"data":{"jobs":[],"jobs":[]}})", json::ErrorKind::DuplicateField, "jobs"},
        {jobs_body(good + "," + R"({"payload":{}})"), json::ErrorKind::MissingField, "job_id"},
        {jobs_body(R"({"job_id":")" + kJobId + R"("})"), json::ErrorKind::MissingField, "payload"},
        {jobs_body(R"({"job_id":")" + kJobId + R"(","payload":null})"), json::ErrorKind::Type, ""},
        {jobs_body(job(R"(,"status":"done")") + "," + good), json::ErrorKind::InvalidValue, ""},
        {jobs_body(good + "," + job(R"(,"status":"Received")")), json::ErrorKind::InvalidValue, ""},
        {jobs_body(job(R"(,"status":3)")), json::ErrorKind::Type, ""},
        {jobs_body(job(R"(,"created_at":1.5)")), json::ErrorKind::InvalidValue, ""},
        {jobs_body(job(R"(,"created_at":9223372036854775808)")), json::ErrorKind::InvalidValue, ""},
        {jobs_body(job(R"(,"created_at":"1700000000")")), json::ErrorKind::Type, ""},
        {jobs_body(job(R"(,"created_at":1,"created_at":2)")), json::ErrorKind::DuplicateField, "created_at"},
        {jobs_body(job("", "42")), json::ErrorKind::Type, ""},
        {jobs_body(job("", "null")), json::ErrorKind::Type, ""},
        {jobs_body(job("", "\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4\"")), json::ErrorKind::InvalidValue, ""},
        {jobs_body(job("", "\" 6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\"")), json::ErrorKind::InvalidValue, ""},
        {jobs_body(job("", "\"{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\"")), json::ErrorKind::InvalidValue, ""},
        // a present payload value must still be well-formed
        {jobs_body(R"({"job_id":")" + kJobId + R"(","payload":{"type":1}})"), json::ErrorKind::Type, ""},
        {jobs_body(good) + ",", json::ErrorKind::Syntax, ""},
    };
    for (const Rejected& c : cases) expect_rejected(parse_job_list_envelope, c);
}

TEST(IdentityMerge, PresentValuesReplaceAbsentOnesKeepTheStored) {
    // The fields start with distinct, non-empty values so that a wrongly overwritten or cleared
    // one shows up in the comparison. tenant_id and lab_request_device_id have no counterpart in
    // the answers and must survive both merges.
    TenantRecord stored;
    stored.tenant_id = "t-1";
    stored.company_uuid = "c-old";
    stored.company_name = "Alt";
    stored.device_id = 3;
    stored.device_name = "Empfang";
    stored.connected_since = 100;
    stored.last_seen_at = 200;
    stored.info_fetched_at = 300;
    stored.lab_request_device_id = "dev-1";

    // company without keys, device with only id 7, connected_since null, no last_seen_at
    auto me = parse_me_envelope(R"({"data":{"company":{},"device":{"id":7},"connected_since":null}})");
    ASSERT_TRUE(me) << me.error();
    TenantRecord merged = stored;
    merge_me_response(merged, me->data, 1700000000);
    // Merging works per field, not per object: the device brings id 7 but no name, so 3 becomes 7
    // and "Empfang" stays. The empty company and the null connected_since change nothing.
    // last_seen_at is the exception: the answer has none, so the stored 200 is cleared.
    TenantRecord expected = stored;
    expected.device_id = 7;
    expected.last_seen_at = std::nullopt;  // copied as received
    expected.info_fetched_at = 1700000000;
    EXPECT_EQ(merged, expected);

    auto hello = parse_hello_envelope(
        R"({"data":{"company":{"uuid":"c-new","name":"Neu"},"device":{"name":"Labor"},"connected_since":150,"ok":true}})");
    ASSERT_TRUE(hello) << hello.error();
    // Starts again from the stored record, so device_id is back to 3 and last_seen_at to 200 and
    // the first merge cannot influence the second.
    merged = stored;
    // Receives the identity part alone, so `ok` plays no role; the last argument, 5, becomes
    // info_fetched_at.
    merge_identity(merged, hello->data.identity, 5);
    expected = stored;
    expected.company_uuid = "c-new";
    expected.company_name = "Neu";
    expected.device_name = "Labor";
    expected.connected_since = 150;
    expected.info_fetched_at = 5;
    EXPECT_EQ(merged, expected);  // last_seen_at untouched by a hello
}
