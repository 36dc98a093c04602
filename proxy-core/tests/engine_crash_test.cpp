// The crash windows between a device's folders and the queue. A child process (this test binary
// started again with only its child test selected) runs the engine with one device and one account
// and ends itself at one point of the work, as a crash there would; the restart in this process must
// find one result per result file and every request in place. Two windows need no crash: an answer
// that comes after the import gave up waiting, and a cancel whose way back fails; the restart there
// is an engine restart inside this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connectors_gdt_test_util.hpp"
#include "engine_test_util.hpp"
#include "child_process.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/connectors/gdt/submit.hpp"
#include "proxy_core/engine/main_loop.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = proxy_core;
using engine_test::eventually;
using pc::connectors::DeviceResult;
using pc::util::Uuid;

constexpr const char* kDirVariable = "VELMOR_CRASH_DIR";
constexpr const char* kPointVariable = "VELMOR_CRASH_POINT";
constexpr const char* kChildTest = "EngineCrashChild.RunsTheEngineUntilItsEndPoint";
constexpr int kEndedAtThePoint = 42;

// The device's folders and the data directory: the same for the child and for the restart.
struct Place {
    fs::path dir;
    fs::path import_dir() const { return dir / "import"; }
    fs::path export_dir() const { return dir / "export"; }
    fs::path spool_dir() const { return dir / "spool"; }
    fs::path request() const { return export_dir() / "EXPORT.GDT"; }
    pc::records::DeviceConfig device() const {
        auto d = engine_test::device("D1", {"CA"});
        d.values = test_support::GdtValues(export_dir(), import_dir()).watched();
        return d;
    }
    std::shared_ptr<pc::queue::Queue> open_queue() const {
        auto opened = pc::queue::Queue::open(dir / "queue.sqlite");
        if (!opened) throw std::runtime_error(opened.error().display());
        return std::make_shared<pc::queue::Queue>(std::move(*opened));
    }
    std::size_t stored_results() const {
        auto rows = open_queue()->pending_results();
        if (!rows) throw std::runtime_error(rows.error().display());
        return rows->size();
    }
};

pc::records::ExamOrder order(std::string nummer = "12345") {
    return pc::records::ExamOrder{"D1", "EKG01",
                                  pc::records::Patient{std::move(nummer), "Muster", "Erika", "01021980", "2"}};
}

// Forwards results to the main loop once the gate is open: an engine that is slow to answer.
asio::awaitable<void> relay(pc::async::Receiver<DeviceResult> from, pc::async::Sender<DeviceResult> to,
                            pc::async::Event gate) {
    for (;;) {
        auto result = co_await from.receive();
        if (!result) co_return;
        (void)co_await gate.wait();
        if (!co_await to.send(std::move(*result))) co_return;
    }
}

// The engine's main loop with the device's connector running, as the program runs them, less the
// cloud: the account's upload channel is held here.
class DeviceEngine {
public:
    explicit DeviceEngine(const Place& place, pc::connectors::gdt::RunOptions options = {}, bool gated = false)
        : queue(place.open_queue()) {
        auto [ltx, lrx] = pc::async::make_mailbox<pc::cloud::LinkEvent>(pc::engine::kLinkEventCapacity);
        auto [rtx, rrx] = pc::async::make_mailbox<DeviceResult>(pc::engine::kDeviceResultCapacity);
        link_tx_.emplace(ltx);
        pc::engine::MainLoopContext ctx(std::move(lrx), std::move(rrx));
        ctx.spool_dir = place.spool_dir();
        ctx.archive_dir = place.dir / "archiv";
        ctx.tenants = {engine_test::tenant("A", "CA")};
        ctx.timeout_check_interval = std::chrono::hours(1);
        ctx.retention_interval = std::chrono::hours(1);
        ctx.book.queue = queue;
        ctx.stop = stop_;
        auto registry = std::make_shared<pc::engine::DavezizorRegistry>();
        auto connector = std::make_shared<pc::connectors::gdt::GdtDavezizor>(
            place.spool_dir(), &pc::connectors::gdt::process_request_ledger(), pc::connectors::gdt::system_file_ops(),
            std::move(options));
        registry->register_connector(connector);
        ctx.registry = registry;
        const auto device = place.device();
        ctx.devices_by_id[device.id] = pc::engine::DeviceEntry{device, connector->capabilities()};
        auto [utx, urx] = pc::async::make_mailbox<Uuid>(pc::engine::kUploadChannelCapacity);
        uploads_.emplace(std::move(urx));
        ctx.links.insert_or_assign("A", pc::engine::LinkControl{{}, {}, pc::engine::StopSender{}, {}, utx, {}});
        auto executor = runtime_.io().get_executor();
        if (gated) {
            auto [gtx, grx] = pc::async::make_mailbox<DeviceResult>(pc::engine::kDeviceResultCapacity);
            relay_ = pc::async::spawn(executor, relay(std::move(grx), rtx, gate_));
            ctx.connector_tasks.push_back(
                pc::async::spawn(executor, pc::engine::connector_run_task(device, connector, gtx)));
        } else {
            ctx.connector_tasks.push_back(
                pc::async::spawn(executor, pc::engine::connector_run_task(device, connector, rtx)));
        }
        rtx.reset();
        loop_ = pc::async::spawn(executor, pc::engine::main_loop(std::move(ctx)));
    }
    ~DeviceEngine() { stop(); }

