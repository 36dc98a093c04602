/*
 * Picks a random factor within a range, or one at a fixed position for repeatable results.
 */
#include "proxy_core/util/jitter.hpp"

namespace proxy_core::util {

namespace {
std::uint64_t random_seed() {
    std::random_device device;
    // Two draws of 32 bits fill the 64-bit seed.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}
}  // namespace

Jitter::Jitter() : engine_(random_seed()) {}

Jitter::Jitter(std::uint64_t seed) : engine_(seed) {}

Jitter Jitter::fixed(double position) { return Jitter(FixedTag{}, position); }

double Jitter::factor(double low, double high) {
    // Written as a negation so that equal or reversed bounds and NaN all end here.
    if (!(high > low)) return low;
    // Position 0.5 between 2 and 4 gives 3.
    if (fixed_) return low + (high - low) * *fixed_;
    std::lock_guard lock(mutex_);
    // uniform_real_distribution gives [low, high); the closed end is immaterial for spreading delays.
    return std::uniform_real_distribution<double>(low, high)(engine_);
}

Jitter& process_jitter() {
    static Jitter jitter;
    return jitter;
}

}  // namespace proxy_core::util
