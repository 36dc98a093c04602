/*
 * Lays the version record into the program's constant data at compile time and finds such a record
 * again in the bytes of a program file. Both directions use kProgramVersionTag, so a changed tag
 * no longer finds the records of files built before.
 */
#include "velmor_daveziz_lib/config/program_version.hpp"

#include <array>

#include "velmor_daveziz_lib/config/app_config.hpp"

namespace velmor_daveziz_lib::config {

namespace {

constexpr std::size_t kRecordSize = kProgramVersionTag.size() + kVersion.size();

// The extra array element holds the closing NUL. kRecordSize leaves it out, so the view from
// program_version_record() ends with the version's last character.
constexpr std::array<char, kRecordSize + 1> make_record() {
    std::array<char, kRecordSize + 1> out{};
    std::size_t i = 0;
    for (const char c : kProgramVersionTag) out[i++] = c;
    for (const char c : kVersion) out[i++] = c;
    out[i] = '\0';
    return out;
}

// Kept even where nothing reads it at run time: the record is there for whoever reads the file.
[[gnu::used]] constexpr std::array<char, kRecordSize + 1> kRecord = make_record();

bool version_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
}

}  // namespace

std::string_view program_version_record() { return {kRecord.data(), kRecordSize}; }

std::optional<std::string> version_in_program_file(std::string_view bytes) {
    std::optional<std::string> found;
    for (auto at = bytes.find(kProgramVersionTag); at != std::string_view::npos;
         at = bytes.find(kProgramVersionTag, at + 1)) {
        const auto rest = bytes.substr(at + kProgramVersionTag.size());
        // Bounded by the bytes themselves and not by a NUL, so a record at the very end is still
        // read.
        std::size_t length = 0;
        while (length < rest.size() && version_byte(rest[length])) ++length;
        if (length == 0) continue;
        const auto version = rest.substr(0, length);
        if (found && *found != version) return std::nullopt;
        found = std::string(version);
    }
    return found;
}

}  // namespace velmor_daveziz_lib::config
