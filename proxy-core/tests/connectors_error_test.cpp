/*
 * Pins down how the connector error type behaves towards its callers: which kinds can be made from
 * the bare name, how errors compare, and which German text each one shows. Kinds without data
 * convert implicitly, which lets a function return one through std::unexpected; kinds that carry a
 * text or a code are made by factory functions, and building them bare ends the process.
 */
#include "proxy_core/connectors/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

using namespace proxy_core::connectors;

// A busy connector, spelled as its callers spell it.
std::expected<int, DavezizorError> busy_device() { return std::unexpected(DavezizorError::Busy); }

TEST(DavezizorErrorKinds, VariantNamesCompareAndDataLessOnesConvert) {
    const auto busy = busy_device();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), DavezizorError::Busy);
    EXPECT_EQ(busy.error(), DavezizorError::busy());
    EXPECT_TRUE(busy.error().is_busy());
    EXPECT_FALSE(busy.error() == DavezizorError::Unsupported);
    EXPECT_EQ(DavezizorError(DavezizorError::Unsupported), DavezizorError::unsupported());
    // Kinds that carry data compare by kind, whatever they carry.
    EXPECT_EQ(DavezizorError::config("x"), DavezizorError::Config);
    // The right-hand side may be the enum value itself as well as the short name used above.
    EXPECT_EQ(DavezizorError::io(std::make_error_code(std::errc::io_error)), DavezizorError::Kind::Io);
}

// An error without the text or code its kind promises must not come into being.
TEST(DavezizorErrorKindsDeathTest, KindsThatCarryDataDoNotConvert) {
    // The statement runs in a child process, so its abort does not take the test program with it.
    EXPECT_DEATH((void)DavezizorError(DavezizorError::Config), "");
    EXPECT_DEATH((void)DavezizorError(DavezizorError::Io), "");
}

TEST(DavezizorError, DisplayTexts) {
    const std::error_code gone = std::make_error_code(std::errc::no_such_file_or_directory);
    struct Case {
        DavezizorError error;
        std::string display;
    };
    // The system codes expect fixed German wording, where error_code::message() would give
    // whatever the platform supplies. A configuration error with an empty text still shows its
    // prefix, including the colon and the blank.
    const Case cases[] = {
        {DavezizorError::busy(), "Gerät ist beschäftigt"},
        {DavezizorError::unsupported(), "Operation nicht unterstützt"},
        {DavezizorError::config("6302 konnte nicht erzeugt werden: Feld zu lang"),
         "Konfigurationsfehler: 6302 konnte nicht erzeugt werden: Feld zu lang"},
        {DavezizorError::config(""), "Konfigurationsfehler: "},
        {DavezizorError::io(gone), "I/O-Fehler: Datei oder Verzeichnis nicht gefunden"},
        {DavezizorError::io(std::error_code(EACCES, std::generic_category())), "I/O-Fehler: Zugriff verweigert"},
        {DavezizorError::io(std::error_code(ENOSPC, std::generic_category())),
         "I/O-Fehler: Kein Speicherplatz mehr auf dem Datenträger"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        // Formatting through fmt has to give the same text as display(), so log lines and shown
        // messages agree.
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
    EXPECT_TRUE(DavezizorError::busy().is_busy());
    EXPECT_FALSE(DavezizorError::io(gone).is_busy());
    // The code comes back unchanged, so a caller can tell causes apart without parsing the text.
    EXPECT_EQ(DavezizorError::io(gone).code(), gone);
}
