// Folders walked beneath, moves that never replace, removal beneath, private folders: Windows form.
//
// Windows has no calls relative to an open folder that the C runtime offers, so the walk opens one
// component at a time by its path, each without following a reparse point (a link or a junction
// fails with ELOOP, a file with ENOTDIR), and keeps each handle open without delete sharing: while
// it is held, no folder on the way can be renamed, removed or swapped for a link, so the paths
// built from the walk keep naming what was checked. Operations on an entry use its path and open
// the entry itself, never through a link.
//
// No-replace moves are MoveFileExW without MOVEFILE_REPLACE_EXISTING, native on every file system
// Windows writes (NTFS, FAT, shares): it refuses an existing target of any kind. Across volumes
// Windows copies and then removes the source (MOVEFILE_COPY_ALLOWED, written through); when the
// source cannot be removed after the copy (which Windows still calls a success), the copy is
// removed again and the move fails with the refusal, so the file is never in both places.
//
// Private folders: a new one gets an access list of its own that grants the current user alone
// (inherited by what is made in it). Windows keeps no mode bits, so the refusals for a foreign
// owner and for rights of others are not checked on an existing folder: the folders given are the
// user's profile's, which Windows itself keeps private to the user.
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fsutil/names.hpp"
#include "fsutil/win/win.hpp"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include "proxy_core/fsutil/beneath.hpp"
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/fsutil/private_dir.hpp"
#include "proxy_core/fsutil/remove_beneath.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/uuid.hpp"

#include <fmt/format.h>

