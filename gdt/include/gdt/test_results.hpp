// The test results of a result record (record type 6310), grouped into one entry per test.
//
// Field 8410 (test identifier) opens an entry; 8411 (test name), 8420 (value), 8421 (unit) and 8460
// (normal range) fill the open entry, a repeated one replacing the earlier (the last counts). These
// four before the first 8410, and all other fields, are ignored. Entries come in file order.
//
// The grouping needs only the identifiers: an entry names the fields of its record that hold its
// texts, and the texts are read through that record (`GdtRecord::value`), so grouping copies no
// value and an entry never points into a record that is gone.
#pragma once

#include <optional>
#include <span>
#include <vector>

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

// Never fails: a record without 8410 gives an empty list.
std::vector<TestResult> test_results(std::span<const GdtField> fields);

}  // namespace gdt::parser
