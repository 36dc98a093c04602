// Small text rules shared by the requests to the cloud: addresses built from the base address, and
// lengths counted in characters rather than bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace proxy_core::http {

// `text` without every "/" at its end (a multi-byte character is never cut: "/" is one byte).
std::string_view strip_trailing_slashes(std::string_view text);
// `text` without every "/" at its start.
std::string_view strip_leading_slashes(std::string_view text);
// The number of characters (Unicode scalar values) of UTF-8 `text`; a byte that belongs to no
// well-formed sequence counts as one.
std::size_t character_count(std::string_view text);
// The byte length of the first `n` characters of `text` (all of it when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t n);

}  // namespace proxy_core::http
