/*
 * Supplies the values that describe the desktop program: its window, tray entry, start address,
 * page policy, update section and version data. The functions keep no state and build fresh values
 * from constants, so callers may use them in any order. The longest path is the page policy: a
 * report address has its placeholders replaced, is parsed, is cut down to its origin and lands in
 * connect-src. Product data joins the checked numbers of kVersion with the text held in the
 * version record.
 */
#include "velmor_daveziz_lib/config/app_config.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "proxy_core/defaults/defaults.hpp"
#include "velmor_daveziz_lib/config/program_version.hpp"
#include "velmor_daveziz_lib/sentry_report/dsn.hpp"

// Written by the build (see this module's CMakeLists.txt).
extern "C" const char velmor_build_commit[];
// Declared without a size, so readers depend on the closing NUL to find the end of the text.
extern "C" const char velmor_build_time[];

namespace velmor_daveziz_lib::config {

namespace {

// The update-signature public key. Its private half is kept by the maker's release process, never
// in the source tree.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODExODNGRjM4RTM2QzNERApSV1Rkd3phTzh6OFlnV2FyeHIrWHdrdko3T1cxY2w0NU5PV2l4VmRHM1pGM2FZeVRvOW84M1lneAo=";
// Starts with a slash because updater_section() appends it directly to the endpoint. The double
// braces reach the result unchanged, since the parts are joined with + and not passed through fmt,
// which would turn "{{" into "{".
constexpr std::string_view kUpdatePath = "/daveziz/pointer-stable-{{target}}-{{arch}}/current/latest.json";

}  // namespace

std::string page_origin() { return fmt::format("{}://{}", kAssetScheme, kAssetHost); }

std::string start_url() { return page_origin() + "/" + main_window().url; }

WindowConfig main_window() {
    return WindowConfig{
        .label = std::string(kMainWindowLabel),
        .url = "index.html",
        .title = std::string(kProductName),
        .width = 1200,
        .height = 700,
        .min_width = 600,
        .min_height = 400,
    };
}

TrayEntry tray_entry() { return TrayEntry{.id = "main", .icon_file = "icons/tray.png", .icon_as_template = true}; }

std::optional<std::string> report_origin(std::string_view dsn) {
    const auto parsed = sentry_report::parse_dsn(dsn);
    if (!parsed) return std::nullopt;
    std::string origin = parsed->scheme + "://" + parsed->host;
    if (parsed->port) origin += fmt::format(":{}", *parsed->port);
    return origin;
}

namespace {

// The origin of an address whose key and project may still be placeholders: the host is what the
// policy needs, so the placeholder parts are stood in for before parsing.
std::optional<std::string> origin_of_built_in(std::string_view dsn) {
    std::string text(dsn);
    const std::string_view word = proxy_core::defaults::kPlaceholderWord;
    const std::size_t at = text.find('@');
    if (at != std::string::npos) {
        // Searching from the front finds the word in the key, searching from the back the one in
        // the project. Each is replaced on its own, so an address that holds just one of them is
        // handled too.
        const std::size_t key = text.find(word);
        if (key != std::string::npos && key < at) text.replace(key, word.size(), "0");
        const std::size_t project = text.rfind(word);
        if (project != std::string::npos && project > at) text.replace(project, word.size(), "0");
    }
    return report_origin(text);
}

}  // namespace

// No argument selects the built-in address. An argument that does not parse does not fall back to
// it; connect-src then stays at 'self'.
std::string content_security_policy_for(std::optional<std::string_view> report_dsn) {
    const auto origin = origin_of_built_in(report_dsn.value_or(proxy_core::defaults::kBuiltInErrorReportDsn));
    std::string connect = "connect-src 'self'";
    if (origin) connect += " " + *origin;
    return fmt::format("default-src 'self'; {}; style-src 'self' 'unsafe-inline'; img-src 'self' data:", connect);
}

std::string content_security_policy() { return content_security_policy_for(std::nullopt); }

UpdaterSection updater_section() {
    return UpdaterSection{
        .endpoints = {std::string(proxy_core::defaults::kBuiltInUpdateEndpoint) + std::string(kUpdatePath)},
        .pubkey = std::string(kUpdatePublicKey),
    };
}

std::optional<SemVer> parse_plain_version(std::string_view text) {
    SemVer v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? text.find('.', pos) : text.size();
        // Catches a missing dot ("1.0") and an empty part ("1..0", where the second part starts
        // and ends at 2).
        if (end == std::string_view::npos || end == pos) return std::nullopt;
        const std::string_view digits = text.substr(pos, end - pos);
        // No leading zeros, as semantic versions require.
        if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
        // The last part runs to the end of the text, so "3-beta" or "1.0" can arrive here;
        // from_chars stops after the first digit and ptr falls short of the end. A number too
        // large for unsigned sets ec.
        if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
        pos = end + 1;
    }
    return v;
}

// Ends the program when parse_plain_version() refuses kVersion, so a text such as 1.0.0-beta would
// stop the first caller.
ProductInfo product_info() {
    const auto version = parse_plain_version(kVersion);
    if (!version) {
        std::fputs("Programmversion ist keine gültige Versionsangabe\n", stderr);
        std::abort();
    }
    return ProductInfo{
        .name = std::string(kProductName),
        .version = *version,
        // From the record, so that the version the program reports is the one its file carries.
        .version_text = std::string(program_version_record().substr(kProgramVersionTag.size())),
        .authors = "",
        .description = "",
        .short_name = std::string(kShortName),
    };
}

BuildInfo build_info() { return BuildInfo{.commit = velmor_build_commit, .built_at = velmor_build_time}; }

}  // namespace velmor_daveziz_lib::config
