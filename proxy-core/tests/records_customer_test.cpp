/*
 * Checks how customers are read from JSON: as a list in a search answer, as at most one in a
 * lookup answer, and as a hit taken from a command's arguments. Refused search answers and
 * arguments are compared by error kind, the arguments also by the field named. The last test
 * follows the name fields into a single label, for loose values as well as for both record types.
 */
#include "proxy_core/records/customer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proxy_core/records/customer_label.hpp"

namespace json = proxy_core::json;
using namespace proxy_core::records;

namespace {
// No calendar has a 30 February, so this birthdate survives only as plain text. The constant is
// one complete object, ready to be spliced into larger texts.
const char* kFull =
    R"({"id":"c-1","customer_number":"K-17","last_name":"Muster","first_name":"Max","company_name":"Muster GmbH",)"
    R"("birthdate":"1980-02-30","record_url":"https://cloud/c/1"})";
}

TEST(CustomerSearch, ReadsTheListInOrderAndAllOrNothing) {
    auto r = parse_customer_search_envelope(std::string(R"({"meta":{"total":2},"data":[)") + kFull +
                                            R"(,{"record_url":"https://cloud/c/2","id":"c-2","score":0.9}]})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->data.size(), 2u);
    EXPECT_EQ(r->data[0].birthdate, "1980-02-30");  // passed through, never parsed
    // The five optional fields between id and record_url stay empty when absent, and the unknown
    // score is dropped.
    EXPECT_EQ(r->data[1], (CustomerRecord{"c-2", {}, {}, {}, {}, {}, "https://cloud/c/2"}));
    EXPECT_TRUE(parse_customer_search_envelope(R"({"data":[]})").value().data.empty());

    struct Case {
        std::string text;
        json::ErrorKind kind;
    };
    // One bad entry refuses the whole list: where kFull is followed by a customer without
    // record_url, the good first one is not returned either. An id of null is a Type error,
    // whereas an absent key is a MissingField.
    const Case refused[] = {
        {R"({"data":null})", json::ErrorKind::Type},
        {R"({})", json::ErrorKind::MissingField},
        {R"({"data":[],"data":[]})", json::ErrorKind::DuplicateField},
        {R"({"data":[{"id":1,"record_url":"u"}]})", json::ErrorKind::Type},
        {R"({"data":[{"id":null,"record_url":"u"}]})", json::ErrorKind::Type},
        {std::string(R"({"data":[)") + kFull + R"(,{"id":"c-2"}]})", json::ErrorKind::MissingField},
        {R"({"data":[{"id":"c","record_url":"u","last_name":7}]})", json::ErrorKind::Type},
        {R"({"data":[]} x)", json::ErrorKind::Syntax},
        {R"({"data":{}})", json::ErrorKind::Type},
    };
    for (const Case& c : refused) {
        auto e = parse_customer_search_envelope(c.text);
        ASSERT_FALSE(e) << c.text;
        EXPECT_EQ(e.error().kind, c.kind) << c.text << ": " << e.error();
    }
}

TEST(CustomerLookup, NoCustomerWhateverTheOtherKeysSay) {
    struct Case {
        const char* text;
        bool has_customer;
    };
    // Finding nobody is a successful answer, whether customer is absent or null, and matched_by
    // does not change that.
    const Case cases[] = {
        {R"({"data":{}})", false},
        {R"({"data":{"customer":null,"matched_by":"kvnr","reason":"ambiguous"}})", false},
        {R"({"data":{"customer":{"id":"c","record_url":"u"},"matched_by":null}})", true},
    };
    for (const Case& c : cases) {
        auto r = parse_customer_lookup_envelope(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->data.customer.has_value(), c.has_customer) << c.text;
    }
    // The data key itself may not be null. Keys without influence on the outcome are still checked
    // for their type, so a reason of 5 refuses the answer.
    EXPECT_FALSE(parse_customer_lookup_envelope(R"({"data":null})"));
    EXPECT_FALSE(parse_customer_lookup_envelope(R"({"data":{"reason":5}})"));
    EXPECT_FALSE(parse_customer_lookup_envelope(R"({"data":{"customer":{"id":"c"}}})"));
}

TEST(CustomerHits, AreReadBackFromTheCommandArgument) {
    auto args = nlohmann::json::parse(std::string(R"({"resultId":"r","customer":)") + kFull + "}");
    args["customer"]["ui_selected"] = true;  // a key of the front end's own
    auto hit = customer_hit_from_value(args);
    ASSERT_TRUE(hit) << hit.error();
    EXPECT_EQ(hit->record_url, "https://cloud/c/1");
    EXPECT_EQ(hit->customer_number, "K-17");

    struct Case {
        const char* args;
        json::ErrorKind kind;
        const char* field;
    };
    // A missing key is named whether it is customer itself or one inside it. Type errors leave
    // field empty, so the numeric birthdate is refused without being named.
    const Case refused[] = {
        {R"({"resultId":"r"})", json::ErrorKind::MissingField, "customer"},
        {R"({"customer":null})", json::ErrorKind::Type, ""},
        {R"({"customer":"c-1"})", json::ErrorKind::Type, ""},
        {R"({"customer":{"id":"c-1"}})", json::ErrorKind::MissingField, "record_url"},
        {R"({"customer":{"id":"c-1","record_url":"u","birthdate":19800101}})", json::ErrorKind::Type, ""},
        {R"([])", json::ErrorKind::Type, ""},
    };
    for (const Case& c : refused) {
        auto r = customer_hit_from_value(nlohmann::json::parse(c.args));
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error().kind, c.kind) << c.args;
        EXPECT_EQ(r.error().field, c.field) << c.args;
    }
}

TEST(CustomerLabel, FollowsTheNamesThenTheCompany) {
    using O = std::optional<std::string>;
    struct Case {
        O last, first, company, label;
    };
    // Both names give last, comma, first; one name stands alone. The company counts only when both
    // names are absent, so an empty last name still hides Firma and the label is empty.
    const Case cases[] = {
        {"Muster", "Max", "Firma", "Muster, Max"},
        {O{}, "Max", "Firma", "Max"},
        {"Muster", O{}, "Firma", "Muster"},
        {O{}, O{}, "Muster GmbH", "Muster GmbH"},
        {O{}, O{}, O{}, O{}},
        {"", "Max", O{}, ", Max"},  // an empty text counts as present
        {"", O{}, "Firma", ""},
        {O{}, O{}, "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(customer_label(c.last, c.first, c.company), c.label);
    EXPECT_EQ(customer_label_of(CustomerHit{"c", {}, "Muster", "Max", {}, {}, "u"}), "Muster, Max");
    // With neither a name nor a company there is no label at all, which is not the same as the
    // empty label above.
    EXPECT_EQ(customer_label_of(CustomerRecord{"c", {}, {}, {}, {}, {}, "u"}), std::nullopt);
}
