#include "proxy_core/util/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"

using namespace proxy_core::util;

namespace {

struct Case {
    int value;
    SystemErrorKind kind;
    const char* text;
};

}  // namespace

// Each errno value the program asks about or names, as the generic category carries it: its class,
// the predicates, and its German text.
TEST(SystemError, ErrnoValuesTable) {
    const Case cases[] = {
        {ENOSPC, SystemErrorKind::NoSpace, "Kein Speicherplatz mehr auf dem Datenträger"},
#ifdef EDQUOT
        {EDQUOT, SystemErrorKind::NoSpace, "Kein Speicherplatz mehr auf dem Datenträger"},
#endif
        {ENOENT, SystemErrorKind::NotFound, "Datei oder Verzeichnis nicht gefunden"},
        {EEXIST, SystemErrorKind::Exists, "Datei oder Verzeichnis existiert bereits"},
        {EACCES, SystemErrorKind::AccessDenied, "Zugriff verweigert"},
        {EPERM, SystemErrorKind::NotPermitted, "Vorgang nicht erlaubt"},
        {EBUSY, SystemErrorKind::InUse, "Datei wird von einem anderen Programm verwendet"},
        {ENOTDIR, SystemErrorKind::NotADirectory, "Kein Verzeichnis"},
        {EISDIR, SystemErrorKind::IsADirectory, "Ist ein Verzeichnis"},
        {ENOTEMPTY, SystemErrorKind::NotEmpty, "Verzeichnis ist nicht leer"},
        {ELOOP, SystemErrorKind::LinkLoop, "Zu viele Ebenen symbolischer Verknüpfungen"},
        {ENAMETOOLONG, SystemErrorKind::NameTooLong, "Dateiname zu lang"},
        {EROFS, SystemErrorKind::ReadOnly, "Datenträger ist schreibgeschützt"},
        {EXDEV, SystemErrorKind::CrossDevice, "Verschieben auf einen anderen Datenträger nicht möglich"},
        {EIO, SystemErrorKind::DeviceIo, "Ein-/Ausgabefehler des Datenträgers"},
        {ENOTSUP, SystemErrorKind::NotSupported, "Vorgang wird nicht unterstützt"},
        {EINVAL, SystemErrorKind::InvalidArgument, "Ungültiges Argument"},
        {EMFILE, SystemErrorKind::TooManyOpenFiles, "Zu viele offene Dateien"},
        {ENOMEM, SystemErrorKind::OutOfMemory, "Nicht genügend Arbeitsspeicher"},
        {EFBIG, SystemErrorKind::FileTooLarge, "Datei zu groß"},
        {ECANCELED, SystemErrorKind::Cancelled, "Vorgang abgebrochen"},
        {ETIMEDOUT, SystemErrorKind::TimedOut, "Zeitüberschreitung"},
        {EAGAIN, SystemErrorKind::TryAgain, "Vorübergehend nicht verfügbar, bitte erneut versuchen"},
        {ENODEV, SystemErrorKind::NetworkPathGone, "Netzwerkpfad oder Gerät nicht erreichbar"},
        {EBADF, SystemErrorKind::BadHandle, "Ungültiger Dateizugriff"},
        {ECHILD, SystemErrorKind::Other, "Systemfehler 10"},
    };
    for (const Case& c : cases) {
        const std::error_code code = errno_code(c.value);
        EXPECT_EQ(code.category(), std::generic_category());
        EXPECT_EQ(kind_of_errno(c.value), c.kind) << c.value;
        EXPECT_EQ(kind_of(code), c.kind) << c.value;
        EXPECT_EQ(system_text(code), c.text) << c.value;
        EXPECT_EQ(is_no_space(code), c.kind == SystemErrorKind::NoSpace) << c.value;
        EXPECT_EQ(is_not_found(code), c.kind == SystemErrorKind::NotFound) << c.value;
        EXPECT_EQ(is_exists(code), c.kind == SystemErrorKind::Exists) << c.value;
        EXPECT_EQ(is_access_denied(code), c.kind == SystemErrorKind::AccessDenied) << c.value;
    }
}

