// The one jitter source: random factors that spread retries and back-off over a range.
//
// Code takes a `Jitter&` (the process's in the program); tests pass a seeded or a fixed one so that
// every delay is known. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

namespace proxy_core::util {

class Jitter {
public:
    // Seeded from the system's random device.
    Jitter();
    // The same sequence of factors for the same seed.
    explicit Jitter(std::uint64_t seed);
    // Always the point `position` of the range: 0 gives `low`, 1 gives `high`, 0.5 the middle.
    static Jitter fixed(double position);

    Jitter(const Jitter&) = delete;
    Jitter& operator=(const Jitter&) = delete;

    // A factor drawn uniformly from [low, high) (fixed: the chosen point); `low` when high <= low.
    double factor(double low, double high);

    // `base` times factor(low, high), rounded to the duration's unit.
    template <class Rep, class Period>
    std::chrono::duration<Rep, Period> scale(std::chrono::duration<Rep, Period> base, double low, double high) {
        const double scaled = static_cast<double>(base.count()) * factor(low, high);
        return std::chrono::duration<Rep, Period>(static_cast<Rep>(scaled + (scaled < 0 ? -0.5 : 0.5)));
    }

private:
    struct FixedTag {};
    Jitter(FixedTag, double position) : fixed_(position) {}

    std::mutex mutex_;
    std::mt19937_64 engine_;
    std::optional<double> fixed_;
};

// The process's jitter source.
Jitter& process_jitter();

}  // namespace proxy_core::util
