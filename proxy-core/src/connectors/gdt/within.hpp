// Whether a path lies inside a folder, as the attachment spool and the disposals ask it.
#pragma once

#include <algorithm>
#include <filesystem>

namespace proxy_core::connectors::gdt {

// Whether `path` is `base` or lies below it; both are canonical.
inline bool within(const std::filesystem::path& path, const std::filesystem::path& base) {
    auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    (void)p;
    return b == base.end();
}

}  // namespace proxy_core::connectors::gdt
