#include "proxy_core/records/job_status.hpp"

#include <gtest/gtest.h>

using proxy_core::records::JobStatus;
using proxy_core::records::job_status_from_wire;
using proxy_core::records::kAllJobStatuses;

TEST(JobStatus, EveryStatusRoundTripsThroughItsWireString) {
    for (JobStatus s : kAllJobStatuses) EXPECT_EQ(job_status_from_wire(to_wire(s)), s);
}

TEST(JobStatus, WireStringsAreExact) {
    EXPECT_FALSE(job_status_from_wire("Received"));
    EXPECT_FALSE(job_status_from_wire(" received"));
    EXPECT_FALSE(job_status_from_wire(""));
}

TEST(JobStatus, OnlyTheLastFourAreFinal) {
    int finals = 0;
    for (JobStatus s : kAllJobStatuses) finals += is_final(s) ? 1 : 0;
    EXPECT_EQ(finals, 4);
    EXPECT_FALSE(is_final(JobStatus::ResultProcessed));
    EXPECT_TRUE(is_final(JobStatus::Cancelled));
}