namespace proxy_core::fsutil {

namespace {

using win::Handle;

FsutilError fail(int err, const std::filesystem::path& path) { return FsutilError::io(win::errno_code(err), path); }

bool is_plain(std::string_view name) { return names::is_plain_file_name(util::path_from_utf8(name)); }

// Opens the folder `path` itself: links and junctions fail with ELOOP, anything else but a folder
// with ENOTDIR. Held without delete sharing. 0 or errno.
int open_folder_no_follow(const std::filesystem::path& path, Handle& out) {
    Handle h = win::open(path, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, true);
    if (!h.valid()) return win::last_errno();
    win::Status st;
    if (const int err = win::status_of(h.get(), st)) return err;
    if (st.kind == win::Kind::Link) return ELOOP;
    if (st.kind != win::Kind::Directory) return ENOTDIR;
    out = std::move(h);
    return 0;
}

FileId id_of(const FileIdentity& identity) {
    return FileId{static_cast<decltype(FileId::device)>(identity.device),
                  static_cast<decltype(FileId::inode)>(identity.inode)};
}

// A regular file that this call made, filled and flushed; a failure removes it. 0 or errno.
int create_filled(const WriteOps& ops, const std::filesystem::path& path, std::string_view bytes, FileIdentity& made) {
    Handle h(::CreateFileW(win::api_path(path).c_str(), GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return win::last_errno();
    win::Status st;
    int err = win::status_of(h.get(), st);
    made = st.identity;
    // The seam's descriptors are the C runtime's; the descriptor takes the handle over.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.release()), _O_BINARY);
    if (fd < 0) {
        ::DeleteFileW(win::api_path(path).c_str());
        return EMFILE;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (err == 0 && left > 0) {
        const std::ptrdiff_t n = ops.write(fd, p, left);
        if (n < 0) {
            err = errno;
        } else if (n == 0) {
            err = ENOSPC;
        } else {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (err == 0 && ops.fsync(fd) != 0) err = errno;
    if (::_close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::DeleteFileW(win::api_path(path).c_str());
    return err;
}

bool refuses_link(int err) { return err == EPERM || err == ENOTSUP || err == ENOSYS || err == EMLINK || err == EACCES; }

// The no-replace move of a file by path, through the seam. `moved` gets what left `from` (a link
// followed). 0 or errno.
int move_no_replace(const WriteOps& ops, const std::filesystem::path& from, const std::filesystem::path& to,
                    FileStamp* moved) {
    if (win::has_nul(from) || win::has_nul(to)) return EINVAL;
    FileStamp stamp;
    {
        Handle h = win::open(from, FILE_READ_ATTRIBUTES, win::kShareAll, OPEN_EXISTING, false);
        win::Status st;
        if (h.valid() && win::status_of(h.get(), st) == 0) {
            stamp = FileStamp{st.identity.device, st.identity.inode, st.identity.size, st.identity.modified_ns,
                              st.kind == win::Kind::Regular};
        }
    }
    if (ops.rename(-1, util::path_to_utf8(from).c_str(), -1, util::path_to_utf8(to).c_str(), 1) != 0) {
        const int err = errno;
        if (err != EXDEV) return err;
        // Another volume: a copy written through, then the removal of the source; no replace.
        if (!win::move_file(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
            return win::last_errno();
        }
        // Windows reports success also when the copy was made and the source could not be removed
        // (held open by another program, or refused by the share): the caller would take a file
        // that is still there for moved. The source goes now, or the copy goes again and the
        // refusal is the answer.
        if (::GetFileAttributesW(win::api_path(from).c_str()) != INVALID_FILE_ATTRIBUTES) {
            if (const int err = win::remove_entry(from); err != 0 && err != ENOENT) {
                (void)win::remove_entry(to);
                return err;
            }
        }
    }
    if (moved) *moved = stamp;
    return 0;
}

}  // namespace

// -- Folder

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ != -1) ::CloseHandle(win::from_int(fd_));
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Folder::~Folder() {
    if (fd_ != -1) ::CloseHandle(win::from_int(fd_));
}

std::filesystem::path Folder::at(std::string_view name) const { return path_ / util::path_from_utf8(name); }

std::expected<Folder, FsutilError> Folder::open(const std::filesystem::path& dir) {
    if (win::has_nul(dir)) return std::unexpected(fail(EINVAL, dir));
    Handle h = win::open(dir, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, false);
    if (!h.valid()) return std::unexpected(fail(win::last_errno(), dir));
    win::Status st;
    if (const int err = win::status_of(h.get(), st)) return std::unexpected(fail(err, dir));
    if (st.kind != win::Kind::Directory) return std::unexpected(fail(ENOTDIR, dir));
    return Folder(win::to_int(h.release()), dir);
}

std::expected<Folder, FsutilError> Folder::open_beneath(std::span<const std::string> components, Resolve) const {
    std::filesystem::path path = path_;
    for (const std::string& c : components) {
        if (!is_plain(c)) return std::unexpected(fail(EINVAL, path / util::path_from_utf8(c)));
        path /= util::path_from_utf8(c);
    }
    // Each folder on the way stays held until the next one is open beneath it.
    std::filesystem::path at = path_;
    Handle current;
    for (const std::string& c : components) {
        at /= util::path_from_utf8(c);
        Handle next;
        if (const int err = open_folder_no_follow(at, next)) return std::unexpected(fail(err, path));
        current = std::move(next);
    }
    if (!current.valid()) {
        // No components: the folder itself, as it was opened.
        HANDLE own = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), win::from_int(fd_), ::GetCurrentProcess(), &own, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            return std::unexpected(fail(win::last_errno(), path));
        }
        current = Handle(own);
    }
    return Folder(win::to_int(current.release()), std::move(path));
}

std::expected<FileId, FsutilError> Folder::create_whole(std::string_view name, std::string_view temp,
                                                        std::string_view bytes, const WriteOps& ops) const {
    if (!is_plain(name) || !is_plain(temp) || name == temp) return std::unexpected(fail(EINVAL, at(name)));
    const std::filesystem::path target = at(name);
    const std::filesystem::path temp_path = at(temp);
    FileIdentity made;
    if (const int err = create_filled(ops, temp_path, bytes, made)) return std::unexpected(fail(err, temp_path));
    if (ops.link(-1, util::path_to_utf8(temp_path).c_str(), -1, util::path_to_utf8(target).c_str()) != 0) {
        const int err = errno;
        ::DeleteFileW(win::api_path(temp_path).c_str());
        if (!refuses_link(err)) return std::unexpected(fail(err, target));
        // FAT media and some shares have no hard links: the file is created under its name
        // exclusively and written in place (seen half-written meanwhile; an existing entry still
        // fails with EEXIST untouched).
        if (const int in_place = create_filled(ops, target, bytes, made))
            return std::unexpected(fail(in_place, target));
        return id_of(made);
    }
    ::DeleteFileW(win::api_path(temp_path).c_str());
    return id_of(made);
}

std::expected<FileId, FsutilError> Folder::write_whole(std::string_view temp, std::string_view bytes,
                                                       const WriteOps& ops) const {
    if (!is_plain(temp)) return std::unexpected(fail(EINVAL, at(temp)));
    const std::filesystem::path temp_path = at(temp);
    FileIdentity made;
    // Windows flushes a folder's entries with the file system's own log; there is no folder flush.
    if (const int err = create_filled(ops, temp_path, bytes, made)) return std::unexpected(fail(err, temp_path));
    return id_of(made);
}

std::expected<void, FsutilError> Folder::publish(std::string_view temp, std::string_view name,
                                                 const WriteOps& ops) const {
    if (!is_plain(name) || !is_plain(temp) || name == temp) return std::unexpected(fail(EINVAL, at(name)));
    win::Status st;
    if (const int err = win::status_no_follow(at(temp), st)) return std::unexpected(fail(err, at(temp)));
    // Only a regular file is ever put at a request's name; a link there would be followed by readers.
    if (st.kind != win::Kind::Regular) return std::unexpected(fail(EINVAL, at(temp)));
    // MoveFileExW without replacing: native on every file system Windows writes, so the file
    // appears at its name whole, also on FAT media and shares.
    if (const int err = move_no_replace(ops, at(temp), at(name), nullptr)) return std::unexpected(fail(err, at(name)));
    return {};
}

std::expected<std::optional<EntryInfo>, FsutilError> Folder::entry(std::string_view name) const {
    if (!is_plain(name)) return std::unexpected(fail(EINVAL, at(name)));
    win::Status st;
    if (const int err = win::status_no_follow(at(name), st)) {
        if (err == ENOENT) return std::optional<EntryInfo>{};
        return std::unexpected(fail(err, at(name)));
    }
    EntryInfo info;
    info.type = st.kind == win::Kind::Regular     ? EntryInfo::Regular
                : st.kind == win::Kind::Directory ? EntryInfo::Directory
                : st.kind == win::Kind::Link      ? EntryInfo::Link
                                                  : EntryInfo::Other;
    info.id = id_of(st.identity);
    info.size = st.identity.size;
    info.modified_ns = st.identity.modified_ns;
    return info;
}

std::expected<std::optional<FileContent>, FsutilError> Folder::read_regular(std::string_view name,
                                                                            std::size_t limit) const {
    if (!is_plain(name)) return std::unexpected(fail(EINVAL, at(name)));
    Handle h = win::open(at(name), GENERIC_READ, win::kShareAll, OPEN_EXISTING, true);
    if (!h.valid()) return std::unexpected(fail(win::last_errno(), at(name)));
    win::Status st;
    if (const int err = win::status_of(h.get(), st)) return std::unexpected(fail(err, at(name)));
    if (st.kind != win::Kind::Regular || st.identity.size > limit) return std::optional<FileContent>{};
    FileContent content{id_of(st.identity), {}};
    content.bytes.resize(limit + 1);
    std::size_t have = 0;
    while (have < content.bytes.size()) {
        const std::size_t want = content.bytes.size() - have;
        DWORD n = 0;
        if (!::ReadFile(h.get(), content.bytes.data() + have, want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want),
                        &n, nullptr)) {
            return std::unexpected(fail(win::last_errno(), at(name)));
        }
        if (n == 0) break;
        have += n;
    }
    if (have > limit) return std::optional<FileContent>{};
    content.bytes.resize(have);
    return content;
}

std::expected<void, FsutilError> Folder::rename_no_replace(std::string_view from, std::string_view to,
                                                           const WriteOps& ops) const {
    if (!is_plain(from) || !is_plain(to)) return std::unexpected(fail(EINVAL, at(to)));
    if (const int err = move_no_replace(ops, at(from), at(to), nullptr)) return std::unexpected(fail(err, at(to)));
    return {};
}

std::expected<void, FsutilError> Folder::remove(std::string_view name) const {
    if (!is_plain(name)) return std::unexpected(fail(EINVAL, at(name)));
    if (const int err = win::remove_entry(at(name))) {
        // unlink() of a folder answers EISDIR on Linux as well; an empty folder is not removed.
        return std::unexpected(fail(err, at(name)));
    }
    return {};
}

std::expected<std::vector<std::string>, FsutilError> Folder::names() const {
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(win::api_path(path_ / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
        return std::unexpected(fail(win::last_errno(), path_));
    }
    std::vector<std::string> out;
    do {
        const std::wstring_view n = data.cFileName;
        if (n != L"." && n != L"..") out.push_back(util::path_to_utf8(std::filesystem::path(std::wstring(n))));
    } while (::FindNextFileW(find, &data));
    const DWORD last = ::GetLastError();
    ::FindClose(find);
    if (last != ERROR_NO_MORE_FILES) return std::unexpected(fail(win::errno_of(last), path_));
    return out;
}

std::expected<void, FsutilError> Folder::sync() const { return {}; }

// -- moves

std::expected<void, FsutilError> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!win::create_hard_link(to, from)) return std::unexpected(fail(win::last_errno(), to));
    if (!::DeleteFileW(win::api_path(from).c_str())) {
        const int err = win::last_errno();
        ::DeleteFileW(win::api_path(to).c_str());
        return std::unexpected(fail(err, from));
    }
    return {};
}

std::expected<void, FsutilError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const WriteOps& ops) {
    if (const int err = move_no_replace(ops, from, to, nullptr)) return std::unexpected(fail(err, to));
    return {};
}

std::expected<FileStamp, FsutilError> rename_file_no_replace(const std::filesystem::path& from,
                                                             const std::filesystem::path& to, const WriteOps& ops) {
    FileStamp moved;
    if (const int err = move_no_replace(ops, from, to, &moved)) return std::unexpected(fail(err, to));
    return moved;
}

std::expected<MovedFile, FsutilError> move_file_to_free_name(const std::filesystem::path& from,
                                                             const std::filesystem::path& dir,
                                                             const FreeNameOptions& options) {
    const std::filesystem::path name = from.filename();
    if (!names::is_plain_file_name(name)) return std::unexpected(fail(EINVAL, from));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path target = unique_path(dir, name, *options.clock);
        if (options.before_claim) options.before_claim(target);
        FileStamp moved;
        const int err = move_no_replace(options.ops, from, target, &moved);
        if (err == 0) return MovedFile{std::move(target), moved};
        if (err != EEXIST) return std::unexpected(fail(err, target));
    }
    return std::unexpected(fail(EEXIST, dir / name));
}

std::expected<std::filesystem::path, FsutilError> move_to_free_name(const std::filesystem::path& from,
                                                                    const std::filesystem::path& dir,
                                                                    const FreeNameOptions& options) {
    auto moved = move_file_to_free_name(from, dir, options);
    if (!moved) return std::unexpected(moved.error());
    return std::move(moved->path);
}

// -- removal beneath

namespace {

// Removes a real folder with everything in it; links inside are removed as links. 0 or errno.
int remove_tree(const std::filesystem::path& dir) {
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(win::api_path(dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        int err = 0;
        do {
            const std::wstring_view n = data.cFileName;
            if (n == L"." || n == L"..") continue;
            const std::filesystem::path child = dir / std::wstring(n);
            win::Status st;
            err = win::status_no_follow(child, st);
            if (err == 0) err = st.kind == win::Kind::Directory ? remove_tree(child) : win::remove_entry(child);
        } while (err == 0 && ::FindNextFileW(find, &data));
        ::FindClose(find);
        if (err != 0) return err;
    }
    return ::RemoveDirectoryW(win::api_path(dir).c_str()) ? 0 : win::last_errno();
}

}  // namespace

std::expected<void, FsutilError> remove_beneath(const std::filesystem::path& base,
                                                const std::filesystem::path& relative, RemoveMode mode) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : relative) parts.push_back(part);
    bool plain = !parts.empty() && !relative.has_root_path();
    for (const auto& part : parts) plain = plain && names::is_plain_file_name(part);
    if (!plain) return std::unexpected(fail(EINVAL, base / relative));

