/*
 * Checks that job statuses and their wire strings map onto each other exactly, both directly and
 * through JSON. The loops walk the shared list of statuses, so an entry added there is covered by
 * them at once.
 */
#include "proxy_core/records/job_status.hpp"

#include <gtest/gtest.h>

using proxy_core::records::JobStatus;
using proxy_core::records::job_status_from_wire;
using proxy_core::records::kAllJobStatuses;

TEST(JobStatus, EveryStatusRoundTripsThroughItsWireString) {
    for (JobStatus s : kAllJobStatuses) EXPECT_EQ(job_status_from_wire(to_wire(s)), s);
}

TEST(JobStatus, WireStringsAreExact) {
    // Neither case nor surrounding space is forgiven.
    EXPECT_FALSE(job_status_from_wire("Received"));
    EXPECT_FALSE(job_status_from_wire(" received"));
    EXPECT_FALSE(job_status_from_wire(""));
}

// The count covers the whole list, so a further final status has to change the 4 here; one status
// from each side guards against a swap.
TEST(JobStatus, OnlyTheLastFourAreFinal) {
    int finals = 0;
    for (JobStatus s : kAllJobStatuses) finals += is_final(s) ? 1 : 0;
    EXPECT_EQ(finals, 4);
    EXPECT_FALSE(is_final(JobStatus::ResultProcessed));
    EXPECT_TRUE(is_final(JobStatus::Cancelled));
}

TEST(JobStatus, JsonFormIsTheWireString) {
    namespace json = proxy_core::json;
    for (JobStatus s : kAllJobStatuses) {
        EXPECT_EQ(json::to_text(s), "\"" + std::string(to_wire(s)) + "\"");
        EXPECT_EQ(json::parse<JobStatus>(json::to_text(s)).value(), s);
    }
    struct Case {
        const char* text;
        json::ErrorKind kind;
    };
    // A string that is no status is an invalid value; anything that is no string, null included,
    // is a type error.
    const Case refused[] = {
        {R"("Received")", json::ErrorKind::InvalidValue},
        {R"("UPLOADED")", json::ErrorKind::InvalidValue},
        {R"(" received")", json::ErrorKind::InvalidValue},
        {R"("")", json::ErrorKind::InvalidValue},
        {"0", json::ErrorKind::Type},
        {"true", json::ErrorKind::Type},
        {"[\"received\"]", json::ErrorKind::Type},
        {"null", json::ErrorKind::Type},
    };
    for (const Case& c : refused) {
        auto r = json::parse<JobStatus>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
    }
    // the error lists the eight expected strings
    const std::string text = json::parse<JobStatus>(R"("Received")").error().text();
    // Walks the list again, so the message has to name each status.
    for (JobStatus s : kAllJobStatuses) EXPECT_NE(text.find(to_wire(s)), std::string::npos) << text;
}