// The Windows API's codes, read as Windows codes on every platform. The numbers overlap errno's with
// other meanings (39 is ENOTEMPTY, 112 EHOSTDOWN, 5 EIO on Linux), which is why errno values never go
// into the system category.
TEST(SystemError, Win32CodesTable) {
    const Case cases[] = {
        {112, SystemErrorKind::NoSpace, "Kein Speicherplatz mehr auf dem Datenträger"},  // ERROR_DISK_FULL
        {39, SystemErrorKind::NoSpace, "Kein Speicherplatz mehr auf dem Datenträger"},   // ERROR_HANDLE_DISK_FULL
        {1295, SystemErrorKind::NoSpace, "Kein Speicherplatz mehr auf dem Datenträger"},
        {2, SystemErrorKind::NotFound, "Datei oder Verzeichnis nicht gefunden"},  // ERROR_FILE_NOT_FOUND
        {3, SystemErrorKind::NotFound, "Datei oder Verzeichnis nicht gefunden"},  // ERROR_PATH_NOT_FOUND
        {80, SystemErrorKind::Exists, "Datei oder Verzeichnis existiert bereits"},   // ERROR_FILE_EXISTS
        {183, SystemErrorKind::Exists, "Datei oder Verzeichnis existiert bereits"},  // ERROR_ALREADY_EXISTS
        {5, SystemErrorKind::AccessDenied, "Zugriff verweigert"},                    // ERROR_ACCESS_DENIED
        {32, SystemErrorKind::InUse, "Datei wird von einem anderen Programm verwendet"},
        {33, SystemErrorKind::InUse, "Datei wird von einem anderen Programm verwendet"},
        {267, SystemErrorKind::NotADirectory, "Kein Verzeichnis"},
        {145, SystemErrorKind::NotEmpty, "Verzeichnis ist nicht leer"},
        {206, SystemErrorKind::NameTooLong, "Dateiname zu lang"},
        {123, SystemErrorKind::InvalidName, "Ungültiger Datei- oder Verzeichnisname"},
        {19, SystemErrorKind::ReadOnly, "Datenträger ist schreibgeschützt"},
        {17, SystemErrorKind::CrossDevice, "Verschieben auf einen anderen Datenträger nicht möglich"},
        {1117, SystemErrorKind::DeviceIo, "Ein-/Ausgabefehler des Datenträgers"},
        {50, SystemErrorKind::NotSupported, "Vorgang wird nicht unterstützt"},
        {87, SystemErrorKind::InvalidArgument, "Ungültiges Argument"},
        {8, SystemErrorKind::OutOfMemory, "Nicht genügend Arbeitsspeicher"},
        {995, SystemErrorKind::Cancelled, "Vorgang abgebrochen"},
        {1460, SystemErrorKind::TimedOut, "Zeitüberschreitung"},
        {53, SystemErrorKind::NetworkPathGone, "Netzwerkpfad oder Gerät nicht erreichbar"},  // ERROR_BAD_NETPATH
        {64, SystemErrorKind::NetworkPathGone, "Netzwerkpfad oder Gerät nicht erreichbar"},
        {28, SystemErrorKind::Other, ""},  // ERROR_OUT_OF_PAPER, what ENOSPC read as a Windows code
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kind_of_win32(c.value), c.kind) << c.value;
        EXPECT_EQ(system_text(c.kind), c.text) << c.value;
    }
}

