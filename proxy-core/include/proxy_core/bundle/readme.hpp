// "README.txt", the first entry of every diagnostics bundle: a short German text for support and
// for the user who sends the bundle. It names version and platform, explains each entry, says what
// the bundle leaves out, warns that file names may carry personal data, names the only recipient
// and lists the warnings gathered while the bundle was built.
//
// The text is UTF-8 without byte order mark, every line (the last included) ends with one line
// feed, there are no tabs. Apart from version, platform and warnings it is fixed: no date, no path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/bundle/input.hpp"

namespace proxy_core::bundle {

// The maker's support address, the only recipient a bundle may go to.
inline constexpr std::string_view kSupportEmail = "support@velmor.de";

std::string bundle_readme(const DebugBundleInput& input, const std::vector<std::string>& warnings);

}  // namespace proxy_core::bundle
