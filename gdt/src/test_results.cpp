#include "gdt/test_results.hpp"

#include "field_search.hpp"
#include "gdt/fields.hpp"

namespace gdt::parser {

std::vector<TestResult> test_results(std::span<const GdtField> fields) {
    std::vector<TestResult> results;
    // One entry per 8410; sized up front so that no entry is moved while the list grows.
    results.reserve(detail::count_fields(fields, field::kTestIdent));
    TestResult* open = nullptr;
    for (const GdtField& f : fields) {
        if (f.id == field::kTestIdent) {
            open = &results.emplace_back();
            open->test_ident = f;
            continue;
        }
        if (open == nullptr) continue;  // before the first 8410
        switch (f.id) {
            case field::kTestName: open->name = f; break;
            case field::kResultValue: open->value = f; break;
            case field::kUnit: open->unit = f; break;
            case field::kNormalRange: open->normal_range = f; break;
            default: break;
        }
    }
    return results;
}

}  // namespace gdt::parser
