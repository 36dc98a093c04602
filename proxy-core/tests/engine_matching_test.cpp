/*
 * Checks how match_open_jobs decides which account a device's result belongs to. The decision
 * draws on the result's patient number, the open job rows, the device's share list, the accounts'
 * lab targets and the set of bound accounts. One test runs a table of such combinations against
 * the expected decision; the other hands in rows that must not match and counts the warnings
 * logged for rows without an account.
 */
#include "proxy_core/engine/matching.hpp"

#include <gtest/gtest.h>

#include "engine_test_util.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/records/job.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using engine_test::device;
using engine_test::tenant;
using util::Uuid;

namespace {

// An account that names the target as its lab device, which settles a result without a patient
// number when just one sharing account does so.
records::TenantRecord targeting(std::string id, std::string company, std::string target) {
    auto t = tenant(std::move(id), std::move(company));
    t.lab_request_device_id = std::move(target);
    return t;
}

queue::JobRow exam_row(const Uuid& id, std::string tenant_id, std::string device_id, std::string patient) {
    // The order copies device_id, so it has to be built before the id is moved into the row. The
    // patient number goes into payload_json alone, so a match depends on reading the payload.
    records::ExamOrder order{device_id, "EKG", records::Patient{std::move(patient), "Muster", "Max", "19800101", "M"}};
    queue::JobRow row;
    row.uuid = id;
    row.device_id = std::move(device_id);
    row.payload_json = records::write_job_payload(order);
    row.tenant_id = std::move(tenant_id);
    return row;
}

connectors::DeviceResult result_of(std::string device_id, std::optional<std::string> patient) {
    connectors::DeviceResult r;
    r.device_id = std::move(device_id);
    r.patient_ref = std::move(patient);
    return r;
}

}  // namespace

