/*
 * Reduces error codes of different origin to one SystemErrorKind and words them in German for
 * messages. kind_of() chooses the table by the code's category; Windows codes are first turned
 * into errno values, so that kind_of_errno() decides nearly all kinds for both platforms. The is_
 * predicates and system_text() build on kind_of(), while system_detail() goes around it and keeps
 * the raw message, category and number. Nothing here keeps state between calls.
 */
#include "proxy_core/util/system_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace proxy_core::util {

namespace {

// What the system category holds is the platform's choice, and the one thing this file asks of it:
// Windows codes under Windows, errno values on POSIX systems.
#if defined(_WIN32)
constexpr bool kSystemCategoryHoldsWin32 = true;
#else
// A constant rather than a preprocessor switch around the callers, so the Windows branches are
// compiled on every platform.
constexpr bool kSystemCategoryHoldsWin32 = false;
#endif

// A number alone does not tell its origin: 5 is one error in errno and another in Windows. Only
// the category together with the platform decides.
bool holds_win32(const std::error_code& code) {
    return kSystemCategoryHoldsWin32 && code.category() == std::system_category();
}

}  // namespace

// Expects an errno value of the platform it is built for. Values without a label, EMLINK among
// them, give Other, and system_text() then shows the number instead of a wording.
SystemErrorKind kind_of_errno(int value) {
    using K = SystemErrorKind;
    switch (value) {
        case ENOSPC:
#ifdef EDQUOT  // the user's quota; not every C library names it
        case EDQUOT:
#endif
            return K::NoSpace;
        case ENOENT: return K::NotFound;
        case EEXIST: return K::Exists;
        case EACCES: return K::AccessDenied;
        case EPERM: return K::NotPermitted;
        case EBUSY:
        // A program file that is being executed counts as in use, like a busy one.
        case ETXTBSY: return K::InUse;
        case ENOTDIR: return K::NotADirectory;
        case EISDIR: return K::IsADirectory;
        case ENOTEMPTY: return K::NotEmpty;
        case ELOOP: return K::LinkLoop;
        case ENAMETOOLONG: return K::NameTooLong;
        case EROFS: return K::ReadOnly;
        case EXDEV: return K::CrossDevice;
        case EIO: return K::DeviceIo;
        // Labels that may share a value need the preprocessor check below, because a switch with
        // two equal case values does not compile.
        case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP  // one value on Linux, two elsewhere
        case EOPNOTSUPP:
#endif
        case ENOSYS: return K::NotSupported;
        case EINVAL: return K::InvalidArgument;
        case EMFILE:
        case ENFILE: return K::TooManyOpenFiles;
        case ENOMEM: return K::OutOfMemory;
        case EFBIG: return K::FileTooLarge;
        case ECANCELED: return K::Cancelled;
        case ETIMEDOUT: return K::TimedOut;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN  // one value on Linux, two elsewhere
        case EWOULDBLOCK:
#endif
            return K::TryAgain;
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
        // A missing device is treated like an unreachable network: both say that the way to the
        // file is gone, not that the file is.
        case ENXIO:
        case ENODEV: return K::NetworkPathGone;
        case EBADF: return K::BadHandle;
        default: return K::Other;
    }
}

SystemErrorKind kind_of_win32(int value) {
    using K = SystemErrorKind;
    switch (value) {
        // Must be caught before the translation, which folds this code into EINVAL and would make
        // it InvalidArgument.
        case win32::kInvalidName: return K::InvalidName;  // no errno value says it
        default: break;
    }
    // EIO has two meanings here: the real result for kCrc and kIoDevice, and the default for
    // unlisted codes. So kCrc ends as DeviceIo, while an unlisted code ends as Other.
    const int err = errno_of_win32(value);
    // A code the program has no use for stays a Windows code, shown with its number.
    if (err == EIO && value != win32::kCrc && value != win32::kIoDevice) return K::Other;
    return kind_of_errno(err);
}

