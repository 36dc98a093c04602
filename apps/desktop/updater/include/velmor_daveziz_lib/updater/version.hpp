// Semantic versions (Semantic Versioning 2.0.0) and their order, for deciding whether an offered or
// staged update is newer than the running program.
//
// Contract:
//   * parse_version accepts exactly MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]: the three numbers as
//     unsigned 64-bit values without leading zeros, pre-release and build as dot-separated
//     non-empty identifiers of ASCII letters, digits and hyphens (numeric pre-release identifiers
//     without leading zeros). No prefix ("v1.0.0"), no surrounding space.
//   * compare orders by the three numbers, then by pre-release: a version with a pre-release ranks
//     below the same version without one; identifiers compare one by one, numeric ones by value
//     and below alphanumeric ones, alphanumeric ones in ASCII order; with all shared identifiers
//     equal the shorter list ranks lower.
//   * Last by build metadata: none ranks below any, otherwise identifier by identifier as for the
//     pre-release. So 1.0.0+2 is newer than 1.0.0. That a package whose own version is 1.0.0,
//     offered as 1.0.0+2, would then be installed again at every start is guarded where packages
//     are taken (Installer::check_package), not here.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_daveziz_lib::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // empty: none
    std::vector<std::string> build;        // empty: none
};

std::optional<Version> parse_version(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);

// True when both texts are semantic versions and `candidate` ranks strictly above `running`.
bool is_newer(std::string_view candidate, std::string_view running);

}  // namespace velmor_daveziz_lib::updater
