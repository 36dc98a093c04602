// Taking a file that a GDT result references into the spool.
//
// Contract:
// - `check_reference(reference)` is the guard on the text of a file reference (field 6305): it is
//   refused when empty, when it holds a NUL byte, or when, read as a Windows path ("\" and "/" both
//   separate), it begins at the root or a network share (a leading separator), or one of its
//   components is a drive or stream prefix (holds ":") or the parent step "..". Plain names, the
//   current-directory step "." and repeated separators between names pass.
// - `spool_reference` takes one reference that passed the guard: it resolves import_dir/reference
//   (backslashes read as separators) and refuses, like a traversal, a reference whose real location
//   (links followed) lies outside the real import directory; the check is made again on the opened
//   file itself, so a link swapped in between the check and the open is caught too. A reference to
//   nothing (also a dangling link) is NotFound. A regular file larger than `max_bytes` is TooLarge
//   and is not copied. Otherwise the file is copied into spool_dir/result_id under the reference's
//   last component, never replacing a file there (a second file of the same name gets the free
//   variant, fsutil::unique_path), flushed to disk, and the copy's path, the joined source path and
//   the identity the source had when it was opened for the copy come back. A directory or another kind of non-regular file fails as a copy failure
//   ("Anhang konnte nicht gespooled werden: ..."); a failure to create the result folder gives
//   "Spool-Verzeichnis konnte nicht angelegt werden: ...". Opening never blocks on a FIFO.
// - Log lines go to the process-wide logger and carry no file contents. Target kLogTarget, except
//   the spool's debug line ("Datei in Spool gespeichert: {}", target kFsutilLogTarget, field
//   `result_uuid`). They are written in whatever span the calling thread has entered.
#pragma once

#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/opened.hpp"
#include "proxy_core/fsutil/unique_path.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace proxy_core::connectors::gdt {

inline constexpr std::string_view kLogTarget = "proxy_core::connectors::gdt";
inline constexpr std::string_view kFsutilLogTarget = "proxy_core::fsutil";
// Result files and attachments above this size are refused instead of being read or copied.
inline constexpr std::uint64_t kMaxFileBytes = 256ull * 1024 * 1024;

// Which file a path stood for, and how it was, when the import read or copied it.
using FileIdentity = fsutil::FileIdentity;

// The span every line of one result-file import is written in.
inline constexpr std::string_view kImportSpan = "connector.gdt.import";

// "256 MiB" for whole MiB, else "{n} Bytes": how limits are shown in messages.
std::string describe_size_limit(std::uint64_t bytes);

bool check_reference(std::string_view reference);

struct SpooledAttachment {
    std::filesystem::path spool_path;   // the copy in the spool
    std::filesystem::path source_path;  // import_dir joined with the reference, disposed of later
    FileIdentity source_identity;       // the source as it was copied: only that file is disposed of
};

struct AttachmentRefusal {
    enum class Kind {
        OutsideImportDir,  // its real location is not below the import directory
        NotFound,
        TooLarge,
        SpoolFailed,
    };
    Kind kind;
    std::uint64_t size = 0;      // TooLarge: the file's size
    std::string spool_error;     // SpoolFailed: the spool failure text
    bool no_room = false;        // SpoolFailed because the spool's disk is full: worth another try
};

struct SpoolOptions {
    std::uint64_t max_bytes = kMaxFileBytes;
    fsutil::FreeNameOptions free_names;
    // Test seam: called after the location check and before the open, so a test can swap a link in.
    std::function<void(const std::filesystem::path& checked)> before_open;
};

std::expected<SpooledAttachment, AttachmentRefusal> spool_reference(const std::filesystem::path& import_dir,
                                                                    std::string_view reference,
                                                                    const std::filesystem::path& spool_dir,
                                                                    std::string_view result_id,
                                                                    const SpoolOptions& options = {});

}  // namespace proxy_core::connectors::gdt