// The translation loses detail, as several Windows codes share one errno value, so the original
// code cannot be recovered from the result. A caller that must tell an unknown code from a real
// device error has to look at the input as well, as kind_of_win32() does.
int errno_of_win32(int value) {
    switch (value) {
        case win32::kDiskFull:
        case win32::kHandleDiskFull:
        case win32::kDiskQuotaExceeded: return ENOSPC;
        case win32::kFileNotFound:
        case win32::kPathNotFound:
        case win32::kInvalidDrive:
        case win32::kDeletePending:  // a name being removed is as good as gone
            return ENOENT;
        case win32::kFileExists:
        case win32::kAlreadyExists: return EEXIST;
        case win32::kAccessDenied: return EACCES;
        case win32::kPrivilegeNotHeld: return EPERM;
        case win32::kSharingViolation:
        case win32::kLockViolation:
        case win32::kBusy:
        case win32::kUserMappedFile: return EBUSY;
        // No Windows code is turned into EISDIR, so IsADirectory never results from one.
        case win32::kDirectory: return ENOTDIR;
        case win32::kDirNotEmpty: return ENOTEMPTY;
        case win32::kCantResolveFilename:
        case win32::kStoppedOnSymlink: return ELOOP;
        case win32::kFilenameExceedsRange: return ENAMETOOLONG;
        case win32::kInvalidName:
        case win32::kInvalidParameter: return EINVAL;
        case win32::kWriteProtect: return EROFS;
        case win32::kNotSameDevice: return EXDEV;
        case win32::kCrc:
        case win32::kIoDevice: return EIO;
        case win32::kNotSupported:
        case win32::kInvalidFunction: return ENOTSUP;
        // kind_of_errno() has no label for EMLINK, so this code ends as Other and is shown by its
        // number.
        case win32::kTooManyLinks: return EMLINK;
        case win32::kTooManyOpenFiles: return EMFILE;
        case win32::kNotEnoughMemory:
        case win32::kOutOfMemory: return ENOMEM;
        case win32::kFileTooLarge: return EFBIG;
        case win32::kOperationAborted:
        case win32::kCancelled: return ECANCELED;
        case win32::kSemTimeout:
        case win32::kTimeout: return ETIMEDOUT;
        // The server, its share or the way to it is gone for now: whether the file is there cannot
        // be told.
        case win32::kRemoteNotListening:
        case win32::kBadNetPath:
        case win32::kNetworkBusy:
        case win32::kDevNotExist:
        case win32::kBadNetResponse:
        case win32::kUnexpectedNetError:
        case win32::kNetNameDeleted:
        case win32::kBadNetName:
        case win32::kNetWriteFault:
        case win32::kVcDisconnected:
        case win32::kConnectionUnavailable:
        case win32::kNoNetOrBadPath:
        case win32::kNoNetwork:
        case win32::kNetworkUnreachable:
        case win32::kHostUnreachable:
        case win32::kConnectionAborted:
        // Kept apart from ENOENT on purpose of meaning: is_not_found() stays false for these, so
        // an unreachable share is not taken for a deleted file.
        case win32::kNotConnected: return ENETUNREACH;
        case win32::kInvalidHandle: return EBADF;
        default: return EIO;
    }
}

SystemErrorKind kind_of(const std::error_code& code) {
    // A code with value 0 means success in the standard categories and has no kind of its own.
    if (!code) return SystemErrorKind::Other;
    if (code.category() == std::generic_category()) return kind_of_errno(code.value());
    if (code.category() == std::system_category()) {
        // The same number needs a different table on each platform: on POSIX the system category
        // holds errno values and goes straight to kind_of_errno().
        return holds_win32(code) ? kind_of_win32(code.value()) : kind_of_errno(code.value());
    }
    // Another library's category (a stream's, Asio's): through its generic condition, if it has one.
    const std::error_condition condition = code.default_error_condition();
    // A category that does not override the mapping returns a condition in itself, which fails
    // this test and gives Other.
    if (condition.category() == std::generic_category()) return kind_of_errno(condition.value());
    return SystemErrorKind::Other;
}

