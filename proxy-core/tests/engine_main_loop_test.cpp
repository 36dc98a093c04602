/*
 * Runs the engine's main loop with recording handlers in place of the real ones, to check the
 * order in which it serves its inputs and what makes it end. The fixture keeps both mailbox
 * senders and the stop event, so a test can feed the loop, close an input or stop it from outside.
 * Each handler appends a short string to one shared list, which the tests poll and then compare.
 */
#include "proxy_core/engine/main_loop.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "engine_test_util.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/temp_dir.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using util::Uuid;

namespace {

// What the loop handed to its handlers, in order.
struct Seen {
    // The handlers append while the test body polls, so both methods lock; get() returns a copy
    // that can be compared after the lock is gone.
    std::mutex mutex;
    std::vector<std::string> items;
    void add(std::string item) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return items;
    }
};

// The handler lambdas that return this are plain functions, not coroutines, so an entry is
// recorded at the call itself, before the loop awaits anything.
asio::awaitable<void> done() { co_return; }

class MainLoop : public ::testing::Test {
protected:
    void SetUp() override {
        queue = test_support::QueueFixture(dir / "queue.sqlite").queue();
        ASSERT_TRUE(queue);
    }

    // A loop with recording handlers; the senders stay with the test.
    async::TaskHandle<void> spawn_loop(std::vector<records::TenantRecord> tenants) {
        auto [ltx, lrx] = async::make_mailbox<cloud::LinkEvent>(kLinkEventCapacity);
        auto [rtx, rrx] = async::make_mailbox<connectors::DeviceResult>(kDeviceResultCapacity);
        // ltx and rtx are locals that end with this function, so the copies kept here become the
        // last senders and resetting one closes its mailbox.
        link_tx.emplace(ltx);
        result_tx.emplace(rtx);
        MainLoopContext context(std::move(lrx), std::move(rrx));
        context.tenants = std::move(tenants);
        context.book.queue = queue;
        context.stop = stop;
        Seen* seen_ptr = &seen;
        context.handlers.link_event = [seen_ptr](MainLoopContext&, cloud::LinkEvent e) {
            seen_ptr->add("link " + e.tenant_id);
            return done();
        };
        context.handlers.device_result = [seen_ptr](MainLoopContext&, connectors::DeviceResult r) {
            seen_ptr->add("result " + r.device_id);
            return done();
        };
        context.handlers.retry_job = [seen_ptr](MainLoopContext&, RetryMessage m) {
            seen_ptr->add("retry " + m.tenant_id + " " + m.job_id.to_string());
            return done();
        };
        return async::spawn(runtime.io().get_executor(), main_loop(std::move(context)));
    }

    test_support::TempDir dir{"engine-loop"};
    std::shared_ptr<queue::Queue> queue;
    async::Event stop;
    std::optional<async::Sender<cloud::LinkEvent>> link_tx;
    std::optional<async::Sender<connectors::DeviceResult>> result_tx;
    Seen seen;
    log::CaptureLogs logs;
    // Declared last and so destroyed first, while the list, the event and the queue that a loop
    // may use still exist.
    engine_test::Runtime runtime;
};

}  // namespace

TEST_F(MainLoop, ReceivedJobsAreWrittenAgainOldestFirstBeforeAnyEvent) {
    const Uuid older = Uuid::new_v4(), newer = Uuid::new_v4(), sent = Uuid::new_v4(), other = Uuid::new_v4();
    // Inserted first but with time 20 against 10, so insertion order would give the wrong
    // sequence. The sent job (5) and the one of NOT-BOUND (1) are older still and would lead the
    // list if status or account were ignored.
    ASSERT_TRUE(queue->insert_job(newer, "D1", "{}", 20, "A"));
    ASSERT_TRUE(queue->insert_job(older, "D1", "{}", 10, "A"));
    ASSERT_TRUE(queue->insert_job(sent, "D1", "{}", 5, "A"));
    ASSERT_TRUE(queue->update_job_status(sent, records::JobStatus::SentToDevice, std::nullopt, 6));
    ASSERT_TRUE(queue->insert_job(other, "D1", "{}", 1, "NOT-BOUND"));
    // However early the event comes, the retries are done before the first selection.
    auto loop_task = spawn_loop({engine_test::tenant("A")});
    runtime.run([&]() -> asio::awaitable<void> {
        cloud::LinkEvent event{"A", cloud::LinkEvent::Davezized{}};
        (void)co_await link_tx->send(std::move(event));
    }());
    ASSERT_TRUE(engine_test::eventually([&] { return seen.get().size() == 3; }));
    EXPECT_EQ(seen.get(),
              (std::vector<std::string>{"retry A " + older.to_string(), "retry A " + newer.to_string(), "link A"}));
    stop.set();
    EXPECT_TRUE(loop_task.join_blocking(std::chrono::seconds(30)));
    bool ended = false;
    for (const auto& e : logs.events()) ended = ended || e.message == "Engine beendet";
    EXPECT_TRUE(ended);
}

TEST_F(MainLoop, AClosedResultChannelLeavesTheOtherInputsAndAClosedLinkChannelStops) {
    // With no tenants there is nothing to retry, so the link event is the one entry expected.
    auto loop_task = spawn_loop({});
    result_tx.reset();  // every connector has ended
    runtime.run([&]() -> asio::awaitable<void> {
        cloud::LinkEvent event{"B", cloud::LinkEvent::DavezizFailed{}};
        (void)co_await link_tx->send(std::move(event));
    }());
    ASSERT_TRUE(engine_test::eventually([&] { return seen.get().size() == 1; }));
    EXPECT_FALSE(loop_task.finished());
    link_tx.reset();  // no link left: the loop stops as on the stop signal
    EXPECT_TRUE(loop_task.join_blocking(std::chrono::seconds(30)));
    EXPECT_EQ(seen.get(), std::vector<std::string>{"link B"});
}
