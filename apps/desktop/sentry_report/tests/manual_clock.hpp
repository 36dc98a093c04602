// A monotonic clock that moves only when the test says so; copies share one time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "velmor_daveziz_lib/sentry_report/transport.hpp"

namespace test_clock {

struct ManualClock {
    std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> ticks =
        std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);

    velmor_daveziz_lib::sentry_report::MonotonicClock fn() const {
        return [t = ticks] {
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t->load()));
        };
    }
    void advance(std::chrono::milliseconds d) {
        ticks->fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count());
    }
};

}  // namespace test_clock
