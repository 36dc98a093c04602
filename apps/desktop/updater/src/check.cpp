/*
 * Asks a release endpoint for a manifest, decides whether it offers something newer than the
 * running program, and fetches the offered package. check fills in the placeholders of the
 * endpoint address, loads the manifest through the shared client and hands the body to
 * parse_manifest, which picks the entry for this build. The resulting OfferedUpdate is what
 * download takes, and that returns bytes only after their signature has been verified against the
 * configured key. Failures travel as texts in the error side of std::expected, while "nothing new"
 * is a successful empty optional.
 */
#include "velmor_daveziz_lib/updater/check.hpp"

#include <map>

#include <fmt/format.h>

#include "proxy_core/http/client.hpp"
#include "proxy_core/json/reader.hpp"
#include "velmor_daveziz_lib/updater/minisign.hpp"
#include "velmor_daveziz_lib/updater/version.hpp"

namespace velmor_daveziz_lib::updater {

namespace json = proxy_core::json;
namespace http = proxy_core::http;

namespace {

// The updater's client, made on first use and never destroyed: a request still running when the
// process ends must not find it gone. It asks every few hours, so it keeps no connection open.
const http::Client& client() {
    static const auto* const shared = new http::Client(http::Settings{.keep_connections = false});
    return *shared;
}

std::string request_failed(const http::HttpError& error) {
    return fmt::format("HTTP-Anfrage fehlgeschlagen: {}", error.message);
}

struct PlatformEntry {
    std::string url;
    std::string signature;
};

json::Status read_value(json::Reader& r, PlatformEntry& out) {
    return r.object("Plattform", {json::req("url", out.url), json::req("signature", out.signature)});
}

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

json::Status read_value(json::Reader& r, Manifest& out) {
    return r.object("Update-Manifest", {
                                           json::req("version", out.version),
                                           json::opt("notes", out.notes),
                                           json::opt("pub_date", out.pub_date),
                                           json::opt("platforms", out.platforms),
                                           json::opt("url", out.url),
                                           json::opt("signature", out.signature),
                                       });
}

// Continues the search behind the inserted text, so a replacement that itself contains the
// placeholder is not expanded again. The placeholder must not be empty: find would match at each
// position and the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
        text.replace(pos, what.size(), with);
    }
}

}  // namespace

// Chosen by the preprocessor, so it names the architecture this program was built for, not that of
// the machine: a 32-bit x86 build keeps asking for i686 packages on a 64-bit system.
std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
    return "unknown";
#endif
}

std::string platform_key() { return fmt::format("{}-{}", kTarget, build_arch()); }

std::string update_endpoint_url(std::string_view base, std::string_view channel) {
    // fmt turns each doubled brace into one, so four braces leave two: for the channel "beta" the
    // path reads pointer-beta-{{target}}-{{arch}}, and resolve_endpoint_url fills in the rest.
    return fmt::format("{}/daveziz/pointer-{}-{{{{target}}}}-{{{{arch}}}}/current/latest.json", base, channel);
}

std::string resolve_endpoint_url(std::string_view endpoint_url) {
    std::string url(endpoint_url);
    replace_all(url, "{{target}}", kTarget);
    replace_all(url, "{{arch}}", build_arch());
    return url;
}

std::expected<OfferedUpdate, std::string> parse_manifest(std::string_view body) {
    auto manifest = json::parse<Manifest>(body);
    if (!manifest) return std::unexpected(fmt::format("Update-Manifest ist ungültig: {}", manifest.error().text()));
    OfferedUpdate offer{manifest->version, manifest->notes, manifest->pub_date, {}, {}};
    // A platforms map, once present, decides alone: a missing entry for this build is an error,
    // and the top-level url and signature are not used as a fallback. Only a manifest without the
    // map is read from those two fields, and then both are required.
    if (manifest->platforms) {
        const auto entry = manifest->platforms->find(platform_key());
        if (entry == manifest->platforms->end()) {
            return std::unexpected(fmt::format("Das Update-Manifest bietet nichts für {} an", platform_key()));
        }
        offer.url = entry->second.url;
        offer.signature = entry->second.signature;
    } else {
        if (!manifest->url) return std::unexpected(std::string(kUrlMissing));
        if (!manifest->signature) return std::unexpected(std::string(kSignatureMissing));
        offer.url = *manifest->url;
        offer.signature = *manifest->signature;
    }
    return offer;
}

