// The process-wide set-up; it installs once per process, so this program has it to itself.
#include "test_support/platform.hpp"
#include "proxy_core/log/file_writer.hpp"
#include "proxy_core/log/init.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace std::chrono_literals;
namespace vlog = proxy_core::log;
using vlog::Level;

TEST(LogInit, InstallsFromTheEnvironmentAndFlushesOnRequest) {
    // In this style the death test starts the program anew and runs this test from its beginning.
    // The child therefore does its own first installation before it reaches the second call that
    // must abort.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_support::TempDir dir;
    ::setenv("VELMOR_LOG", "velmor_daveziz_lib=debug,nonsense", 1);
    ::setenv("NO_COLOR", "1", 1);
    const auto warning = vlog::init_logging(dir / "data" / "logs");
    // The unusable piece "nonsense" in the variable is not a reason for init_logging to return a
    // warning.
    EXPECT_FALSE(warning) << *warning;
    ASSERT_NE(vlog::default_logger(), nullptr);

    const auto reports = std::make_shared<vlog::RecordingSink>();
    vlog::set_error_report_layer(reports);
    VELMOR_LOG_DEBUG("velmor_daveziz_lib::app_core", "Zustand gebaut", {"jobs", 3});
    VELMOR_LOG_WARN("velmor_daveziz_lib", "Achtung");
    // Refused although it is an error: the variable has a directive for velmor_daveziz_lib only
    // and no bare level for other targets. It must reach neither the files nor the report layer.
    VELMOR_LOG_ERROR("proxy_core::engine", "nicht gewählt");
    // Has to come before the files are read, or lines not yet written could be missing from the
    // text.
    EXPECT_TRUE(vlog::flush(500ms));

    std::string text;  // every file of the directory, in case UTC midnight just passed
    for (const auto& entry : std::filesystem::directory_iterator(dir / "data" / "logs")) {
        EXPECT_TRUE(entry.path().filename().string().starts_with("velmor-connect.")) << entry.path();
        text += test_support::read_file(entry.path());
    }
    EXPECT_NE(text.find(" DEBUG velmor_daveziz_lib::app_core: Zustand gebaut jobs=3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  WARN velmor_daveziz_lib: Achtung\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("proxy_core"), std::string::npos) << text;
    // The debug event is in the files but not here, since the report layer takes warnings and
    // errors only.
    ASSERT_EQ(reports->events().size(), 1u);
    EXPECT_EQ(reports->events()[0].message, "Achtung");

    EXPECT_DEATH(vlog::init_logging(dir / "other"), "zweites Mal");
}
