/*
 * Checks how long a job waits for a busy device, when a waiting job counts as timed out, and how a
 * delayed retry message reaches its mailbox. The first two tests pass in the device table and, for
 * timeouts, the current time, so their results don't depend on waiting. The last one needs a
 * running executor and measures real time.
 */
#include "proxy_core/engine/retry.hpp"

#include <gtest/gtest.h>

#include "engine_test_util.hpp"
#include "proxy_core/log/recording_sink.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using util::Uuid;

namespace {

// The map key is what the lookups go by, so "D" has to match the id the tests pass in and the
// row's `device_id`.
DeviceTable table_with(std::map<std::string, Json> values) {
    DeviceTable table;
    auto config = engine_test::device("D", {});
    config.values = std::move(values);
    table["D"] = DeviceEntry{config, {}};
    return table;
}

}  // namespace

TEST(BusyRetryDelay, TheDevicesValuesAndTheirFallbacks) {
    struct Case {
        const char* name;
        std::map<std::string, Json> values;
        std::chrono::milliseconds expected;
    };
    // A value counts only as a whole number: 12.5 is not cut to 12 but gives the 30 s fallback, as
    // text does.
    const std::vector<Case> cases{
        {"test value", {{"_test_retry_ms", 250}}, 250ms},
        {"test value zero retries at once", {{"_test_retry_ms", 0}}, 0ms},
        {"test value as text is passed over", {{"_test_retry_ms", "250"}, {"retry_intervall_sekunden", 12}}, 12s},
        {"negative test value is passed over", {{"_test_retry_ms", -1}, {"retry_intervall_sekunden", 12}}, 12s},
        {"seconds", {{"retry_intervall_sekunden", 12}}, 12s},
        {"seconds with a fraction", {{"retry_intervall_sekunden", 12.5}}, 30s},
        {"seconds as text", {{"retry_intervall_sekunden", "12"}}, 30s},
        {"other values only", {{"export_dir", "/x"}}, 30s},
        {"no values", {}, 30s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 7 s argument differs from the 30 s fallback on purpose: a known device without a
        // usable value must give 30 s, and only an unknown device gives 7 s.
        EXPECT_EQ(busy_retry_delay(table_with(c.values), "D", 7s), c.expected);
    }
    EXPECT_EQ(busy_retry_delay(table_with({}), "GONE", 7s), 7s);  // the engine's default
}

TEST(JobTimeout, TheDevicesValuesAndWhereTheTimeRunsFrom) {
    const auto now = util::Clock::Instant{} + 10h;
    const std::int64_t unix_now = 1'000'000;
    queue::JobRow row;
    row.uuid = Uuid::new_v4();
    row.device_id = "D";
    row.tenant_id = "A";
    // By its stored time the row is zero seconds old, so the timeouts below can only come from the
    // start instant passed in.
    row.updated_at = unix_now;
    const auto plain = table_with({});

    EXPECT_FALSE(device_job_timeout(plain, now - 29min, now, unix_now, row));
    // The limit is inclusive: 29 minutes is still waiting, exactly 30 is timed out.
    EXPECT_EQ(device_job_timeout(plain, now - 30min, now, unix_now, row), (std::pair{std::string("A"), row.uuid}));
    EXPECT_TRUE(device_job_timeout(table_with({{"_test_timeout_ms", 0}}), now, now, unix_now, row));
    EXPECT_FALSE(device_job_timeout(table_with({{"timeout_minuten", 5}}), now - 4min, now, unix_now, row));
    EXPECT_TRUE(device_job_timeout(table_with({{"timeout_minuten", 5}}), now - 5min, now, unix_now, row));
    // 5.5 is passed over, so the 30 minute default holds; the 29 minute case below would time out
    // if the fraction counted.
    EXPECT_TRUE(device_job_timeout(table_with({{"timeout_minuten", 5.5}}), now - 30min, now, unix_now, row));
    EXPECT_FALSE(device_job_timeout(table_with({{"timeout_minuten", 5.5}}), now - 29min, now, unix_now, row));

    // Without the engine's record (after a restart) the stored update time decides.
    row.updated_at = unix_now - 31 * 60;
    // 31 * 60 = 1860 seconds have passed, over the default's 1800.
    EXPECT_TRUE(device_job_timeout(plain, std::nullopt, now, unix_now, row));
    row.updated_at = unix_now + 3600;  // in the future: just now
    EXPECT_FALSE(device_job_timeout(table_with({{"_test_timeout_ms", 1}}), std::nullopt, now, unix_now, row));
    // The future time counts as age 0, which is below a limit of 1 ms but reaches a limit of 0.
    EXPECT_TRUE(device_job_timeout(table_with({{"_test_timeout_ms", 0}}), std::nullopt, now, unix_now, row));

    row.tenant_id.reset();
    // A row without a tenant yields no timeout even an hour past a zero limit, as the result has
    // to name the tenant.
    EXPECT_FALSE(device_job_timeout(table_with({{"_test_timeout_ms", 0}}), now - 1h, now, unix_now, row));
}

TEST(ScheduleRetry, TheMessageArrivesAfterTheDelayAndAClosedLoopDropsItSilently) {
    engine_test::Runtime runtime;
    log::CaptureLogs logs;
    auto [tx, rx] = async::make_mailbox<RetryMessage>(kRetryChannelCapacity);
    const Uuid job = Uuid::new_v4();
    // Taken before scheduling, so the measured span cannot come out shorter than the delay.
    const auto start = std::chrono::steady_clock::now();
    schedule_retry(runtime.io().get_executor(), RetryMessage{"A", "{}", job}, 250ms, tx);
    auto got = runtime.run([&]() -> asio::awaitable<std::optional<RetryMessage>> {
        auto m = co_await rx.receive();
        if (!m) co_return std::nullopt;
        co_return std::move(*m);
    }());
    ASSERT_TRUE(got);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(got->job_id, job);
    EXPECT_EQ(got->tenant_id, "A");

    // The loop has ended: the timer still fires, its send fails, nothing is logged.
    const auto before = logs.events().size();
    {
        auto [tx2, rx2] = async::make_mailbox<RetryMessage>(kRetryChannelCapacity);
        // `rx2` is destroyed at the end of this block, which closes the receiving side.
        schedule_retry(runtime.io().get_executor(), RetryMessage{"A", "{}", job}, 0ms, tx2);
        tx2.reset();
    }
    // Nothing to wait on but the timer itself: give it a generous moment, then look.
    EXPECT_FALSE(engine_test::eventually([&] { return logs.events().size() > before; }, 300ms));
}