    void stop() {
        if (!loop_) return;
        stop_.set();
        gate_.set();
        EXPECT_TRUE(loop_->join_blocking(std::chrono::seconds(30)));
        loop_.reset();
        if (relay_) {
            relay_->abort();
            EXPECT_TRUE(relay_->join_blocking(std::chrono::seconds(30)));
            relay_.reset();
        }
    }
    void open_gate() { gate_.set(); }

    std::shared_ptr<pc::queue::Queue> queue;

private:
    engine_test::Runtime runtime_;
    pc::async::Event stop_;
    pc::async::Event gate_;
    std::optional<pc::async::Sender<pc::cloud::LinkEvent>> link_tx_;
    std::optional<pc::async::Receiver<Uuid>> uploads_;
    std::optional<pc::async::TaskHandle<void>> loop_;
    std::optional<pc::async::TaskHandle<void>> relay_;
};

// Runs the child until it ends; its exit code (-1 when it did not exit by itself).
int run_child(const Place& place, const std::string& point) {
    const auto ended =
        child_process::run_test(kChildTest, {{kDirVariable, place.dir.string()}, {kPointVariable, point}});
    return ended.how == child_process::Ended::Exited ? ended.value : -1;
}

// A result file written as a device does: elsewhere first, then renamed in whole.
void drop_result(const Place& place, const std::string& name, const gdt_test::Fields& fields) {
    const fs::path staging = place.dir / "staging" / name;
    gdt_test::write_bytes(staging, gdt_test::gdt_bytes(fields, gdt::encoding::GdtCharset::Iso8859_15));
    fs::rename(staging, place.import_dir() / name);
}

std::vector<std::string> hidden_in(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& name : gdt_test::names_in(dir)) {
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

class EngineCrash : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(place.import_dir());
        fs::create_directories(place.export_dir());
    }
    test_support::TempDir tmp{"engine-crash"};
    Place place{tmp.path()};
};

// A result with an attachment, so that a second reading would also copy the attachment again.
void drop_result_with_attachment(const Place& place) {
    gdt_test::write_bytes(place.import_dir() / "bild.pdf", "%PDF");
    drop_result(place, "R1.GDT", {{8000, "6310"}, {3000, "1"}, {8410, "K"}, {8420, "5"}, {6305, "bild.pdf"}});
}

// The import empties the folder before it drops the copies a second reading made: the state to
// check is reached when both are done.
bool import_dir_empty_and_one_copy_spooled(const Place& place) {
    return gdt_test::names_in(place.import_dir()).empty() && gdt_test::names_in(place.spool_dir()).size() == 1;
}

// What a restart must leave: one stored result, nothing left in the import directory, and in the
// spool only the stored result's copy.
void expect_one_result_and_nothing_left(const Place& place) {
    auto rows = place.open_queue()->pending_results();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(gdt_test::names_in(place.import_dir()), std::vector<std::string>{});
    EXPECT_EQ(gdt_test::names_in(place.spool_dir()), std::vector<std::string>{rows->front().uuid.to_string()});
}

TEST_F(EngineCrash, AResultStoredJustBeforeACrashIsNotStoredAgain) {
    drop_result_with_attachment(place);
    ASSERT_EQ(run_child(place, "stored"), kEndedAtThePoint);
    // Stored, and every source file still in place.
    EXPECT_EQ(place.stored_results(), 1u);
    EXPECT_EQ(gdt_test::names_in(place.import_dir()), (std::vector<std::string>{"R1.GDT", "bild.pdf"}));

    DeviceEngine restart(place);
    ASSERT_TRUE(eventually([&] { return import_dir_empty_and_one_copy_spooled(place); }));
    restart.stop();
    expect_one_result_and_nothing_left(place);
}

TEST_F(EngineCrash, ADeleteCutShortByACrashIsFinishedAtTheNextStart) {
    drop_result_with_attachment(place);
    ASSERT_EQ(run_child(place, "claimed"), kEndedAtThePoint);
    // The attachment was taken to its hidden name; the result file, which goes last, was not reached.
    EXPECT_EQ(place.stored_results(), 1u);
    const auto hidden = hidden_in(place.import_dir(), ".velmor-dispose-");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_TRUE(hidden[0].starts_with(".velmor-dispose-bild.pdf~")) << hidden[0];
    EXPECT_TRUE(fs::exists(place.import_dir() / "R1.GDT"));

    DeviceEngine restart(place);
    ASSERT_TRUE(eventually([&] { return import_dir_empty_and_one_copy_spooled(place); }));
    restart.stop();
    expect_one_result_and_nothing_left(place);
}

