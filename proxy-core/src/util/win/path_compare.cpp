#include "util/path_compare.hpp"

#include <windows.h>

#include <climits>

namespace proxy_core::util::detail {

// Ordinal and without regard to case, as the file system compares names.
bool same_path_name(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::wstring& x = a.native();
    const std::wstring& y = b.native();
    if (x.size() > INT_MAX || y.size() > INT_MAX) return false;
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace proxy_core::util::detail
