// Build step: writes a C++ source that holds a directory's files as one sorted table (assets.hpp).
//
//   embed_files brotli|raw <function> <output.cpp> <root> [<file>...]
//
// Without files, every regular file below <root> is taken (the front end's build names its files
// by their contents, so the list is known only once it has run). Each file's path in the table is its path below <root> with a leading "/". In brotli mode every
// file is stored compressed (quality 11) and each ".js" file's SHA-256 goes into the script hashes;
// raw mode stores the bytes as they are. The output is only replaced when its text changed, so an
// unchanged front end does not rebuild the program.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;
    std::vector<unsigned char> stored;
    std::size_t original_size = 0;
    std::string hash;  // the script hash, empty for other kinds
};

std::vector<unsigned char> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& data) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(), data.data(),
                               &size, out.data())) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string script_hash(const std::vector<unsigned char>& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data.data(), data.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 5) {
        std::fputs("usage: embed_files brotli|raw <function> <output.cpp> <root> [<file>...]\n", stderr);
        return 2;
    }
    if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
    const std::string mode = argv[1];
    const std::string function = argv[2];
    const fs::path output = argv[3];
    const fs::path root = fs::weakly_canonical(argv[4]);
    const bool brotli = mode == "brotli";

    std::vector<fs::path> files;
    for (int i = 5; i < argc; ++i) files.emplace_back(argv[i]);
    if (files.empty()) {
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            if (item.is_regular_file()) files.push_back(item.path());
        }
    }
    std::vector<Entry> entries;
    for (const fs::path& given : files) {
        const fs::path file = fs::weakly_canonical(given);
        Entry e;
        e.path = "/" + fs::relative(file, root).generic_string();
        const auto data = read_file(file);
        e.original_size = data.size();
        e.stored = brotli ? compress(data) : data;
        if (brotli && file.extension() == ".js") e.hash = script_hash(data);
        entries.push_back(std::move(e));
    }
    std::ranges::sort(entries, {}, &Entry::path);

    std::ostringstream out;
    out << "// Written by the build from " << root.filename().string() << "; do not edit.\n"
        << "#include \"velmor_daveziz_lib/config/assets.hpp\"\n\n"
        << "namespace velmor_daveziz_lib::config {\nnamespace {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "const std::uint8_t kData" << i << "[] = {";
        for (std::size_t j = 0; j < entries[i].stored.size(); ++j) {
            if (j % 24 == 0) out << "\n";
            out << static_cast<unsigned>(entries[i].stored[j]) << ',';
        }
        out << "};\n";
    }
    out << "const EmbeddedFile kFiles[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "    {\"" << escaped(entries[i].path) << "\", kData" << i << ", " << entries[i].original_size << "},\n";
    }
    if (entries.empty()) out << "    {\"\", {}, 0},\n";
    out << "};\n";
    std::vector<std::string> hashes;
    for (const auto& e : entries) {
        if (!e.hash.empty()) hashes.push_back(e.hash);
    }
    out << "const std::string_view kHashes[] = {\n";
    for (const auto& h : hashes) out << "    \"" << h << "\",\n";
    if (hashes.empty()) out << "    \"\",\n";
    out << "};\n}  // namespace\n\n"
        << "EmbeddedAssets " << function << "() {\n"
        << "    return EmbeddedAssets{std::span<const EmbeddedFile>(kFiles, " << entries.size() << "),\n"
        << "                          std::span<const std::string_view>(kHashes, " << hashes.size() << ")};\n"
        << "}\n\n}  // namespace velmor_daveziz_lib::config\n";

    const std::string text = out.str();
    std::string previous;
    if (fs::exists(output)) {
        const auto bytes = read_file(output);
        previous.assign(bytes.begin(), bytes.end());
    }
    if (previous != text) {
        std::ofstream file(output, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) throw std::runtime_error("cannot write " + output.string());
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "embed_files: %s\n", e.what());
    return 1;
}