// The file layer's Windows form decides on errno values: a Windows code means there what it means
// in the texts, and a share that is gone is never "not found" (a restart would take a request
// that it cannot see for one the device took already).
TEST(SystemError, WindowsCodesMeanTheSameToTheFileLayer) {
    struct Case {
        int value;
        SystemErrorKind kind;
    };
    const Case cases[] = {
        {53, SystemErrorKind::NetworkPathGone},    // ERROR_BAD_NETPATH
        {67, SystemErrorKind::NetworkPathGone},    // ERROR_BAD_NET_NAME
        {64, SystemErrorKind::NetworkPathGone},    // ERROR_NETNAME_DELETED
        {59, SystemErrorKind::NetworkPathGone},    // ERROR_UNEXP_NET_ERR
        {1231, SystemErrorKind::NetworkPathGone},  // ERROR_NETWORK_UNREACHABLE
        {2250, SystemErrorKind::NetworkPathGone},  // ERROR_NOT_CONNECTED
        {3, SystemErrorKind::NotFound},            // ERROR_PATH_NOT_FOUND
        {2, SystemErrorKind::NotFound},            // ERROR_FILE_NOT_FOUND
        {5, SystemErrorKind::AccessDenied},        // ERROR_ACCESS_DENIED
        {32, SystemErrorKind::InUse},              // ERROR_SHARING_VIOLATION
        {112, SystemErrorKind::NoSpace},           // ERROR_DISK_FULL
        {1314, SystemErrorKind::NotPermitted},     // ERROR_PRIVILEGE_NOT_HELD
    };
    for (const Case& c : cases) {
        const std::error_code as_errno = errno_code(errno_of_win32(c.value));
        EXPECT_EQ(kind_of(as_errno), c.kind) << c.value;
        EXPECT_EQ(kind_of_win32(c.value), c.kind) << c.value;
        EXPECT_EQ(is_not_found(as_errno), c.kind == SystemErrorKind::NotFound) << c.value;
    }
    // A code of no use to the program is an input/output error to the file layer, and keeps its
    // number in the text.
    EXPECT_EQ(errno_of_win32(28), EIO);
    EXPECT_EQ(kind_of_win32(28), SystemErrorKind::Other);
}

// On this platform the system category holds errno values, so a code made there (as Asio and the
// thread library make them) reads as its errno value, not as the Windows code of the same number.
TEST(SystemError, SystemCategoryReadsAsThePlatformsCodes) {
    if (std::system_category().default_error_condition(ENOSPC) != std::errc::no_space_on_device) {
        GTEST_SKIP() << "the system category holds Windows codes here";
    }
    EXPECT_TRUE(is_no_space(std::error_code(ENOSPC, std::system_category())));
    EXPECT_FALSE(is_no_space(std::error_code(39, std::system_category())));  // ENOTEMPTY
    EXPECT_TRUE(is_not_found(std::error_code(ENOENT, std::system_category())));
    EXPECT_EQ(system_text(std::error_code(ENOTEMPTY, std::system_category())), "Verzeichnis ist nicht leer");
    EXPECT_EQ(system_text(std::error_code(ECHILD, std::system_category())), "Systemfehler 10");
}

// What the standard library reports is answered by the predicates and named in German; the English
// text stays for the log.
TEST(SystemError, StandardLibraryErrorsAndTheLogsDetail) {
    test_support::TempDir dir;
    std::error_code missing;
    std::filesystem::directory_iterator(dir.path() / "weg", missing);
    EXPECT_TRUE(is_not_found(missing));
    EXPECT_EQ(system_text(missing), "Datei oder Verzeichnis nicht gefunden");
    EXPECT_EQ(system_detail(missing),
              missing.message() + " [" + missing.category().name() + " " + std::to_string(missing.value()) + "]");

    { std::ofstream(dir.path() / "a") << "a"; }
    { std::ofstream(dir.path() / "b") << "b"; }
    std::error_code taken;
    std::filesystem::copy_file(dir.path() / "a", dir.path() / "b", taken);
    EXPECT_TRUE(is_exists(taken));
    EXPECT_EQ(system_text(taken), "Datei oder Verzeichnis existiert bereits");

    EXPECT_TRUE(is_no_space(std::make_error_code(std::errc::no_space_on_device)));
    EXPECT_EQ(system_text(std::error_code()), "Unbekannter Fehler");
    EXPECT_EQ(system_text(std::make_error_code(std::io_errc::stream)), "Systemfehler 1 (iostream)");
}
