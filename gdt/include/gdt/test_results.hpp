// The test results of a result record (record type 6310), grouped into one entry per test.
//
// Field 8410 (test identifier) opens an entry; 8411 (test name), 8420 (value), 8421 (unit) and 8460
// (normal range) fill the open entry, a repeated one replacing the earlier (the last counts). These
// four before the first 8410, and all other fields, belong to no entry. Entries come in file order.
//
// The grouping needs only the identifiers: an entry names the fields of its record that hold its
// texts, and the texts are read through that record (`GdtRecord::value`), so grouping copies no
// value and an entry never points into a record that is gone.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gdt/fields.hpp"
#include "gdt/parser.hpp"

namespace gdt::parser {

struct TestResult {
    GdtField test_ident;                   // 8410
    std::optional<GdtField> name;          // 8411
    std::optional<GdtField> value;         // 8420
    std::optional<GdtField> unit;          // 8421
    std::optional<GdtField> normal_range;  // 8460

    friend bool operator==(const TestResult&, const TestResult&) = default;
};

// Hands each entry to `entry(const TestResult&)` once it is complete, in file order, and every field
// that no entry takes (all but the five above, and those five before the first 8410) to
// `other(const GdtField&)`, in file order too: one pass serves a caller that also wants other
// fields of the record, and no list of entries is built.
template <class Entry, class Other>
void group_test_results(std::span<const GdtField> fields, Entry&& entry, Other&& other);

// The entries as a list. Never fails: a record without 8410 gives an empty list.
std::vector<TestResult> test_results(std::span<const GdtField> fields);

// The number of entries `group_test_results` gives (the number of 8410 fields), for sizing a list
// up front.
std::size_t test_result_count(std::span<const GdtField> fields);

template <class Entry, class Other>
void group_test_results(std::span<const GdtField> fields, Entry&& entry, Other&& other) {
    TestResult open;
    bool is_open = false;
    for (const GdtField& f : fields) {
        std::optional<GdtField> TestResult::*slot = nullptr;
        switch (f.id) {
            case field::kTestIdent:
                if (is_open) entry(std::as_const(open));
                open = TestResult{f, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
                is_open = true;
                continue;
            case field::kTestName: slot = &TestResult::name; break;
            case field::kResultValue: slot = &TestResult::value; break;
            case field::kUnit: slot = &TestResult::unit; break;
            case field::kNormalRange: slot = &TestResult::normal_range; break;
            default: break;
        }
        if (slot != nullptr && is_open) {
            open.*slot = f;
        } else {
            other(f);
        }
    }
    if (is_open) entry(std::as_const(open));
}

}  // namespace gdt::parser
