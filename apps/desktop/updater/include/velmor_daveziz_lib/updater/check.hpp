// Asking the update server: the endpoint address, the manifest and the package download, through
// the program's HTTP client (proxy_core::http::Client), with its rules for addresses, TLS, proxies
// and redirects. Call these from a worker thread (the start-up task's or a command's), never from
// the event loop's: they block.
//
// Contract:
//   * update_endpoint_url(base, channel) is base + "/daveziz/pointer-" + channel +
//     "-{{target}}-{{arch}}/current/latest.json"; check() fills the placeholders with "linux" and the
//     build's architecture before the request.
//   * Both requests go only to https, or to plain http on a loopback host (the client's one rule,
//     for the endpoint and for the package address the manifest names alike). An endpoint that
//     breaks it fails with kInsecureEndpoint before a connection; a package address that breaks it
//     fails the download with the client's text. A failed request reads "HTTP-Anfrage
//     fehlgeschlagen: " and the client's German text.
//   * check(): the manifest is read up to kManifestCap under the check's time-out (connecting
//     included); 204 means no update; another answer outside 200..299 fails with "Could not fetch a
//     valid release JSON from the remote"; the manifest is read strictly (a key given twice is an error): `version`,
//     optional `notes` and `pub_date`, and either `platforms` (one entry per "<target>-<arch>"
//     holding `url` and `signature`) or `url` and `signature` at the top level. `signature` is the
//     Base64 of the minisign signature file. An offer is returned only when its version is newer
//     than the running one (version.hpp); a manifest version that is not a semantic version is an
//     error. The signature text is not looked at here: a manifest that offers nothing newer is "no
//     update" whatever it holds, and a newer offer's signature is judged by download(). No
//     activity, no status change.
//   * download(): decodes the offer's signature file (an undecodable one fails before any
//     request), fetches the package whole into memory under the package limits (at most
//     `max_bytes`), fails with
//     "`Download request failed with status: <code> <reason>`" for an answer outside 200..299, and
//     returns the bytes with the signature file only after they verified against the update key.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmor_daveziz_lib::updater {

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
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

// A manifest is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kManifestCap = std::size_t{1} << 20;

struct DownloadLimits {
    // The program file in its package is tens of MiB; a larger answer is no package of ours.
    std::size_t max_bytes = std::size_t{256} << 20;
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
