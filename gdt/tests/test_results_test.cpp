/*
 * Checks how the flat field list of a record is grouped into test results: 8410 opens an entry,
 * and 8411, 8420, 8421 and 8460 fill its name, value, unit and normal range. record_of builds a
 * record from id and text pairs, and grouped runs test_results over it and reads each entry's
 * fields back through the same record, giving Texts that compare and print easily. The last test
 * drives group_test_results directly to see the order of its two callbacks.
 */
#include "gdt/test_results.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using gdt::parser::GdtRecord;
using gdt::parser::test_results;
using gdt::parser::TestResult;

// Marks a field the entry does not have, as opposed to "", a field present with empty content.
constexpr std::nullopt_t none = std::nullopt;

// An entry with its texts read through the record it came from.
struct Texts {
    std::string test_ident;
    std::optional<std::string> name, value, unit, normal_range;
    // Compares member by member, so a missing field and an empty one are unequal.
    friend bool operator==(const Texts&, const Texts&) = default;
    // Lets a failed comparison show the texts: a missing field prints as -, an empty one as "".
    friend std::ostream& operator<<(std::ostream& os, const Texts& t) {
        const auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); };
        return os << "{\"" << t.test_ident << "\" " << opt(t.name) << " " << opt(t.value) << " " << opt(t.unit) << " "
                  << opt(t.normal_range) << "}";
    }
};

// Fields keep the order of the list, repeats included, and the record type passed to the
// constructor adds no field of its own. A test can therefore use list positions as indexes into
// fields().
GdtRecord record_of(std::initializer_list<std::pair<std::uint16_t, std::string_view>> fields) {
    GdtRecord record(6310);
    for (const auto& [id, value] : fields) record.add(id, value);
    return record;
}

std::vector<Texts> grouped(const GdtRecord& record) {
    // An entry holds fields, not texts, so the record is needed to read them. A missing field
    // stays missing instead of turning into an empty string.
    const auto text = [&](const std::optional<gdt::parser::GdtField>& f) -> std::optional<std::string> {
        if (!f) return std::nullopt;
        return std::string(record.value(*f));
    };
    std::vector<Texts> out;
    for (const TestResult& r : test_results(record.fields())) {
        out.push_back(
            {std::string(record.value(r.test_ident)), text(r.name), text(r.value), text(r.unit), text(r.normal_range)});
    }
    return out;
}

TEST(TestResults, GroupsFieldsIntoEntriesInFileOrder) {
    const GdtRecord record = record_of({
        {8000, "6310"},
        {3000, "4711"},
        {8410, "GLU"},
        {8411, "Glucose"},
        {8420, "95"},
        {8421, "mg/dl"},
        {8460, "70-110"},
        {8410, "HB"},
        {8420, "14,1"},
    });
    EXPECT_EQ(grouped(record), (std::vector<Texts>{
                                   {"GLU", "Glucose", "95", "mg/dl", "70-110"},
                                   {"HB", none, "14,1", none, none},
                               }));
    // An entry names the record's own fields: the identifier opens it, the others fill it.
    const auto results = test_results(record.fields());
    // The indexes below need both entries to exist.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].test_ident, record.fields()[2]);
    EXPECT_EQ(results[0].normal_range, record.fields()[6]);
    EXPECT_EQ(results[1].value, record.fields()[8]);
}

TEST(TestResults, EdgeCases) {
    struct Case {
        const char* name;
        GdtRecord record;
        std::vector<Texts> expected;
    };
    // In the repeat case the second 8411 and 8420 overwrite the first, giving "Glucose" and "2". A
    // repeated 8410 overwrites nothing: the first GLU entry ends with no value, and the 90 goes to
    // the second.
    const std::vector<Case> cases = {
        {"no fields", record_of({}), {}},
        {"no 8410", record_of({{8000, "6310"}, {8420, "5"}, {8411, "Glucose"}}), {}},
        {"values before the first 8410 are ignored",
         record_of({{8420, "5"}, {8421, "mmol/l"}, {8410, "K"}, {8420, "4,2"}}),
         {{"K", none, "4,2", none, none}}},
        {"an entry without a value", record_of({{8410, "NA"}}), {{"NA", none, none, none, none}}},
        {"the last repeat counts",
         record_of({{8410, "GLU"}, {8411, "Zucker"}, {8420, "1"}, {8411, "Glucose"}, {8420, "2"}}),
         {{"GLU", "Glucose", "2", none, none}}},
        {"other fields inside an entry change nothing",
         record_of({{8410, "GLU"}, {3101, "Muster"}, {8420, "95"}, {6305, "bild.jpg"}, {8421, "mg/dl"}}),
         {{"GLU", none, "95", "mg/dl", none}}},
        {"a repeated identifier opens a new entry",
         record_of({{8410, "GLU"}, {8410, "GLU"}, {8420, "90"}}),
         {{"GLU", none, none, none, none}, {"GLU", none, "90", none, none}}},
        {"empty values are values", record_of({{8410, ""}, {8411, ""}, {8420, ""}}), {{"", "", "", none, none}}},
    };
    for (const auto& c : cases) EXPECT_EQ(grouped(c.record), c.expected) << c.name;
}

TEST(TestResults, OnePassHandsOverTheFieldsNoEntryTakes) {
    const GdtRecord record = record_of({
        {8000, "6310"},
        {8420, "5"},
        {8410, "GLU"},
        {3101, "Muster"},
        {8420, "95"},
        {8410, "K"},
        {6305, "a.jpg"},
    });
    const auto fields = record.fields();
    std::vector<std::string> order;  // entries and other fields as the pass meets them
    // Fields outside the entries are handed over at once, entries only when complete. So 3101,
    // which stands inside the GLU entry, arrives before "entry GLU"; the second 8410 then releases
    // GLU, 6305 follows, and the end of the list releases K.
    gdt::parser::group_test_results(
        fields, [&](const TestResult& r) { order.push_back("entry " + std::string(record.value(r.test_ident))); },
        [&](const gdt::parser::GdtField& f) { order.push_back(std::to_string(f.id)); });
    // An entry is handed over once the next 8410 or the end shows it complete.
    EXPECT_EQ(order, (std::vector<std::string>{"8000", "8420", "3101", "entry GLU", "6305", "entry K"}));
    // The count and the collected list must agree with the two entries the pass handed over.
    EXPECT_EQ(gdt::parser::test_result_count(fields), 2u);
    EXPECT_EQ(test_results(fields).size(), 2u);
}

}  // namespace
