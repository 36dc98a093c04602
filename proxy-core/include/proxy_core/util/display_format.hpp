// One fmt formatter for every type with a display text: a value of a type that offers
// `display() const` (the German text of an error) is formatted as that text, so "{}" shows what the
// user sees, with the format specifications of a string ("{:>20}").
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace proxy_core::util {

template <class T>
concept HasDisplayText = requires(const T& value) {
    { value.display() } -> std::convertible_to<std::string_view>;
};

}  // namespace proxy_core::util

template <class T>
    requires proxy_core::util::HasDisplayText<T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const T& value, FormatContext& ctx) const {
        const auto& text = value.display();  // a temporary string lives to the end of the statement
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};