std::expected<std::optional<OfferedUpdate>, std::string> check(std::string_view endpoint_url,
                                                               std::string_view running_version,
                                                               std::chrono::milliseconds timeout) {
    const std::string url = resolve_endpoint_url(endpoint_url);
    if (auto allowed = http::check_address(url); !allowed) {
        if (allowed.error().message == http::kUnreadableAddress)
            return std::unexpected(request_failed(allowed.error()));
        return std::unexpected(std::string(kInsecureEndpoint));
    }
    const auto response = client().perform(
        http::Request{.url = url, .timeout = timeout, .body_cap = kManifestCap, .connect_timeout = timeout});
    if (!response) return std::unexpected(request_failed(response.error()));
    // Status 204 means there is no update. It has to be handled before the body is parsed, since
    // an empty body is no manifest and would end as an error.
    if (response->status == 204) return std::optional<OfferedUpdate>{};
    if (!response->success()) return std::unexpected(std::string(kBadReleaseJson));
    if (!response->body) return std::unexpected(request_failed(response->body.error()));
    auto offer = parse_manifest(*response->body);
    if (!offer) return std::unexpected(offer.error());
    // is_newer answers false for an unreadable version too, so without this test a broken manifest
    // would pass as "no update" instead of an error.
    if (!parse_version(offer->version)) {
        return std::unexpected(fmt::format("Update-Manifest nennt keine gültige Version: {}", offer->version));
    }
    if (!is_newer(offer->version, running_version)) return std::optional<OfferedUpdate>{};
    return std::optional<OfferedUpdate>(std::move(*offer));
}

std::expected<DownloadedPackage, std::string> download(const OfferedUpdate& offer, std::string_view key_setting,
                                                       const DownloadLimits& limits) {
    // Decoded before the request, so a manifest with a malformed signature costs no download. The
    // result is the text of the minisign file, which verify_package parses further below.
    auto signature_file = minisign::decode_base64(offer.signature);
    if (!signature_file)
        return std::unexpected(minisign::MinisignError{minisign::ErrorKind::InvalidSignature}.display());
    // The package streams into its one buffer; the client's cap keeps it bounded.
    std::string package;
    const auto response = client().perform(http::Request{.url = offer.url,
                                                         .timeout = limits.total,
                                                         .body_cap = limits.max_bytes,
                                                         .connect_timeout = limits.connect,
                                                         .stall_limit = limits.idle,
                                                         .sink = [&package](std::string_view piece) {
                                                             package.append(piece);
                                                             return true;
                                                         }});
    if (!response) return std::unexpected(request_failed(response.error()));
    if (!response->success()) {
        const std::string status = response->reason.empty() ? std::to_string(response->status)
                                                            : fmt::format("{} {}", response->status, response->reason);
        return std::unexpected(fmt::format("`Download request failed with status: {}`", status));
    }
    if (!response->body) return std::unexpected(request_failed(response->body.error()));
    // Runs on the complete package, ahead of the only successful return, so no caller receives
    // unverified bytes. The decoded signature file goes along because it is stored beside the
    // package and checked again before the install.
    if (auto ok = minisign::verify_package(key_setting, *signature_file, package); !ok) {
        return std::unexpected(ok.error().display());
    }
    return DownloadedPackage{std::move(package), std::move(*signature_file)};
}

}  // namespace velmor_daveziz_lib::updater