TEST_F(EngineCrash, AnAnswerAfterTheImportGaveUpIsNotASecondResultAtTheRestart) {
    pc::log::CaptureLogs logs;
    pc::connectors::gdt::RunOptions impatient;
    impatient.import.answer_limit = std::chrono::milliseconds(1);
    DeviceEngine slow(place, impatient, /*gated=*/true);
    drop_result_with_attachment(place);
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : logs.events()) {
            if (e.message.starts_with("Keine Antwort auf das Ergebnis innerhalb von")) return true;
        }
        return false;
    }));
    // The engine stores it after all; the file stays, since the import no longer waits.
    slow.open_gate();
    ASSERT_TRUE(eventually([&] { return place.stored_results() == 1; }));
    slow.stop();
    EXPECT_EQ(gdt_test::names_in(place.import_dir()), (std::vector<std::string>{"R1.GDT", "bild.pdf"}));

    DeviceEngine restart(place);
    ASSERT_TRUE(eventually([&] { return import_dir_empty_and_one_copy_spooled(place); }));
    restart.stop();
    expect_one_result_and_nothing_left(place);
}

TEST_F(EngineCrash, ARequestSetAsideWhenTheProgramEndedIsBackAtTheNextStart) {
    ASSERT_EQ(run_child(place, "cancel"), kEndedAtThePoint);
    EXPECT_FALSE(fs::exists(place.request()));
    EXPECT_EQ(hidden_in(place.export_dir(), ".velmor-cancel-").size(), 1u);

    DeviceEngine restart(place);
    ASSERT_TRUE(eventually([&] { return fs::exists(place.request()); }));
    restart.stop();
    auto expected = pc::connectors::gdt::prepare_exam_request(order(), place.device());
    ASSERT_TRUE(expected);
    EXPECT_EQ(gdt_test::read_bytes(place.request()), expected->bytes);
    EXPECT_EQ(gdt_test::names_in(place.export_dir()), std::vector<std::string>{"EXPORT.GDT"});
}

TEST_F(EngineCrash, ARequestThatACancelCouldNotPutBackIsBackAfterAnEngineRestart) {
    DeviceEngine first(place);
    pc::connectors::gdt::RequestLedger ledger;
    const Uuid earlier = Uuid::new_v4(), later = Uuid::new_v4();
    ASSERT_TRUE(pc::connectors::gdt::submit_exam_order(earlier, order(), place.device(), ledger));
    fs::remove(place.request());  // the device took it
    ASSERT_TRUE(pc::connectors::gdt::submit_exam_order(later, order(), place.device(), ledger));
    const std::string laters_request = gdt_test::read_bytes(place.request());

    // The earlier job is cancelled; while the later job's request is set aside for the comparison,
    // a third request takes the name, so the later one cannot go back.
    pc::connectors::gdt::CancelSeams seams;
    seams.after_set_aside = [&](const fs::path&) { gdt_test::write_bytes(place.request(), "newer"); };
    auto cancelled =
        pc::connectors::gdt::cancel_request(earlier, pc::records::JobPayload{order()}, place.device(), ledger, seams);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code(), std::errc::file_exists);
    EXPECT_EQ(hidden_in(place.export_dir(), ".velmor-cancel-").size(), 1u);

    // The device takes the newer request; the engine restarts inside the running program.
    fs::remove(place.request());
    first.stop();
    DeviceEngine again(place);
    ASSERT_TRUE(eventually([&] { return fs::exists(place.request()); }));
    again.stop();
    EXPECT_EQ(gdt_test::read_bytes(place.request()), laters_request);
    EXPECT_EQ(gdt_test::names_in(place.export_dir()), std::vector<std::string>{"EXPORT.GDT"});
}

// The child: started by the tests above with the place and the point where it ends itself, as a
// crash there would end it. Without them it has nothing to do.
TEST(EngineCrashChild, RunsTheEngineUntilItsEndPoint) {
    const char* dir = std::getenv(kDirVariable);
    const char* point = std::getenv(kPointVariable);
    if (!dir || !point) GTEST_SKIP() << "runs only as the child of the EngineCrash tests";
    const Place place{dir};
    const std::string at = point;
    auto end_here = [](const fs::path&) { child_process::end_here(kEndedAtThePoint); };
    if (at == "cancel") {
        pc::connectors::gdt::RequestLedger ledger;
        const Uuid job = Uuid::new_v4();
        if (!pc::connectors::gdt::submit_exam_order(job, order(), place.device(), ledger)) child_process::end_here(3);
        pc::connectors::gdt::CancelSeams seams{end_here};
        (void)pc::connectors::gdt::cancel_request(job, pc::records::JobPayload{order()}, place.device(), ledger, seams);
        child_process::end_here(4);  // the cancel always sets the request aside first
    }
    pc::connectors::gdt::RunOptions options;
    if (at == "stored") options.import.before_dispose = end_here;
    if (at == "claimed") options.import.after_claim = end_here;
    DeviceEngine engine(place, options);
    // The point comes within a few polls; a child that never reaches it ends on its own.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    child_process::end_here(5);
}

}  // namespace
