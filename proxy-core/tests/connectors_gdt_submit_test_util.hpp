// The submit suites' fixture: an export folder, a device's settings, an order and its ledger.
#pragma once

#include "test_support/gdt_values.hpp"
#include "test_support/platform.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/connectors/gdt/gdt_file.hpp"
#include "proxy_core/connectors/gdt/attachments.hpp"
#include "proxy_core/connectors/gdt/hidden_work.hpp"
#include "proxy_core/connectors/gdt/submit.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "connectors_gdt_test_util.hpp"
#include "fsutil_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/async_runtime.hpp"
#include "test_support/temp_dir.hpp"

namespace submit_test {

using namespace proxy_core;
using connectors::CancelJob;
using connectors::ExamJob;
using connectors::gdt::FileOps;
using connectors::gdt::GdtDavezizor;
using connectors::gdt::RequestLedger;
using connectors::DavezizorError;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

using async_test::run;

// The system's own write and flush behind the seam (a descriptor on POSIX systems, a handle on
// Windows), for seams that change only some calls.
inline std::ptrdiff_t system_write(int fd, const void* data, std::size_t size) {
    // The table of system calls is built on the first call and kept for later ones; a
    // function-local static is initialised once even when several threads arrive together.
    static const FileOps sys = connectors::gdt::system_file_ops();
    return sys.write(fd, data, size);
}
inline int system_fsync(int fd) {
    static const FileOps sys = connectors::gdt::system_file_ops();
    return sys.fsync(fd);
}

// Orders from this helper differ in `nummer` alone, so two calls with the same number describe the
// same patient. The umlauts in the name put non-ASCII text through the submit path.
inline records::ExamOrder order(std::string nummer = "12345") {
    return records::ExamOrder{"dev-1", "EKG01",
                              records::Patient{std::move(nummer), "Müller", "Jürgen", "01021980", "1"}};
}

using test_support::names_in;

// The connector's debug lines, from a capture of the process-wide logger.
class DebugLines {
public:
    struct Line {
        std::string message;
        std::string job_id;
    };
    std::vector<Line> all() const {
        std::vector<Line> out;
        for (const auto& event : capture_.events()) {
            if (event.target != connectors::gdt::kLogTarget || event.level != log::Level::Debug) continue;
            const log::Value* id = event.field("job_id");
            out.push_back(Line{event.message, id ? id->text() : "<none>"});
        }
        return out;
    }
    std::size_t size() const { return all().size(); }
    // Rescans the capture on each call, so an index counts from the start or from the last
    // clear(). An index past the end throws std::out_of_range instead of reading stray memory. The
    // line is returned by value because the vector from all() is a temporary.
    Line operator[](std::size_t i) const { return all().at(i); }
    void clear() { capture_.sink().clear(); }

private:
    log::CaptureLogs capture_;
};

class GdtSubmit : public ::testing::Test {
protected:
    // The connector holds a pointer to the fixture's ledger, so tests can inspect or prepare the
    // same ledger that the connector works with.
    GdtSubmit() : connector("", &ledger) { fs::create_directories(export_dir()); }
    fs::path export_dir() const { return dir / "export"; }
    fs::path request() const { return export_dir() / "EXPORT.GDT"; }

    records::DeviceConfig device(connectors::gdt::SettingValues overrides = {}) const {
        records::DeviceConfig d{"dev-1", "EKG", "gdt", {}, {}};
        d.values = test_support::GdtValues(export_dir(), dir / "import");
        for (auto& [k, v] : overrides) {
            // A null override removes the setting altogether, which lets a test cover a missing
            // key; another value replaces the default or adds a new key.
            if (v.is_null()) {
                d.values.erase(k);
            } else {
                d.values[k] = v;
            }
        }
        return d;
    }

    std::expected<void, DavezizorError> start(const util::Uuid& id, const records::DeviceConfig& d) {
        return run(connector.start_exam(ExamJob{id, order()}, d));
    }
    // A request written by the run before a restart: its ledger is gone with it.
    std::expected<std::filesystem::path, DavezizorError> submit_before_restart(const records::ExamOrder& o) {
        // Submits directly with a ledger that dies on return, so the request file stays in the
        // export folder while the fixture's `ledger` has no record of it.
        RequestLedger lost;
        return connectors::gdt::submit_exam_order(util::Uuid::new_v4(), o, device(), lost);
    }
    std::expected<void, DavezizorError> cancel(const util::Uuid& id, const records::DeviceConfig& d) {
        return run(connector.cancel_exam(CancelJob{id, records::JobStatus::AwaitingResult}, d));
    }

    // Declaration order matters from here on: members are built top down and destroyed bottom up,
    // so the folder, the ledger and the log capture exist before the connector and outlive it.
    test_support::TempDir dir;
    RequestLedger ledger;
    DebugLines lines;
    GdtDavezizor connector;
};

}  // namespace submit_test
