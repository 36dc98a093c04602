// Asking the update server: the endpoint address, the manifest and the package download.
//
// Contract:
//   * update_endpoint_url(base, channel) is base + "/daveziz/pointer-" + channel +
//     "-{{target}}-{{arch}}/current/latest.json"; check() fills the placeholders with "linux" and the
//     build's architecture before the request.
//   * check(): the address must pass check_address (https, or http to loopback); 204 means no
//     update; another answer outside 200..299 fails with "Could not fetch a valid release JSON from
//     the remote"; the manifest is read strictly (a key given twice is an error): `version`,
//     optional `notes` and `pub_date`, and either `platforms` (one entry per "<target>-<arch>"
//     holding `url` and `signature`) or `url` and `signature` at the top level. `signature` is the
//     Base64 of the minisign signature file. An offer is returned only when its version is newer
//     than the running one (version.hpp); a manifest version that is not a semantic version is an
//     error. The signature text is not looked at here: a manifest that offers nothing newer is "no
//     update" whatever it holds, and a newer offer's signature is judged by download(). No
//     activity, no status change.
//   * download(): decodes the offer's signature file (an undecodable one fails before any
//     request), fetches the package whole into memory under the package limits, fails with
//     "`Download request failed with status: <code> <reason>`" for an answer outside 200..299, and
//     returns the bytes with the signature file only after they verified against the update key.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmor_daveziz_lib/updater/http.hpp"

namespace velmor_daveziz_lib::updater {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kBadReleaseJson = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kUrlMissing = "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureMissing = "the `signature` field was not set on the updater response";

// The processor architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view build_arch();
// "linux-x86_64": the key looked up in a manifest's `platforms`.
std::string platform_key();

std::string update_endpoint_url(std::string_view base, std::string_view channel);
// The placeholders replaced as for a request.
std::string resolve_endpoint_url(std::string_view endpoint_url);

struct OfferedUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // the signature file's Base64, as the manifest gives it
    friend bool operator==(const OfferedUpdate&, const OfferedUpdate&) = default;
};

// The manifest's offer (whatever its version), or the reason it cannot be read.
std::expected<OfferedUpdate, std::string> parse_manifest(std::string_view body);

std::expected<std::optional<OfferedUpdate>, std::string> check(std::string_view endpoint_url,
                                                               std::string_view running_version,
                                                               std::chrono::milliseconds timeout);

struct DownloadLimits {
    std::chrono::milliseconds connect{15'000};
    std::chrono::seconds idle{60};
    // Generous: the package must arrive on a slow practice line, too.
    std::chrono::milliseconds total{std::chrono::minutes(30)};
};

struct DownloadedPackage {
    std::string bytes;
    std::string signature_file;  // decoded; the bytes verified against it
};

std::expected<DownloadedPackage, std::string> download(const OfferedUpdate& offer, std::string_view key_setting,
                                                       const DownloadLimits& limits);

}  // namespace velmor_daveziz_lib::updater
