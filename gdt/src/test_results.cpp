/*
 * Turns a record's flat field list into a vector of TestResult entries, counting the kTestIdent
 * fields first so the vector has its room before group_test_results fills it.
 */
#include "gdt/test_results.hpp"

#include "field_search.hpp"
#include "gdt/fields.hpp"

namespace gdt::parser {

std::vector<TestResult> test_results(std::span<const GdtField> fields) {
    std::vector<TestResult> results;
    results.reserve(test_result_count(fields));
    group_test_results(
        fields, [&results](const TestResult& entry) { results.push_back(entry); }, [](const GdtField&) {});
    return results;
}

std::size_t test_result_count(std::span<const GdtField> fields) {
    return detail::count_fields(fields, field::kTestIdent);
}

}  // namespace gdt::parser