bool is_no_space(const std::error_code& code) { return kind_of(code) == SystemErrorKind::NoSpace; }
bool is_not_found(const std::error_code& code) { return kind_of(code) == SystemErrorKind::NotFound; }
bool is_exists(const std::error_code& code) { return kind_of(code) == SystemErrorKind::Exists; }
// True for EACCES but not for EPERM, which has its own kind, NotPermitted.
bool is_access_denied(const std::error_code& code) { return kind_of(code) == SystemErrorKind::AccessDenied; }
bool is_in_use(const std::error_code& code) { return kind_of(code) == SystemErrorKind::InUse; }

// The views point to string literals and stay valid for the whole run. An empty result means that
// there is no wording, and the overload for error codes relies on this to fall back to the number.
std::string_view system_text(SystemErrorKind kind) {
    using K = SystemErrorKind;
    // Without a default label, compilers can warn when a new kind has no text; the return after
    // the switch covers values outside the enumeration.
    switch (kind) {
        case K::Other: return {};
        case K::NoSpace: return "Kein Speicherplatz mehr auf dem Datenträger";
        case K::NotFound: return "Datei oder Verzeichnis nicht gefunden";
        case K::Exists: return "Datei oder Verzeichnis existiert bereits";
        case K::AccessDenied: return "Zugriff verweigert";
        case K::NotPermitted: return "Vorgang nicht erlaubt";
        case K::InUse: return "Datei wird von einem anderen Programm verwendet";
        case K::NotADirectory: return "Kein Verzeichnis";
        case K::IsADirectory: return "Ist ein Verzeichnis";
        case K::NotEmpty: return "Verzeichnis ist nicht leer";
        case K::LinkLoop: return "Zu viele Ebenen symbolischer Verknüpfungen";
        case K::NameTooLong: return "Dateiname zu lang";
        case K::InvalidName: return "Ungültiger Datei- oder Verzeichnisname";
        case K::ReadOnly: return "Datenträger ist schreibgeschützt";
        case K::CrossDevice: return "Verschieben auf einen anderen Datenträger nicht möglich";
        case K::DeviceIo: return "Ein-/Ausgabefehler des Datenträgers";
        case K::NotSupported: return "Vorgang wird nicht unterstützt";
        case K::InvalidArgument: return "Ungültiges Argument";
        case K::TooManyOpenFiles: return "Zu viele offene Dateien";
        case K::OutOfMemory: return "Nicht genügend Arbeitsspeicher";
        case K::FileTooLarge: return "Datei zu groß";
        case K::Cancelled: return "Vorgang abgebrochen";
        case K::TimedOut: return "Zeitüberschreitung";
        case K::TryAgain: return "Vorübergehend nicht verfügbar, bitte erneut versuchen";
        case K::NetworkPathGone: return "Netzwerkpfad oder Gerät nicht erreichbar";
        case K::BadHandle: return "Ungültiger Dateizugriff";
    }
    return {};
}

std::string system_text(const std::error_code& code) {
    if (!code) return "Unbekannter Fehler";
    // A known kind hides the number, so different codes of one kind read the same; system_detail()
    // still tells them apart.
    if (const std::string_view text = system_text(kind_of(code)); !text.empty()) return std::string(text);
    if (holds_win32(code)) return fmt::format("Windows-Fehler {}", code.value());
    // Reached only by codes without a wording: on Linux, EMLINK gives "Systemfehler 31".
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        return fmt::format("Systemfehler {}", code.value());
    }
    // The number means nothing without its category here, so the name is added.
    return fmt::format("Systemfehler {} ({})", code.value(), code.category().name());
}

std::string system_detail(const std::error_code& code) {
    // The message comes from the category itself and is not translated; ENOENT from the generic
    // category ends in "[generic 2]".
    return fmt::format("{} [{} {}]", code.message(), code.category().name(), code.value());
}

}  // namespace proxy_core::util
