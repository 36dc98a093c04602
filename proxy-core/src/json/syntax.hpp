// What the passes over a JSON text share: the nesting bound and the blanks between tokens.
#pragma once

#include <cstddef>

namespace proxy_core::json::detail {

// The deepest nesting a text may have.
inline constexpr std::size_t kMaxDepth = 512;

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace proxy_core::json::detail
