// The command fixture with what the jobs view needs: a queue.sqlite seeded with SQL, an opener that
// records what it was asked to show, and a runtime directory of the test's own in $XDG_RUNTIME_DIR.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "proxy_core/queue/queue.hpp"
#include "test_support/platform.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/sqlite_exec.hpp"

namespace velmor_daveziz_lib::commands::testing {

class RecordingOpener final : public platform::Opener {
public:
    platform::Result<void> open_url(const std::string& url) override {
        urls.push_back(url);
        if (fail) return std::unexpected(*fail);
        return {};
    }
    platform::Result<void> reveal(const std::filesystem::path& path) override {
        revealed.push_back(path);
        if (fail) return std::unexpected(*fail);
        return {};
    }

    std::vector<std::string> urls;
    std::vector<std::filesystem::path> revealed;
    std::optional<platform::PlatformError> fail;
};

// A job id that is easy to tell apart in failures.
inline std::string id(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// A GDT file in code page 437 (bytes above 0x7F, CR LF and a lone LF) and its Base64 text.
inline const std::string kContent =
    "01380006301\r\n0178101Pr\x81"
    "fung\r\n\x84\x94\xe1\n";
inline constexpr std::string_view kContentBase64 = "MDEzODAwMDYzMDENCjAxNzgxMDFQcoFmdW5nDQqElOEK";

class JobFixture : public CommandFixture {
protected:
    JobFixture() {
        if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previous_runtime_ = previous;
        std::filesystem::create_directories(runtime_dir());
        std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
        test_support::set_path_variable("XDG_RUNTIME_DIR", runtime_dir());
        context->shell.opener = &opener;
    }
    ~JobFixture() override {
        if (previous_runtime_) {
            ::setenv("XDG_RUNTIME_DIR", previous_runtime_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

    std::filesystem::path runtime_dir() const { return dir / "run"; }
    // Where the device files of jobs go while $XDG_RUNTIME_DIR is the test's.
    std::filesystem::path job_files() const { return runtime_dir() / "velmor-daveziz"; }

    // Runs SQL on queue.sqlite, creating it with the program's schema first.
    void seed(const std::string& sql) {
        if (!std::filesystem::exists(state->queue_path)) {
            ASSERT_TRUE(test_support::QueueFixture(state->queue_path).queue());
        }
        test_support::raw_exec(state->queue_path, sql);
    }

    // One row of `jobs`; `tenant` is written as given (NULL for none).
    static std::string job(const std::string& id, const std::string& payload, std::string_view status,
                           std::int64_t created_at, std::string_view tenant = "'t1'") {
        return fmt::format("INSERT INTO jobs VALUES ('{}', 'dev', '{}', '{}', NULL, {}, {}, {});", id, payload, status,
                           created_at, created_at, tenant);
    }

    static std::string patient(std::string_view name, std::string_view vorname) {
        return fmt::format(R"({{"nummer":"7","name":"{}","vorname":"{}","geburtsdatum":"01021980","geschlecht":"2"}})",
                           name, vorname);
    }

    static std::string gdt_payload(std::string_view file_fields) {
        return fmt::format(R"({{"type":"gdt_file","patient":{},"file":{{"charset":"cp437","satzart":"6302",{}}}}})",
                           patient("Muster", "Eva"), file_fields);
    }

    // The payload of a job that carries kContent, with further fields of the file before it
    // (`"filename":"A.GDT",`).
    static std::string content_payload(std::string_view before = "") {
        return gdt_payload(
            fmt::format(R"({}"content_base64":"{}","byte_size":{})", before, kContentBase64, kContent.size()));
    }

    static std::string exam_payload(std::string_view name, std::string_view vorname) {
        return fmt::format(R"({{"type":"exam_order","device_id":"dev","untersuchungsart":"EKG","patient":{}}})",
                           patient(name, vorname));
    }

    RecordingOpener opener;

private:
    std::optional<std::string> previous_runtime_;
};

// The permission bits of a path (links not followed).
inline unsigned mode_of(const std::filesystem::path& p) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(p, ec);
    return ec ? 0 : static_cast<unsigned>(status.permissions()) & 07777;
}

}  // namespace velmor_daveziz_lib::commands::testing
