// How messages and debug forms show a carried text: one quoting for paths and texts alike.
#pragma once

#include <string>
#include <string_view>

namespace proxy_core::util {

// `text` in double quotes, with quotes and backslashes escaped, \n, \r, \t and \0 for those control
// characters and \u{1b} (the code in hex) for the others and DEL. Other bytes are copied as they
// are: a caller showing a text that may not be UTF-8 repairs it first.
std::string quoted(std::string_view text);

// `text` as it is, but with its control characters escaped as quoted() escapes them: a text shown
// plainly inside a line of its own, such as a log message, cannot break that line or colour it.
std::string controls_escaped(std::string_view text);

}  // namespace proxy_core::util
