// The file operations of the GDT result side: taking a referenced attachment into the spool,
// archiving or deleting source files after a delivered result, and moving an unusable result file
// into "fehlgeschlagen".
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
// - `archive_or_delete(file, import_dir, debug_archive)`: with debug_archive the file moves into
//   import_dir/"archiv" under its name or a free variant, never replacing a file; without it the file
//   is deleted. A file named inside the import directory (as the import's files are) must still
//   really lie there: a folder swapped for a link to elsewhere since the file was taken would make
//   the delete or move act on a file outside, so such a file is left alone with the warning. The
//   folder is held open while the file is deleted or moved, so a swap in between cannot redirect
//   it either. A file named elsewhere is taken as named.
//   `move_to_failed(file)` moves the file into "fehlgeschlagen" beside it (inside "." for a bare
//   name) the same way. Failures are logged as warnings and leave the file in place; nothing is
//   retried.
// - Given the `FileIdentity` a file had when it was read or copied, both disposals act only on that
//   very file: a device that reuses its file names may have put a new file there meanwhile (renamed
//   into place, or rewritten), and that one is the next result, not this one. So the name is first
//   taken away atomically (renamed into the archive or failure folder, or for a delete to a hidden
//   name beside it that the import never takes up and that names the file meant to go, see
//   clear_disposals), the file now under the new name is opened and compared (device, inode, size,
//   last-write time), and only a match is kept there or deleted. Any other file is put back under
//   its name (a free variant if the name was taken again meanwhile), stays for the next import,
//   and gives the warning "Datei wurde seit dem Einlesen geändert und bleibt liegen: {}" (the name
//   quoted). The result tells which happened.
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
inline constexpr std::string_view kArchiveDirName = "archiv";
inline constexpr std::string_view kFailedDirName = "fehlgeschlagen";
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

enum class Disposal {
    Done,     // archived, deleted or moved aside
    Changed,  // another file than the one read now bears the name: it stays
    Failed,   // the operation failed (warned); the file stays
};

// Without `expected` the file is taken as named. `after_claim` is a test seam: called with the
// hidden path once a file to be deleted has been taken away, before it is compared and deleted.
Disposal archive_or_delete(const std::filesystem::path& file, const std::filesystem::path& import_dir,
                           bool debug_archive, const fsutil::FreeNameOptions& free_names = {},
                           const std::optional<FileIdentity>& expected = std::nullopt,
                           const std::function<void(const std::filesystem::path& claimed)>& after_claim = {});

// Finishes, at the start of a device's run, the deletes that the program's end interrupted. Every
// hidden disposal name in the import directory and in its sub-folders (where attachment references
// lead; opened without following a link, at most 16 levels deep, not inside the top-level "archiv"
// and "fehlgeschlagen", which hold only files the program moved there) that no step of this
// process still claims holds either the file that was to go or, when a device replaced the file
// just before it was taken away, another one:
// - the file that was to go, a result file ("*.gdt") of the import directory itself, whose name is
//   free: it goes back under its name, where the import recognises it by its stored result and
//   disposes of it with the attachments it names;
// - the file that was to go otherwise (an attachment, or a result file whose name is taken by a
//   newer file): deleted;
// - another file: put back under its name, or a free variant of it, for the import.
// Failures are warnings; the files stay.
struct ClearedDisposals {
    std::size_t deleted = 0;
    std::size_t put_back = 0;
};
ClearedDisposals clear_disposals(const std::filesystem::path& import_dir,
                                 const fsutil::FreeNameOptions& free_names = {});

Disposal move_to_failed(const std::filesystem::path& file, const fsutil::FreeNameOptions& free_names = {},
                        const std::optional<FileIdentity>& expected = std::nullopt);

}  // namespace proxy_core::connectors::gdt
