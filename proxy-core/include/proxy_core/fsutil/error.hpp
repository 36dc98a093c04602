// The error of the file-system helpers: the operating system's error code, with the German text the
// callers show or embed in their own messages.
//
//   Io                    display: the German text of the system's error ("Datei oder Verzeichnis
//                         existiert bereits", ...; util::system_text); callers put it
//                         behind their own prefix ("Datei konnte nicht nach archiv/ verschoben
//                         werden: {}", "I/O-Fehler: {}")
//   SpoolDirectory        "Spool-Verzeichnis konnte nicht angelegt werden: {}"
//   SpoolCopy             "Anhang konnte nicht gespooled werden: {}"
//   DirectoryMissing      "{}: Verzeichnis existiert nicht: {}" (setting key, quoted path)
//   DirectoryNotWritable  "{}: Verzeichnis nicht schreibbar: {}" (setting key, system text)
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include "proxy_core/util/display_format.hpp"
#include "proxy_core/util/system_error.hpp"

namespace proxy_core::fsutil {

class FsutilError {
public:
    // Unscoped inside the class, so that both Error::Kind::Io and Error::Io name a variant.
    // Every kind carries a system error code, so a bare kind does not convert to an error.
    enum Kind { Io, SpoolDirectory, SpoolCopy, DirectoryMissing, DirectoryNotWritable };

    static FsutilError io(std::error_code code, std::filesystem::path path = {});
    static FsutilError from_errno(int err, std::filesystem::path path = {});
    static FsutilError spool_directory(std::error_code code, std::filesystem::path path);
    static FsutilError spool_copy(std::error_code code, std::filesystem::path path);
    static FsutilError directory_missing(std::string setting_key, std::filesystem::path dir, std::error_code code);
    static FsutilError directory_not_writable(std::string setting_key, std::filesystem::path dir, std::error_code code);

    Kind kind() const { return kind_; }
    const std::error_code& code() const { return code_; }
    // The file or directory concerned (may be empty); not part of the display text except for
    // `DirectoryMissing`.
    const std::filesystem::path& path() const { return path_; }
    const std::string& setting_key() const { return setting_key_; }

    // The German text of `code()` (util::system_text); `system_detail()` is the system's own text
    // with its number, for the log.
    std::string system_text() const { return util::system_text(code_); }
    std::string system_detail() const { return util::system_detail(code_); }
    std::string display() const;

    friend bool operator==(const FsutilError&, const FsutilError&) = default;
    friend bool operator==(const FsutilError& e, Kind k) { return e.kind() == k; }

private:
    FsutilError(Kind kind, std::error_code code, std::filesystem::path path, std::string key)
        : kind_(kind), code_(code), path_(std::move(path)), setting_key_(std::move(key)) {}

    Kind kind_;
    std::error_code code_;
    std::filesystem::path path_;
    std::string setting_key_;
};

// Whether a failure means that the disk, or the user's quota on it, is full: worth another try once
// there is room again. The same as util::is_no_space.
bool is_out_of_room(const std::error_code& code);

// Whether a failure means that another program holds the file for the moment (a device still
// writing it, a viewer, a PDF printer, a virus scanner): on Windows "in use" passes, so the file is
// waited for, not given up. The same as util::is_in_use: the Windows form's table gives a sharing
// violation (32), a lock violation (33), ERROR_BUSY and a mapped file as EBUSY.
bool is_held(const std::error_code& code);

// A path as the user sees it in messages: in double quotes, with backslashes, quotes and control
// characters escaped ("C:\\Geräte\\Import" for C:\Geräte\Import). Bytes that are not UTF-8 are
// shown as U+FFFD.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace proxy_core::fsutil
