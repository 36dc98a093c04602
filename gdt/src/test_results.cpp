#include "gdt/test_results.hpp"

#include "gdt/fields.hpp"

namespace gdt::parser {

std::vector<TestResult> test_results(std::span<const GdtField> fields) {
    std::vector<TestResult> results;
    std::optional<TestResult> open;
    for (const GdtField& f : fields) {
        if (f.id == field::kTestIdent) {
            if (open) results.push_back(std::move(*open));
            open = TestResult{f.value, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
            continue;
        }
        if (!open) continue;
        switch (f.id) {
            case field::kTestName: open->name = f.value; break;
            case field::kResultValue: open->value = f.value; break;
            case field::kUnit: open->unit = f.value; break;
            case field::kNormalRange: open->normal_range = f.value; break;
            default: break;
        }
    }
    if (open) results.push_back(std::move(*open));
    return results;
}

}  // namespace gdt::parser