    Handle base_handle =
        win::open(base, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, false);
    if (!base_handle.valid()) return std::unexpected(fail(win::last_errno(), base));
    std::vector<Handle> held;
    std::filesystem::path at = base;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        at /= parts[i];
        Handle h;
        if (int err = open_folder_no_follow(at, h)) {
            if (err == ELOOP) err = ENOTDIR;
            return std::unexpected(fail(err, at));
        }
        held.push_back(std::move(h));
    }
    at /= parts.back();
    win::Status st;
    if (const int err = win::status_no_follow(at, st)) return std::unexpected(fail(err, at));
    int err = 0;
    if (st.kind == win::Kind::Directory) {
        err = mode == RemoveMode::Tree ? remove_tree(at) : EISDIR;
    } else {
        err = win::remove_entry(at);
    }
    if (err != 0) return std::unexpected(fail(err, at));
    return {};
}

// -- private folders

namespace {

// A folder only the current user may enter, with what is made in it inheriting that. 0 or errno.
int make_private_folder(const std::filesystem::path& path) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return win::last_errno();
    Handle token_handle(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return win::last_errno();
    LPWSTR sid_text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text)) {
        return win::last_errno();
    }
    // Protected (no rights inherited from above): full control for the user, to the folder and
    // everything made in it.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid_text) + L")";
    ::LocalFree(sid_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return win::last_errno();
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const BOOL ok = ::CreateDirectoryW(win::api_path(path).c_str(), &attributes);
    const int err = ok ? 0 : win::last_errno();
    ::LocalFree(descriptor);
    return err;
}

