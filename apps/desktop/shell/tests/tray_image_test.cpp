/*
 * Checks that prepare_tray_image stores the given PNG bytes below a directory and answers with the
 * file's path, and that it answers with a stock icon name plus a warning when there are no bytes
 * or the directory cannot be made.
 */
#include "velmor_daveziz_lib/shell/tray_image.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_support/temp_dir.hpp"

namespace velmor_daveziz_lib::shell {
namespace {

const std::vector<std::uint8_t> kPng{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3};

TEST(TrayImage, WrittenIntoTheRuntimeDirectory) {
    test_support::TempDir dir;
    // Nothing here creates run/icons first, so the call has to make both levels itself.
    const TrayImage image = prepare_tray_image(dir / "run/icons", kPng);
    EXPECT_EQ(image.icon, (dir / "run/icons/velmor-daveziz-tray.png").string());
    EXPECT_FALSE(image.warning.has_value());
    const std::string written = test_support::read_file(dir / "run/icons/velmor-daveziz-tray.png");
    EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.end()), kPng);
}

TEST(TrayImage, MissingOrUnwritableIconFallsBackWithAWarning) {
    test_support::TempDir dir;
    // A regular file in the place of a parent folder makes blocked/icons impossible to create,
    // whatever rights the user running the test has.
    test_support::write_file(dir / "blocked", "a file where the folder should be");
    struct Case {
        std::filesystem::path dir;
        std::optional<std::span<const std::uint8_t>> png;
        std::string_view warning_start;
    };
    const Case cases[] = {
        {dir / "icons", std::nullopt, "Tray-Symbol fehlt im Programm"},
        {dir / "icons", std::span<const std::uint8_t>(), "Tray-Symbol fehlt im Programm"},
        {dir / "blocked/icons", kPng, "Tray-Symbol konnte nicht abgelegt werden: "},
    };
    for (const Case& c : cases) {
        const TrayImage image = prepare_tray_image(c.dir, c.png);
        EXPECT_EQ(image.icon, "application-x-executable");
        ASSERT_TRUE(image.warning.has_value());
        EXPECT_TRUE(image.warning->starts_with(c.warning_start)) << *image.warning;
    }
}

}  // namespace
}  // namespace velmor_daveziz_lib::shell
