// The program's version as a record inside its own file, so that a program file, such as an update
// package on this platform, tells which version it is before anyone runs or installs it.
//
// Record: the tag kProgramVersionTag directly followed by the version text; the version ends at the
// first byte that cannot stand in a semantic version (the program keeps the record as a
// NUL-terminated string in its read-only data; a text file may end it with a line break).
//
// Contract:
//   * program_version_record() is this build's record (tag + kVersion), and the program file holds
//     it whatever else the linker drops; product_info() takes its version text from it.
//   * version_in_program_file() gives the version of the record in the bytes of a program file;
//     none when there is no record, or when records name different versions. The tag followed by
//     no version (the reader's own copy of the tag) is no record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor_daveziz_lib::config {

inline constexpr std::string_view kProgramVersionTag = "velmor-daveziz-program-version=";

std::string_view program_version_record();

std::optional<std::string> version_in_program_file(std::string_view bytes);

}  // namespace velmor_daveziz_lib::config
