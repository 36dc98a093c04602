// The web front end compiled into the program: its built files, each stored as a brotli stream in a
// table keyed by request path, the SHA-256 hashes of its scripts, and the serving rules.
//
// Contract:
//   * A table is made at build time (tools/embed_files.cpp) from the front end's dist/ directory, or
//     from a placeholder page when the front end was not built; paths are absolute ("/index.html")
//     and sorted, so a lookup is an exact match by binary search.
//   * AssetService::get(path) decompresses the stream anew on every call (input fed in 4096-byte
//     pieces, the output buffer starting at the stored size); a stream that does not decompress
//     whole counts as missing.
//   * AssetService::serve(request_path) applies the fallbacks: one leading "/" removed, no path at
//     all means "index.html"; then the path, the path + ".html", the path + "/index.html" and at last
//     "index.html" are tried; each miss is logged at debug level. Only when the page itself cannot be
//     produced is the answer none.
//   * An HTML answer carries the Content-Security-Policy header: the configured policy with a
//     script-src directive of 'self' and the script hashes appended (in table order). Other kinds
//     carry no policy.
//   * Files other than the front end (icons) use the same table form without compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_daveziz_lib::config {

struct EmbeddedFile {
    std::string_view path;                 // "/index.html", "/assets/index-abc.js"
    std::span<const std::uint8_t> stored;  // brotli stream (or the raw bytes in a raw table)
    std::size_t original_size = 0;
};

struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;         // sorted by path
    std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'", one per script file
};

// The program's front end, provided by the asset table linked into the program.
EmbeddedAssets embedded_assets();
// The program's icons (raw PNG files: "/tray.png", "/32x32.png", "/128x128.png", "/256x256.png").
EmbeddedAssets embedded_icons();

// The bytes of a raw table's file, none when absent.
std::optional<std::span<const std::uint8_t>> raw_file(const EmbeddedAssets& table, std::string_view path);

// Decompresses a whole brotli stream; none when it is damaged or ends early.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream, std::size_t size_hint);

// "text/html", "text/javascript", "text/css", ... by the path's extension.
std::string_view content_type_for(std::string_view path);

struct ServedAsset {
    std::string path;  // the table path that answered
    std::vector<std::uint8_t> bytes;
    std::string content_type;
    std::optional<std::string> content_security_policy;
};

class AssetService {
public:
    AssetService(EmbeddedAssets assets, std::string policy);

    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
    std::optional<ServedAsset> serve(std::string_view request_path) const;
    // The policy the page is served with.
    std::string page_policy() const;

    const EmbeddedAssets& assets() const { return assets_; }

private:
    const EmbeddedFile* find(std::string_view path) const;

    EmbeddedAssets assets_;
    std::string policy_;
};

}  // namespace velmor_daveziz_lib::config
