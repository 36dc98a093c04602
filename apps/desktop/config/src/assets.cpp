/*
 * Finds files embedded in the program, unpacks their brotli streams and chooses the answer to a
 * page request. A request enters serve(), which tries up to four paths; each is looked up by
 * binary search and decompressed whole, and the first that succeeds gets a content type and, for
 * HTML, the page policy. The lookups depend on the table being sorted by path. raw_file() stands
 * apart and hands out stored bytes as they are.
 */
#include "velmor_daveziz_lib/config/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "proxy_core/log/log.hpp"

namespace velmor_daveziz_lib::config {

namespace {

constexpr std::string_view kTarget = "velmor_daveziz_lib::config::assets";
// Serves both as the largest input step and as the size of the output buffer in
// brotli_decompress().
constexpr std::size_t kPiece = 4096;

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> raw_file(const EmbeddedAssets& table, std::string_view path) {
    // lower_bound gives the first path not less than the wanted one, so a missing file yields its
    // neighbour or the end; both have to be ruled out.
    const auto it = std::ranges::lower_bound(table.files, path, {}, &EmbeddedFile::path);
    if (it == table.files.end() || it->path != path) return std::nullopt;
    return it->stored;
}

// The hint only reserves memory: 0 works and costs reallocations. An empty stream is refused,
// because the decoder asks for input that never comes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream,
                                                           std::size_t size_hint) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(size_hint);
    std::uint8_t buffer[kPiece];
    std::size_t offset = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    while (true) {
        const std::size_t piece = std::min(kPiece, stream.size() - offset);
        std::size_t available_in = piece;
        const std::uint8_t* next_in = stream.data() + offset;
        // A small piece of input can unpack to far more than one buffer, so the decoder is called
        // until it stops asking for room. next_out marks the end of the bytes written by this
        // call.
        do {
            std::size_t available_out = sizeof buffer;
            std::uint8_t* next_out = buffer;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
            out.insert(out.end(), buffer, next_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        // What the decoder left unread is not counted. After a finished stream with one extra
        // byte, offset ends one short of the size, which the check below the loop relies on.
        offset += piece - available_in;
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset >= stream.size()) break;
    }
    // Bytes after the end of the stream are as damaging as a stream that stops early.
    const bool whole = result == BROTLI_DECODER_RESULT_SUCCESS && offset == stream.size();
    // Released before the outcome is acted on, so that a refused stream frees its decoder as well.
    BrotliDecoderDestroyInstance(state);
    if (!whole) return std::nullopt;
    return out;
}

// The dot in each suffix keeps them apart (app.mjs does not end in .js), so their order does not
// matter. The comparison is case-sensitive: app.JS gets the general type at the end.
std::string_view content_type_for(std::string_view path) {
    struct Kind {
        std::string_view suffix;
        std::string_view type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"},  {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},    {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},   {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".woff", "font/woff"},  {".txt", "text/plain"},        {".map", "application/json"},
        {".webp", "image/webp"},
    };
    for (const Kind& k : kinds) {
        if (ends_with(path, k.suffix)) return k.type;
    }
    return "application/octet-stream";
}

AssetService::AssetService(EmbeddedAssets assets, std::string policy) : assets_(assets), policy_(std::move(policy)) {}

const EmbeddedFile* AssetService::find(std::string_view path) const {
    const auto it = std::ranges::lower_bound(assets_.files, path, {}, &EmbeddedFile::path);
    if (it == assets_.files.end() || it->path != path) return nullptr;
    return &*it;
}

// None stands for an unknown path and for a damaged stream alike; serve() moves on to its next
// candidate in both cases.
std::optional<std::vector<std::uint8_t>> AssetService::get(std::string_view path) const {
    const EmbeddedFile* file = find(path);
    if (file == nullptr) return std::nullopt;
    return brotli_decompress(file->stored, file->original_size);
}

// Hashes are joined with blanks and must bring their own quotes, as in 'sha256-AAA='. Without
// hashes no script-src is added, and default-src governs scripts.
std::string AssetService::page_policy() const {
    std::string policy = policy_;
    if (!assets_.script_hashes.empty()) {
        policy += "; script-src 'self'";
        for (std::string_view hash : assets_.script_hashes) {
            policy += ' ';
            policy += hash;
        }
    }
    return policy;
}

std::optional<ServedAsset> AssetService::serve(std::string_view request_path) const {
    std::string path(request_path);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    // For /docs the keys are /docs, /docs.html, /docs/index.html and /index.html. The last one
    // lets addresses that exist only inside the page, such as /accounts/42, open the page.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        const std::string key = "/" + candidates[i];
        auto bytes = get(key);
        if (!bytes) {
            if (i + 1 < std::size(candidates)) {
                VELMOR_LOG_DEBUG(kTarget, "Asset nicht gefunden, nächster Versuch", {"path", key},
                                 {"fallback", "/" + candidates[i + 1]});
            }
            continue;
        }
        ServedAsset served{.path = key,
                           .bytes = std::move(*bytes),
                           .content_type = std::string(content_type_for(key)),
                           .content_security_policy = std::nullopt};
        // Decided by the file found, not the one requested: a missing script answered with the
        // page carries the policy too.
        if (served.content_type == "text/html") served.content_security_policy = page_policy();
        return served;
    }
    return std::nullopt;
}

}  // namespace velmor_daveziz_lib::config
