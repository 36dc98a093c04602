// How messages and debug forms show a carried text: one quoting for paths and texts alike.
#pragma once

#include <string>
#include <string_view>

namespace proxy_core::util {

// `text` in double quotes, with quotes and backslashes escaped, \n, \r, \t and \0 for those control
// characters and \u{1b} (the code in hex) for the others and DEL. Other bytes are copied as they
// are: a caller showing a text that may not be UTF-8 repairs it first.
std::string quoted(std::string_view text);

}  // namespace proxy_core::util
