#include "proxy_core/engine/retry.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proxy_core/async/task.hpp"

namespace proxy_core::engine {

namespace {

// A setting given as a JSON number holding a non-negative integer; none for anything else.
std::optional<std::uint64_t> whole_number(const std::map<std::string, nlohmann::json>& values, const char* key) {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    const nlohmann::json& value = it->second;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
    return std::nullopt;
}

// Milliseconds from the hidden test key, else the setting in `unit`s, else `fallback` (also for a
// setting of the wrong kind).
std::chrono::milliseconds device_duration(const DeviceTable& devices, std::string_view device_id, const char* test_key,
                                          const char* key, std::chrono::milliseconds unit,
                                          std::chrono::milliseconds fallback) {
    auto it = devices.find(device_id);
    if (it == devices.end() || it->second.config.values.empty()) return fallback;
    const auto& values = it->second.config.values;
    if (auto ms = whole_number(values, test_key)) return std::chrono::milliseconds(*ms);
    auto count = whole_number(values, key);
    if (!count) return fallback;
    // Saturate instead of wrapping: a huge setting means "practically never".
    const auto max_units = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / unit.count());
    return unit * static_cast<std::int64_t>(std::min(*count, max_units));
}

asio::awaitable<void> retry_ticker_task(RetryMessage message, std::chrono::milliseconds delay,
                                        async::Sender<RetryMessage> retry_tx) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    (void)co_await retry_tx.send(std::move(message));  // a loop that has ended drops it, silently
}

}  // namespace

std::chrono::milliseconds busy_retry_delay(const DeviceTable& devices, std::string_view device_id,
                                           std::chrono::milliseconds engine_default) {
    if (!devices.contains(device_id)) return engine_default;
    return device_duration(devices, device_id, "_test_retry_ms", "retry_intervall_sekunden", std::chrono::seconds(1),
                           kDefaultDeviceRetry);
}

std::chrono::milliseconds job_timeout(const DeviceTable& devices, std::string_view device_id) {
    return device_duration(devices, device_id, "_test_timeout_ms", "timeout_minuten", std::chrono::minutes(1),
                           kDefaultJobTimeout);
}

std::optional<std::pair<std::string, util::Uuid>> device_job_timeout(const DeviceTable& devices,
                                                                     std::optional<DispatchTimes::Instant> entered_at,
                                                                     DispatchTimes::Instant monotonic_now,
                                                                     std::int64_t unix_now, const queue::JobRow& row) {
    if (!row.tenant_id) return std::nullopt;
    const auto limit = job_timeout(devices, row.device_id);
    std::chrono::milliseconds elapsed{0};
    if (entered_at) {
        elapsed = std::max(std::chrono::milliseconds(0),
                           std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now - *entered_at));
    } else {
        // An update time in the future (a clock set back) counts as just now.
        const std::int64_t seconds = unix_now > row.updated_at ? unix_now - row.updated_at : 0;
        elapsed = std::chrono::seconds(seconds);
    }
    if (elapsed < limit) return std::nullopt;
    return std::pair{*row.tenant_id, row.uuid};
}

void schedule_retry(const asio::any_io_executor& executor, RetryMessage message, std::chrono::milliseconds delay,
                    async::Sender<RetryMessage> retry_tx) {
    // Detached on purpose: the timer outlives a stopped engine and then finds the channel closed.
    (void)async::spawn(executor, retry_ticker_task(std::move(message), delay, std::move(retry_tx)));
}

asio::awaitable<bool> retry_after_busy_delay(MainLoopContext& ctx, RetryMessage message, std::string_view device_id) {
    if (!ctx.retry_tx) co_return false;  // no loop to come back to
    const auto delay = busy_retry_delay(ctx.devices_by_id, device_id, ctx.busy_retry_delay);
    // The executor first: no temporaries in an expression with a co_await (see async/task.hpp).
    const auto executor = co_await asio::this_coro::executor;
    schedule_retry(executor, std::move(message), delay, *ctx.retry_tx);
    co_return true;
}

}  // namespace proxy_core::engine