std::expected<int, PrivateDirError> open_private(const std::filesystem::path& path) {
    Handle h;
    int err = open_folder_no_follow(path, h);
    if (err == ENOENT) {
        if (const int made = make_private_folder(path); made != 0 && made != EEXIST) {
            return std::unexpected(PrivateDirError::io(made, path));
        }
        err = open_folder_no_follow(path, h);
    }
    if (err == ELOOP) return std::unexpected(PrivateDirError::refused(PrivateDirError::Link, path));
    if (err == ENOTDIR) return std::unexpected(PrivateDirError::refused(PrivateDirError::NotDirectory, path));
    if (err != 0) return std::unexpected(PrivateDirError::io(err, path));
    return win::to_int(h.release());
}

}  // namespace

PrivateDirError PrivateDirError::io(int err, std::filesystem::path path) {
    return {Io, win::errno_code(err), std::move(path), 0};
}

PrivateDirError PrivateDirError::refused(Kind kind, std::filesystem::path path, std::uint32_t mode) {
    return {kind, {}, std::move(path), mode};
}

std::string PrivateDirError::display() const {
    const std::string where = quoted_path(path_);
    switch (kind_) {
        case Io: return code_.message();
        case Link: return fmt::format("{} ist ein symbolischer Link", where);
        case NotDirectory: return fmt::format("{} ist kein Verzeichnis", where);
        case ForeignOwner: return fmt::format("{} gehört einem anderen Benutzer", where);
        case OpenToOthers:
            return fmt::format("{} ist auch für andere Benutzer zugänglich (Rechte {:04o})", where,
                               static_cast<unsigned>(mode_));
    }
    return code_.message();
}

