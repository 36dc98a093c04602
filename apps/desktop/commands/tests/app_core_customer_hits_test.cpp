// The conversion the command search_customers returns: a hit per customer the search found.
#include <gtest/gtest.h>

#include <string>

#include "proxy_core/records/customer.hpp"
#include "velmor_daveziz_lib/app_core/customer_hits.hpp"

using namespace proxy_core::records;

namespace {
// The same text serves as input record and as exact expected output, so its keys must stand in the
// order the writer emits them. The birthdate is no calendar day (30 February), which shows that
// dates pass through as plain text.
const char* kFull =
    R"({"id":"c-1","customer_number":"K-17","last_name":"Muster","first_name":"Max","company_name":"Muster GmbH",)"
    R"("birthdate":"1980-02-30","record_url":"https://cloud/c/1"})";
}

// The second customer has only the two keys "id" and "record_url"; the other five must come out as
// null rather than be dropped. Comparing the whole string also pins the key order and the order of
// the hits.
TEST(CustomerHits, KeepEveryFieldAndTheOrder) {
    auto search =
        parse_customer_search_envelope(std::string(R"({"data":[)") + kFull + R"(,{"id":"c-2","record_url":"u2"}]})");
    ASSERT_TRUE(search);
    auto hits = velmor_daveziz_lib::app_core::collect_customer_hits(search->data);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (CustomerHit{"c-1", "K-17", "Muster", "Max", "Muster GmbH", "1980-02-30", "https://cloud/c/1"}));
    EXPECT_EQ(write_customer_hits(hits),
              std::string("[") + kFull +
                  R"(,{"id":"c-2","customer_number":null,"last_name":null,"first_name":null,"company_name":null,)"
                  R"("birthdate":null,"record_url":"u2"}])");
    EXPECT_EQ(write_customer_hits({}), "[]");
    EXPECT_TRUE(velmor_daveziz_lib::app_core::collect_customer_hits({}).empty());
}