TEST(AccountMatching, TheRulesInTheirOrder) {
    const Uuid job_a = Uuid::new_v4(), job_b = Uuid::new_v4();
    // The lists hold company ids, not account ids: CA and CB lead to accounts A and B through
    // tenant(), and CX belongs to neither.
    const auto two = device("D", {"CA", "CB"});
    const auto a_only = device("D", {"CA"});
    const auto none = device("D", {});
    const auto other = device("D", {"CX"});
    const std::vector<records::TenantRecord> ab{tenant("A", "CA"), tenant("B", "CB")};
    const std::vector<records::TenantRecord> ab_target_b{tenant("A", "CA"), targeting("B", "CB", "D")};
    const std::vector<records::TenantRecord> ab_both_target{targeting("A", "CA", "D"), targeting("B", "CB", "D")};
    const std::vector<records::TenantRecord> only_a{tenant("A", "CA")};
    const BoundTenants bound_ab{"A", "B"};
    // A rows for other patients come first: the patient decides, not the order of the accounts.
    const std::vector<queue::JobRow> rows{exam_row(job_a, "A", "D", "7"), exam_row(job_b, "B", "D", "42")};

    // The device is a pointer so that a case can pass null for one that is no longer configured;
    // bound is separate because an account can be listed in tenants without being bound.
    struct Case {
        const char* name;
        const records::DeviceConfig* device;
        std::vector<records::TenantRecord> tenants;
        BoundTenants bound;
        std::optional<std::string> patient;
        AccountMatch::Decision expected;
    };
    // For patient 42 the A row (7) is passed over and the B row gives Matched with job_b. As text,
    // "042" equals neither 7 nor 42, so both sharing accounts stay possible and the result is
    // Ambiguous{2}. With only B bound, patient 7 finds no job, as A's row is filtered out below,
    // and B is left as Single.
    const std::vector<Case> cases{
        {"open job of the second account", &two, ab, bound_ab, "42", AccountMatch::Matched{"B", job_b}},
        {"no patient number, one lab target", &two, ab_target_b, bound_ab, std::nullopt, AccountMatch::LabTarget{"B"}},
        {"no patient number, no lab target", &two, ab, bound_ab, std::nullopt, AccountMatch::Ambiguous{2}},
        {"other patient, both name the device", &two, ab_both_target, bound_ab, "9", AccountMatch::Ambiguous{2}},
        {"leading zero is another number", &two, ab, bound_ab, "042", AccountMatch::Ambiguous{2}},
        {"one binding, empty share list", &none, only_a, BoundTenants{"A"}, std::nullopt, AccountMatch::Single{"A"}},
        {"one binding, device no longer configured", nullptr, only_a, BoundTenants{"A"}, "1",
         AccountMatch::Single{"A"}},
        {"one binding, shared with others only", &other, only_a, BoundTenants{"A"}, "42", AccountMatch::NotShared{}},
        {"only one of two bindings is bound", &two, ab, BoundTenants{"B"}, "7", AccountMatch::Single{"B"}},
        {"nobody bound", &two, ab, BoundTenants{}, "42", AccountMatch::NotShared{}},
        // The job's account no longer shares the device: the result is that job's, never the
        // account's that alone shares the device now, nor a lab target's.
        {"open job of an account the device was withdrawn from", &a_only, ab, bound_ab, "42",
         AccountMatch::SharingWithdrawn{"B", job_b}},
        {"the same, the device shared with nobody", &other, ab_target_b, bound_ab, "42",
         AccountMatch::SharingWithdrawn{"B", job_b}},
        {"an open job of the account that shares it", &a_only, ab, bound_ab, "7", AccountMatch::Matched{"A", job_a}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The routing hands in the open rows of every bound account, candidates or not.
        std::vector<queue::JobRow> given;
        for (const auto& row : rows) {
            // exam_row sets tenant_id on both rows, so the dereference needs no check.
            if (c.bound.contains(*row.tenant_id)) given.push_back(row);
        }
        EXPECT_EQ(match_open_jobs(result_of("D", c.patient), c.device, given, c.tenants, c.bound).decision, c.expected);
    }
}

TEST(AccountMatching, OnlyExamOrdersOfTheSameDeviceMatchAndUnboundRowsWarnOnce) {
    log::CaptureLogs logs;
    const auto two = device("D", {"CA", "CB"});
    const std::vector<records::TenantRecord> tenants{tenant("A", "CA"), tenant("B", "CB")};
    const BoundTenants bound{"A", "B"};

    queue::JobRow gdt_file;
    gdt_file.uuid = Uuid::new_v4();
    gdt_file.device_id = "D";
    gdt_file.tenant_id = "A";
    // Account, device and patient 42 would all fit; only the kind of payload rules this row out.
    gdt_file.payload_json = records::write_job_payload(
        records::GdtFileOrder{records::Patient{"42", "Muster", "Max", "19800101", "M"}, records::GdtFile{}});
    queue::JobRow broken = exam_row(Uuid::new_v4(), "A", "D", "42");
    broken.payload_json = "{";
    queue::JobRow elsewhere = exam_row(Uuid::new_v4(), "A", "E", "42");
    queue::JobRow unbound1 = exam_row(Uuid::new_v4(), "", "D", "42");
    // exam_row stores even an empty string as a value, so the field must be reset to get a row
    // with no tenant at all.
    unbound1.tenant_id.reset();
    // A second unbound row tells one warning per call from one per row.
    queue::JobRow unbound2 = unbound1;
    unbound2.uuid = Uuid::new_v4();

    const auto match =
        match_open_jobs(result_of("D", "42"), &two, {gdt_file, broken, elsewhere, unbound1, unbound2}, tenants, bound);
    // A match on one of the five rows would give Matched; instead both sharing accounts remain and
    // neither names a lab target.
    EXPECT_EQ(match.decision, (AccountMatch::Decision{AccountMatch::Ambiguous{2}}));
    std::size_t warnings = 0;
    for (const auto& e : logs.events()) {
        if (e.message == "Auftragszeile ohne Bindung bei der Zuordnung übersprungen") {
            ++warnings;
            ASSERT_NE(e.field("code"), nullptr);
            EXPECT_EQ(e.field("code")->text(), "job_row_without_binding");
        }
    }
    EXPECT_EQ(warnings, 1u);
}