std::expected<PrivateDir, PrivateDirError> PrivateDir::open(const std::filesystem::path& dir) {
    if (dir.empty() || win::has_nul(dir)) return std::unexpected(PrivateDirError::io(EINVAL, dir));
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(PrivateDirError::io(EIO, parent));
    }
    auto fd = open_private(dir);
    if (!fd) return std::unexpected(fd.error());
    return PrivateDir(*fd, dir);
}

std::expected<PrivateDir, PrivateDirError> PrivateDir::folder(std::span<const std::string> names) const {
    for (const auto& name : names) {
        if (!is_plain(name)) return std::unexpected(PrivateDirError::io(EINVAL, path_ / util::path_from_utf8(name)));
    }
    HANDLE own = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), win::from_int(fd_), ::GetCurrentProcess(), &own, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return std::unexpected(PrivateDirError::io(win::last_errno(), path_));
    }
    PrivateDir current(win::to_int(own), path_);
    for (const auto& name : names) {
        const std::filesystem::path shown = current.path_ / util::path_from_utf8(name);
        auto fd = open_private(shown);
        if (!fd) return std::unexpected(fd.error());
        current = PrivateDir(*fd, shown);
    }
    return current;
}

std::expected<std::filesystem::path, PrivateDirError> PrivateDir::replace_file(std::string_view name,
                                                                               std::string_view bytes) const {
    const std::filesystem::path target = path_ / util::path_from_utf8(name);
    if (!is_plain(name)) return std::unexpected(PrivateDirError::io(EINVAL, target));
    const std::filesystem::path temp = path_ / util::path_from_utf8("." + util::Uuid::new_v4().to_string() + ".tmp");
    Handle h(::CreateFileW(win::api_path(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
    if (!h.valid()) return std::unexpected(PrivateDirError::io(win::last_errno(), target));
    int err = win::write_all(h.get(), bytes);
    if (err == 0 && !win::flush_file(h.get())) err = win::last_errno();
    h.reset();
    if (err == 0 && !win::move_file(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        err = win::last_errno();
    }
    if (err != 0) {
        ::DeleteFileW(win::api_path(temp).c_str());
        return std::unexpected(PrivateDirError::io(err, target));
    }
    return target;
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
    if (this != &other) {
        if (fd_ != -1) ::CloseHandle(win::from_int(fd_));
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

PrivateDir::~PrivateDir() {
    if (fd_ != -1) ::CloseHandle(win::from_int(fd_));
}

}  // namespace proxy_core::fsutil
