// Saturating integer arithmetic for sums that involve numbers from outside (the cloud's
// `expires_in`, retention settings, poll intervals): the result clamps at the type's bounds instead
// of overflowing, so a huge or hostile value makes a far-future (or far-past) instant, never a wrap.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

namespace proxy_core::util {

template <std::integral T>
constexpr T saturating_add(T a, T b) {
    T r{};
    if (!__builtin_add_overflow(a, b, &r)) return r;
    if constexpr (std::is_signed_v<T>) {
        return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return std::numeric_limits<T>::max();
    }
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) {
    T r{};
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    if constexpr (std::is_signed_v<T>) {
        return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return T{0};
    }
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) {
    T r{};
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    if constexpr (std::is_signed_v<T>) {
        return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    } else {
        return std::numeric_limits<T>::max();
    }
}

namespace detail {
__extension__ using Int128 = __int128;
constexpr std::int64_t clamp_to_i64(Int128 v) {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}
}  // namespace detail

// A signed instant plus an unsigned count (e.g. now + a u64 number of seconds from a setting).
constexpr std::int64_t saturating_add_unsigned(std::int64_t a, std::uint64_t b) {
    return detail::clamp_to_i64(detail::Int128{a} + detail::Int128{b});
}

// A signed instant minus an unsigned count (e.g. now - retention), clamped at the minimum.
constexpr std::int64_t saturating_sub_unsigned(std::int64_t a, std::uint64_t b) {
    return detail::clamp_to_i64(detail::Int128{a} - detail::Int128{b});
}

}  // namespace proxy_core::util
