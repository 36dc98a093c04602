// Whether a path lies inside a folder, as the attachment spool and the disposals ask it.
#pragma once

#include <filesystem>

#include "proxy_core/util/path_text.hpp"

namespace proxy_core::connectors::gdt {

// Whether `path` is `base` or lies below it; both are full paths as the platform gives them
// (fsutil::real_path, Opened::location), never a typed spelling against the disk's: on Windows the
// letter case of a typed folder, a mapped drive and a second drive letter for the same folder
// differ from what the system reports.
inline bool within(const std::filesystem::path& path, const std::filesystem::path& base) {
    return util::path_within(path, base);
}

}  // namespace proxy_core::connectors::gdt
