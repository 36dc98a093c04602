// The application configuration the program carries compiled in: who it is (identifier, product
// name, version), its one window, the page's content security policy, the tray entry, the updater
// section, the package information and what the build recorded about itself.
//
// Contract:
//   * Everything here is a constant of the build; no file is read. The user's own settings live in
//     the encrypted configuration file, not here.
//   * The identifier is a reverse-domain name that is also a valid D-Bus name, because the single
//     instance is a unique name on the session bus; it names the data directory too.
//   * content_security_policy() is the policy the page is served with, before the asset hashes are
//     added (assets.hpp). Scripts fall under default-src; fetches go under connect-src, which admits
//     the page's own origin and the error-report endpoint's origin only, so that the front end's own
//     error reports are not blocked while every other origin is.
//   * A value that would not parse (the version, the update key) is a programming error: the tests
//     read each one back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_daveziz_lib::config {

inline constexpr std::string_view kIdentifier = "de.velmor.daveziz";
inline constexpr std::string_view kProductName = "Velmor Daveziz";
inline constexpr std::string_view kVersion = "1.0.0";
// The short package name; also the program file's name on this platform.
inline constexpr std::string_view kShortName = "velmor-connect";
inline constexpr std::string_view kProgramName = "velmor-daveziz";

// The maker's addresses and texts shown on the About page.
inline constexpr std::string_view kHelpUrl = "https://velmor.de/hilfe";
inline constexpr std::string_view kSupportMailto = "mailto:support@velmor.de";
inline constexpr std::string_view kCopyright = "© 2026 Velmor GmbH, Berlin";
inline constexpr std::string_view kWebsite = "https://velmor.de";
inline constexpr std::string_view kShortDescription = "Verbindet Laborgeräte mit Velmor.";

// The scheme and host under which the embedded front end is served. The scheme is registered as
// secure and CORS-enabled with the web view.
inline constexpr std::string_view kAssetScheme = "velmor";
inline constexpr std::string_view kAssetHost = "localhost";
// The origin of our own pages ("velmor://localhost") and the address the window loads.
std::string page_origin();
std::string start_url();

struct WindowConfig {
    std::string label;
    std::string url;  // a path inside the embedded assets
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool decorations = true;
    bool skip_taskbar = false;
    bool devtools = false;
};
WindowConfig main_window();
inline constexpr std::string_view kMainWindowLabel = "main";

struct TrayEntry {
    std::string id;         // "main"
    std::string icon_file;  // the embedded icon it shows
    bool icon_as_template = true;
};
TrayEntry tray_entry();

// The origin (scheme://host[:port]) of an error-report address, none when it is no valid address.
std::optional<std::string> report_origin(std::string_view dsn);
// The policy of the page: four directives joined by "; ".
std::string content_security_policy();
// The same policy built from the given error-report address (the built-in one when none).
std::string content_security_policy_for(std::optional<std::string_view> report_dsn);

struct UpdaterSection {
    std::vector<std::string> endpoints;  // "{{target}}" and "{{arch}}" are filled in per request
    std::string pubkey;                   // Base64 of a minisign public-key file
};
UpdaterSection updater_section();

struct SemVer {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};
// "1.2.3" with no pre-release or build part; none for anything else.
std::optional<SemVer> parse_plain_version(std::string_view text);

struct ProductInfo {
    std::string name;
    SemVer version;
    std::string version_text;
    std::string authors;
    std::string description;
    std::string short_name;
};
// Aborts when the compiled-in version does not parse (a build fault).
ProductInfo product_info();

// What the build recorded: the short commit id (12 hex digits; empty when the program was not built
// from a git checkout) and the build
// time in RFC 3339 form (UTC).
struct BuildInfo {
    std::string commit;
    std::string built_at;
};
BuildInfo build_info();

}  // namespace velmor_daveziz_lib::config
