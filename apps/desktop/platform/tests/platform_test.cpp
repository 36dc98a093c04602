/*
 * Checks the platform layer through its public functions: opening a path by way of an Opener,
 * quoting a command line, deriving folders from environment variables and keeping a desktop
 * autostart entry. A recording opener and a lookup built from a map replace the desktop and the
 * process environment, so the tables can fix the expected values. The autostart tests work on real
 * files in temporary folders. Tests share no state, but inside one the steps build on each other:
 * counts and files left by one step are checked by the next. The directory and autostart tests are
 * built only outside Windows.
 */
#include "velmor_daveziz_lib/platform/platform.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace velmor_daveziz_lib::platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// An opener that keeps what it was asked.
struct RecordingOpener final : Opener {
    // Grows by one per call, so its size also shows whether the opener was asked at all.
    std::vector<std::string> urls;
    Result<void> open_url(const std::string& url) override {
        urls.push_back(url);
        return {};
    }
    Result<void> reveal(const fs::path&) override { return {}; }
};

TEST(Platform, OpenPathHandsTheOpenerTheFileAddressOfAnExistingPathOnly) {
    TempDir dir;
    // The space in the name is there to be escaped: it must come out as `%20` in the address.
    fs::create_directories(dir / "Befunde 2026");
    RecordingOpener opener;
    ASSERT_TRUE(open_path(&opener, dir / "Befunde 2026").has_value());
    ASSERT_EQ(opener.urls.size(), 1u);
    EXPECT_TRUE(opener.urls[0].starts_with("file:")) << opener.urls[0];
    EXPECT_TRUE(opener.urls[0].ends_with("/Befunde%202026")) << opener.urls[0];

    // A path that is not there fails before the opener is asked.
    const auto missing = open_path(&opener, dir / "weg");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), PlatformError::Open);
    EXPECT_TRUE(missing.error().display().starts_with("Adresse konnte nicht geöffnet werden: "));
    // Still the one address from the first call, so the missing path added nothing.
    EXPECT_EQ(opener.urls.size(), 1u);

    // The path exists here, so the error can only come from the null opener. Comparing the whole
    // Result fixes the detail text as well as the kind.
    EXPECT_EQ(open_path(nullptr, dir / "Befunde 2026"),
              Result<void>(std::unexpected(PlatformError(PlatformError::Open, "kein Dateimanager"))));
}

TEST(Platform, CommandLinesQuoteWhatWindowsWouldSplitOrUnescape) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    // Inside quotes a backslash run before a quote is doubled. `a b\` becomes `"a b\\"`, since a
    // single backslash would escape the closing quote. In `x\"y` the one backslash becomes two and
    // a third escapes the quote, giving `"x\\\"y"`. An empty argument needs `""`, or it would
    // vanish from the line.
    const Case cases[] = {
        {{"C:\\Programme\\v.exe"}, "C:\\Programme\\v.exe"},
        {{"C:\\Program Files\\v.exe", "--flag"}, "\"C:\\Program Files\\v.exe\" --flag"},
        {{"v", ""}, "v \"\""},
        {{"v", "a\tb"}, "v \"a\tb\""},
        // Backslashes are literal unless a quote follows them.
        {{"v", "a\\b\\"}, "v a\\b\\"},
        {{"v", "a b\\"}, "v \"a b\\\\\""},
        {{"v", "say \"hi\""}, "v \"say \\\"hi\\\"\""},
        {{"v", "x\\\"y"}, "v \"x\\\\\\\"y\""},
        {{"v", "Jürgen"}, "v Jürgen"},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(command_line_of(c.argv), c.line) << c.line;
}

#ifndef _WIN32
Environment env_of(std::map<std::string, std::string> vars) {
    // The map is moved into the lambda, so the Environment stays usable after the caller's map is
    // gone. A missing name gives nullopt while a variable set to nothing gives an empty string;
    // the table below uses both.
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Platform, DirectoriesFollowTheXdgVariables) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<fs::path> data;
        std::optional<fs::path> autostart;
    };
    // Data and autostart fall back to HOME separately, and HOME itself must be absolute: with
    // `relative` both results are nullopt rather than a path below the working directory.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}},
         fs::path("/d/de.velmor.daveziz"),
         fs::path("/c/autostart/de.velmor.daveziz.desktop")},
        {{{"HOME", "/h"}},
         fs::path("/h/.local/share/de.velmor.daveziz"),
         fs::path("/h/.config/autostart/de.velmor.daveziz.desktop")},
        // Relative or empty values are not taken, as the XDG rules say.
        {{{"XDG_DATA_HOME", "rel"}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
         fs::path("/h/.local/share/de.velmor.daveziz"),
         fs::path("/h/.config/autostart/de.velmor.daveziz.desktop")},
        {{}, std::nullopt, std::nullopt},
        {{{"HOME", "relative"}}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const Environment env = env_of(c.vars);
        EXPECT_EQ(data_directory(env, "de.velmor.daveziz"), c.data);
        EXPECT_EQ(autostart_entry(env, "de.velmor.daveziz"), c.autostart);
    }
    EXPECT_EQ(runtime_directory(env_of({{"XDG_RUNTIME_DIR", "/run/user/1000"}}), "de.velmor.daveziz"),
              fs::path("/run/user/1000/de.velmor.daveziz"));
    // The fallback folder is not fixed here, only that there is one and that it does not depend on
    // the working directory.
    EXPECT_TRUE(runtime_directory(env_of({}), "de.velmor.daveziz").is_absolute());
}

