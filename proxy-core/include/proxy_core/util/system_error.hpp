// The operating system's error codes: what a code means, asked the same way on every platform, and
// the German text staff see for it.
//
// Two spaces of numbers meet here. errno values (ENOENT, ENOSPC, ...) belong in
// std::generic_category(); the codes of the Windows API (GetLastError) belong in
// std::system_category(). Where the system category holds errno values itself (POSIX), its codes
// are read as errno values; where it holds Windows codes, as Windows codes. The numbers of the two
// spaces overlap with different meanings (39 is ENOTEMPTY on Linux and a full disk on Windows), so
// an errno value must never be put into the system category: make it with `errno_code`.
//
// Every question "is this a full disk / absent / already there / refused" is asked through the
// predicates below, never by comparing with a std::errc directly: a Windows code compares equal to
// no errc that its meaning would need (ERROR_DISK_FULL is not no_space_on_device).
//
// `system_text` is the German text of a code, for pages, activities and the cloud. Codes without a
// text of their own name the number: "Systemfehler 1234", "Windows-Fehler 1234". The system's own
// (English) text, with category and number, is `system_detail`, for the log.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace proxy_core::util {

// What a code means, in the classes the program tells apart or names in German.
enum class SystemErrorKind {
    Other,  // none of the classes below: the text names the number
    NoSpace,
    NotFound,
    Exists,
    AccessDenied,
    NotPermitted,
    InUse,
    NotADirectory,
    IsADirectory,
    NotEmpty,
    LinkLoop,
    NameTooLong,
    InvalidName,
    ReadOnly,
    CrossDevice,
    DeviceIo,
    NotSupported,
    InvalidArgument,
    TooManyOpenFiles,
    OutOfMemory,
    FileTooLarge,
    Cancelled,
    TimedOut,
    TryAgain,
    NetworkPathGone,
    BadHandle,
};

// The Windows API's codes the program recognises, as plain numbers so that portable code can name
// them without the platform's headers.
namespace win32 {
inline constexpr int kInvalidFunction = 1;
inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kTooManyOpenFiles = 4;
inline constexpr int kAccessDenied = 5;
inline constexpr int kInvalidHandle = 6;
inline constexpr int kNotEnoughMemory = 8;
inline constexpr int kOutOfMemory = 14;
inline constexpr int kInvalidDrive = 15;
inline constexpr int kNotSameDevice = 17;
inline constexpr int kWriteProtect = 19;
inline constexpr int kCrc = 23;
inline constexpr int kSharingViolation = 32;
inline constexpr int kLockViolation = 33;
inline constexpr int kHandleDiskFull = 39;
inline constexpr int kNotSupported = 50;
inline constexpr int kRemoteNotListening = 51;
inline constexpr int kBadNetPath = 53;
inline constexpr int kNetworkBusy = 54;
inline constexpr int kDevNotExist = 55;  // "the network resource or device is no longer available"
inline constexpr int kBadNetResponse = 58;
inline constexpr int kUnexpectedNetError = 59;
inline constexpr int kNetNameDeleted = 64;
inline constexpr int kBadNetName = 67;
inline constexpr int kNetWriteFault = 88;
inline constexpr int kFileExists = 80;
inline constexpr int kInvalidParameter = 87;
inline constexpr int kDiskFull = 112;
inline constexpr int kSemTimeout = 121;
inline constexpr int kInvalidName = 123;
inline constexpr int kDirNotEmpty = 145;
inline constexpr int kBusy = 170;
inline constexpr int kAlreadyExists = 183;
inline constexpr int kFilenameExceedsRange = 206;
inline constexpr int kFileTooLarge = 223;
inline constexpr int kVcDisconnected = 240;  // the session with the server was cancelled
inline constexpr int kDirectory = 267;  // "the directory name is invalid": not a directory
inline constexpr int kDeletePending = 303;
inline constexpr int kStoppedOnSymlink = 681;
inline constexpr int kOperationAborted = 995;
inline constexpr int kIoDevice = 1117;
inline constexpr int kTooManyLinks = 1142;
inline constexpr int kConnectionUnavailable = 1201;
inline constexpr int kNoNetOrBadPath = 1203;
inline constexpr int kNoNetwork = 1222;
inline constexpr int kCancelled = 1223;
inline constexpr int kUserMappedFile = 1224;
inline constexpr int kNetworkUnreachable = 1231;
inline constexpr int kHostUnreachable = 1232;
inline constexpr int kConnectionAborted = 1236;
inline constexpr int kPrivilegeNotHeld = 1314;
inline constexpr int kTimeout = 1460;
inline constexpr int kCantResolveFilename = 1921;
inline constexpr int kDiskQuotaExceeded = 1295;
inline constexpr int kNotConnected = 2250;
}  // namespace win32

// The meaning of an errno value, and of a Windows API code; pure functions of the number, on every
// platform.
SystemErrorKind kind_of_errno(int value);
SystemErrorKind kind_of_win32(int value);

// The errno value a Windows API code stands for where portable code decides on errno values (the
// file-system layer's Windows form): of the same kind as kind_of_win32 gives, EIO for a code the
// program has no use for. A share that cannot be reached is never ENOENT: a caller that reads "not
// found" as "already gone" or "nothing there yet" would act on a guess.
int errno_of_win32(int value);

// The meaning of a code: generic-category codes as errno values, system-category codes as the
// platform's (see above), other categories through their generic condition where they have one.
SystemErrorKind kind_of(const std::error_code& code);

// An errno value as an error code (generic category).
inline std::error_code errno_code(int value) { return {value, std::generic_category()}; }

// The disk, or the user's quota on it, is full: worth another try once there is room again.
bool is_no_space(const std::error_code& code);
// The file or a folder on its way does not exist.
bool is_not_found(const std::error_code& code);
// The name is taken already.
bool is_exists(const std::error_code& code);
// The system refused access by the file's or folder's permissions.
bool is_access_denied(const std::error_code& code);
// Another program holds the file for now (Windows: a sharing or lock violation; POSIX: EBUSY,
// ETXTBSY): nothing is wrong with it, and it is worth another try once that program lets go.
bool is_in_use(const std::error_code& code);

// The German text of a code; see the file comment. An empty code (no error) reads "Unbekannter Fehler".
std::string system_text(const std::error_code& code);
// The German text of a class; empty for Other.
std::string_view system_text(SystemErrorKind kind);
// The system's own text with its category and number ("No space left on device [generic 28]"),
// for log lines only.
std::string system_detail(const std::error_code& code);

}  // namespace proxy_core::util
