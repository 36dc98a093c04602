// Taking a file that a GDT result references (field 6305) into the spool.
//
// - `check_reference` refuses a reference that is empty, holds a NUL byte, or, read as a Windows
//   path ("\" and "/" both separate), starts with a separator (root or share) or has a component
//   holding ":" (drive, stream) or "..". Plain names, "." and repeated separators pass.
// - `spool_reference` resolves import_dir/reference and refuses (OutsideImportDir) one whose real
//   location, links followed, is outside the real import directory, checked again on the opened
//   file. Nothing there (also a dangling link) is NotFound; a file above `max_bytes` is TooLarge.
//   A regular file is copied into spool_dir/result_id under its last component or a free variant
//   (never replacing), flushed, and the copy's path, the source path and the source's identity
//   come back. Anything else fails as SpoolFailed ("Anhang konnte nicht gespooled werden: ...",
//   "Spool-Verzeichnis konnte nicht angelegt werden: ..."); no open blocks on a FIFO.
// - Log lines carry no file contents: target kLogTarget, the spool's debug line ("Datei in Spool
//   gespeichert: {}", field `result_uuid`) kFsutilLogTarget, in the caller's span.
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
    bool held = false;           // SpoolFailed because another program holds the file: worth another try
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