TEST(Platform, AutostartEntryIsWrittenReadAndRemoved) {
    TempDir dir;
    // The program path has a space, so the Exec line must quote it. The `autostart` folder does
    // not exist yet; enabling has to make it.
    XdgAutostart autostart(dir / "autostart/de.velmor.daveziz.desktop", "/opt/velmor daveziz/velmor-daveziz",
                           "Velmor Daveziz");
    // No file means "disabled", not a read error.
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
    ASSERT_TRUE(autostart.set_enabled(true).has_value());
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(true));
    const std::string text = read_file(autostart.entry());
    // The line break right after the closing quote proves that no arguments follow the program.
    EXPECT_NE(text.find("Exec=\"/opt/velmor daveziz/velmor-daveziz\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    // Enabling twice and disabling twice change nothing.
    ASSERT_TRUE(autostart.set_enabled(true).has_value());
    ASSERT_TRUE(autostart.set_enabled(false).has_value());
    // This call finds no file to remove and must still succeed.
    ASSERT_TRUE(autostart.set_enabled(false).has_value());
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
    EXPECT_FALSE(fs::exists(autostart.entry()));
}

TEST(Platform, AutostartSwitchedOffByTheUserCountsAsDisabled) {
    struct Case {
        std::string_view text;
        bool enabled;
    };
    // A missing key leaves the entry enabled, and spaces around `=` are allowed. The GNOME key
    // switches the entry off by itself, without `Hidden`.
    const Case cases[] = {
        {"[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=x\nHidden = true\n", false},
        {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        // Keys of another group do not switch the entry.
        {"[Desktop Entry]\nExec=x\n[Desktop Action new]\nHidden=true\n", true},
    };
    for (const Case& c : cases) {
        // A new folder per row, so no row sees the file of the one before.
        TempDir dir;
        write_file(dir / "a.desktop", c.text);
        XdgAutostart autostart(dir / "a.desktop", "/p", "n");
        EXPECT_EQ(autostart.is_enabled(), Result<bool>(c.enabled)) << c.text;
    }
}

TEST(Platform, AutostartFailuresAreErrorsNotAnswers) {
    // A directory where the entry should be: it can be neither read nor replaced.
    TempDir dir;
    // The inner folder keeps `a.desktop` from being empty. An empty directory could be deleted by
    // a plain remove, and the disabling below would then have nothing to fail on.
    fs::create_directories(dir / "a.desktop/inside");
    XdgAutostart autostart(dir / "a.desktop", "/p", "n");
    const auto read = autostart.is_enabled();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), PlatformError::AutostartRead);
    const auto write = autostart.set_enabled(true);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().kind(), PlatformError::AutostartWrite);
    // Failing to remove is reported with the same kind as failing to write.
    const auto remove = autostart.set_enabled(false);
    ASSERT_FALSE(remove.has_value());
    EXPECT_EQ(remove.error().kind(), PlatformError::AutostartWrite);
}

TEST(Platform, AutostartWriteFailsWhenItsFolderCannotBeMade) {
    TempDir dir;
    // With a plain file in the folder's place, creating the parent directory has to fail before
    // any entry can be written.
    write_file(dir / "autostart", "a file where the folder should be");
    XdgAutostart autostart(dir / "autostart/a.desktop", "/p", "n");
    const auto write = autostart.set_enabled(true);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().kind(), PlatformError::AutostartWrite);
    EXPECT_TRUE(write.error().display().starts_with("Autostart-Eintrag konnte nicht geschrieben werden: "));
    // A path through a file cannot hold an entry: that is "not registered", truthfully.
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
}

#endif

}  // namespace
}  // namespace velmor_daveziz_lib::platform
