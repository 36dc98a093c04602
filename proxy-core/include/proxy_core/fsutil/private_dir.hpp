// A directory that only its owner can enter, for copies of patient files that the user asks to look
// at: nobody else on the machine may read them, and nobody else may plant a file or a link where
// they are about to be written.
//
// PrivateDir::open(dir) creates `dir` with mode 0700 when it is missing (missing ancestors with the
// system's default mode: they are the user's own places, such as $XDG_RUNTIME_DIR or the data
// directory) and opens it without following a link in its place. It refuses, and writes nothing:
//   Link          a symbolic link stands at `dir`;
//   NotDirectory  something other than a directory stands there;
//   ForeignOwner  the directory belongs to another user than the process's effective one;
//   OpenToOthers  group or others have any right on it (any of the mode bits 077).
// The checks are made on the opened directory itself (fstat), so what is checked is what is used.
//
// folder(names) does the same for each plain name beneath (created 0700 when missing, opened without
// following a link, the same four refusals), so a file may lie in sub-folders of its own.
//
// replace_file(name, bytes) puts a file with exactly `bytes` at the plain name `name`: the bytes go
// to a new file under a random temporary name (created exclusively with mode 0600 less the umask,
// never through a link), which is flushed and renamed over `name`. A reader sees the old file or
// the new one; a link at `name` is replaced, never written through. A failure removes the
// temporary file again.
//
// Names that are not plain (empty, ".", "..", a "/" or a NUL byte) fail with EINVAL before any call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace proxy_core::fsutil {

class PrivateDirError {
public:
    // Io displays the system's text; the others:
    //   Link          "{path} ist ein symbolischer Link"
    //   NotDirectory  "{path} ist kein Verzeichnis"
    //   ForeignOwner  "{path} gehört einem anderen Benutzer"
    //   OpenToOthers  "{path} ist auch für andere Benutzer zugänglich (Rechte {mode, octal})"
    // with the path in its quoted form.
    enum Kind { Io, Link, NotDirectory, ForeignOwner, OpenToOthers };

    static PrivateDirError io(int err, std::filesystem::path path);
    static PrivateDirError refused(Kind kind, std::filesystem::path path, std::uint32_t mode = 0);

    Kind kind() const { return kind_; }
    const std::error_code& code() const { return code_; }
    const std::filesystem::path& path() const { return path_; }
    std::string display() const;

private:
    PrivateDirError(Kind kind, std::error_code code, std::filesystem::path path, std::uint32_t mode)
        : kind_(kind), code_(code), path_(std::move(path)), mode_(mode) {}

    Kind kind_;
    std::error_code code_;
    std::filesystem::path path_;
    std::uint32_t mode_ = 0;
};

class PrivateDir {
public:
    static std::expected<PrivateDir, PrivateDirError> open(const std::filesystem::path& dir);

    std::expected<PrivateDir, PrivateDirError> folder(std::span<const std::string> names) const;
    // The path of the file written.
    std::expected<std::filesystem::path, PrivateDirError> replace_file(std::string_view name,
                                                                       std::string_view bytes) const;

    const std::filesystem::path& path() const { return path_; }

    PrivateDir(PrivateDir&& other) noexcept;
    PrivateDir& operator=(PrivateDir&& other) noexcept;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir();

private:
    PrivateDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace proxy_core::fsutil
