// The single instance of Windows with real processes: this test program started again as a second
// start (the child test below, which skips itself without its variable), handing over to the
// instance the test holds.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy_core/util/uuid.hpp"
#include "test_support/child_process.hpp"
#include "velmor_daveziz_lib/platform/single_instance.hpp"

namespace velmor_daveziz_lib::platform {
namespace {

constexpr const char* kIdentifierVariable = "VELMOR_SINGLE_INSTANCE_ID";
constexpr const char* kChildTest = "SingleInstanceChild.Claims";
// How the child's claim ended, as its exit code.
constexpr int kHandedOver = 10;
constexpr int kFirst = 11;
constexpr int kFailed = 12;

// An identifier of the test's own, so that parallel runs and the program itself stay apart.
std::string test_identifier() { return "de.velmor.test-" + proxy_core::util::Uuid::new_v4().to_string().substr(0, 8); }

// The second starts an instance received, waited for as they come from its window's thread.
class Received {
public:
    void add(SecondStart start) {
        std::lock_guard lock(mutex_);
        starts_.push_back(std::move(start));
        changed_.notify_all();
    }
    std::vector<SecondStart> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return starts_.size() >= n; });
        return starts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SecondStart> starts_;
};

std::unique_ptr<SingleInstance> claim_first(const std::string& id, Received& received) {
    auto claim = claim_single_instance(id, this_start(), [&](SecondStart s) { received.add(std::move(s)); });
    EXPECT_TRUE(claim) << (claim ? "" : claim.error().display());
    if (!claim || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*claim)) return nullptr;
    return std::move(std::get<std::unique_ptr<SingleInstance>>(*claim));
}

test_support::Ended second_start(const std::string& id, const std::vector<std::string>& extra) {
    std::vector<std::string> args{std::string("--gtest_filter=") + kChildTest};
    args.insert(args.end(), extra.begin(), extra.end());
    return test_support::run_program(test_support::this_program(), args,
                                     {.variables = {{kIdentifierVariable, id}},
                                      .quiet_stdout = true,
                                      .quiet_stderr = false,
                                      .limit = std::chrono::seconds(60)});
}

TEST(SingleInstanceChild, Claims) {
    const char* id = std::getenv(kIdentifierVariable);
    if (id == nullptr) GTEST_SKIP() << "only as the child of the single-instance tests";
    auto claim = claim_single_instance(id, this_start(), [](SecondStart) {});
    if (!claim) std::_Exit(kFailed);
    std::_Exit(std::holds_alternative<HandedOver>(*claim) ? kHandedOver : kFirst);
}

TEST(SingleInstanceWindows, ASecondStartHandsItsArgumentsAndFolderToTheFirstAndEnds) {
    const std::string id = test_identifier();
    Received received;
    auto first = claim_first(id, received);
    ASSERT_TRUE(first);

    const auto ended = second_start(id, {"Befund Ü.gdt", ""});
    EXPECT_TRUE(ended.exited_with(kHandedOver)) << ended.how << "/" << ended.value;
    const auto starts = received.wait_for(1);
    ASSERT_EQ(starts.size(), 1u);
    const SecondStart& s = starts[0];
    ASSERT_EQ(s.arguments.size(), 4u);
    EXPECT_EQ(s.arguments[1], std::string("--gtest_filter=") + kChildTest);
    EXPECT_EQ(s.arguments[2], "Befund Ü.gdt");  // Windows' UTF-16 text, not the code page's
    EXPECT_EQ(s.arguments[3], "");
    EXPECT_EQ(s.working_directory, this_start().working_directory);

    // A second hand-over reaches the same instance.
    EXPECT_TRUE(second_start(id, {}).exited_with(kHandedOver));
    EXPECT_EQ(received.wait_for(2).size(), 2u);

    // Once the instance is gone, the next start is the instance.
    first.reset();
    EXPECT_TRUE(second_start(id, {}).exited_with(kFirst));
}

TEST(SingleInstanceWindows, AnInstanceWithoutItsWindowIsAnErrorNotASecondInstance) {
    const std::string id = test_identifier();
    // The name held as a starting instance holds it before its window exists.
    const std::wstring name(id.begin(), id.end());
    HANDLE held = ::CreateMutexW(nullptr, FALSE, (name + L"-sim").c_str());
    ASSERT_NE(held, nullptr);
    const auto claim = claim_single_instance(
        id, this_start(), [](SecondStart) {}, std::chrono::milliseconds(300));
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().display(), "Die laufende Instanz ist nicht erreichbar: kein Fenster der laufenden Instanz");
    ::CloseHandle(held);

    // With the name free again, the claim is the instance.
    Received received;
    EXPECT_TRUE(claim_first(id, received));
}

}  // namespace
}  // namespace velmor_daveziz_lib::platform
