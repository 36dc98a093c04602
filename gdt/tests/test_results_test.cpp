#include "gdt/test_results.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using gdt::parser::GdtField;
using gdt::parser::test_results;
using gdt::parser::TestResult;

constexpr std::nullopt_t none = std::nullopt;

TEST(TestResults, GroupsFieldsIntoEntriesInFileOrder) {
    const std::vector<GdtField> fields = {
        {8000, "6310"}, {3000, "4711"},  {8410, "GLU"},   {8411, "Glucose"}, {8420, "95"},
        {8421, "mg/dl"}, {8460, "70-110"}, {8410, "HB"}, {8420, "14,1"},
    };
    EXPECT_EQ(test_results(fields), (std::vector<TestResult>{
                                        {"GLU", "Glucose", "95", "mg/dl", "70-110"},
                                        {"HB", none, "14,1", none, none},
                                    }));
}

TEST(TestResults, EdgeCases) {
    struct Case {
        const char* name;
        std::vector<GdtField> fields;
        std::vector<TestResult> expected;
    };
    const std::vector<Case> cases = {
        {"no fields", {}, {}},
        {"no 8410", {{8000, "6310"}, {8420, "5"}, {8411, "Glucose"}}, {}},
        {"values before the first 8410 are ignored",
         {{8420, "5"}, {8421, "mmol/l"}, {8410, "K"}, {8420, "4,2"}},
         {{"K", none, "4,2", none, none}}},
        {"an entry without a value", {{8410, "NA"}}, {{"NA", none, none, none, none}}},
        {"the last repeat counts",
         {{8410, "GLU"}, {8411, "Zucker"}, {8420, "1"}, {8411, "Glucose"}, {8420, "2"}},
         {{"GLU", "Glucose", "2", none, none}}},
        {"other fields inside an entry change nothing",
         {{8410, "GLU"}, {3101, "Muster"}, {8420, "95"}, {6305, "bild.jpg"}, {8421, "mg/dl"}},
         {{"GLU", none, "95", "mg/dl", none}}},
        {"a repeated identifier opens a new entry",
         {{8410, "GLU"}, {8410, "GLU"}, {8420, "90"}},
         {{"GLU", none, none, none, none}, {"GLU", none, "90", none, none}}},
        {"empty values are values", {{8410, ""}, {8411, ""}, {8420, ""}}, {{"", "", "", none, none}}},
    };
    for (const auto& c : cases) EXPECT_EQ(test_results(c.fields), c.expected) << c.name;
}

}  // namespace
