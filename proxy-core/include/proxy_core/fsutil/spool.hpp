// The spool of result attachments: spool/{result id}/{file name}, one folder per imported result,
// holding a copy of each attachment file. The engine's orphan sweep and the removal of a result's
// files rely on this layout; the upload reads the copies by the paths the result carries.
//
// spool_attachment(spool_dir, result_id, source) creates spool_dir/result_id (with missing parents)
// and copies `source` into it under the source's file name. The copy never replaces a file: when
// two attachments of one result share a file name (from different sub-folders of the import
// directory), the second gets the free variant of the name (unique_path()), and the returned path
// names the copy actually made. The source stays where it is; the import disposes of it once the
// engine took the result.
//
// Failures: "Spool-Verzeichnis konnte nicht angelegt werden: {}" (Error::Kind::SpoolDirectory) and
// "Anhang konnte nicht gespooled werden: {}" (SpoolCopy), each with the system's text. A result
// folder made before a failed copy stays.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/unique_path.hpp"

namespace proxy_core::fsutil {

// `result_id` is the result's id in its hyphenated lower-case text form.
std::expected<std::filesystem::path, FsutilError> spool_attachment(const std::filesystem::path& spool_dir,
                                                                   std::string_view result_id,
                                                                   const std::filesystem::path& source,
                                                                   const FreeNameOptions& options = {});

}  // namespace proxy_core::fsutil
