/*
 * Runs the asset lookup on small tables whose streams are compressed on the spot with the brotli
 * encoder. The tests cover unpacking, the order in which serve() tries its candidates, the policy
 * sent with pages, and damaged streams. Table gathers streams, entries and hashes, and a service
 * is then built from its assets().
 */
#include "velmor_daveziz_lib/config/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor_daveziz_lib::config {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Goes in as the room available and comes back as the length written, to which the buffer is
    // then cut.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A small table in the form the build writes: sorted paths, brotli streams, one hash per script.
struct Table {
    // Keeps the compressed bytes alive for as long as the entries made from them.
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<EmbeddedFile> files;
    std::vector<std::string_view> hashes{"'sha256-AAA='", "'sha256-BBB='"};

    // Entries are taken in the order given and are not sorted. They must be listed by ascending
    // path, or the binary search in the service misses files that are there.
    Table(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
        streams.reserve(entries.size());
        for (const auto& [path, text] : entries) {
            streams.push_back(compress(text));
            files.push_back(EmbeddedFile{path, streams.back(), text.size()});
        }
    }
    EmbeddedAssets assets() const { return EmbeddedAssets{files, hashes}; }
};

TEST(Assets, DecompressesWholeStreamsOfAnySizeAndRefusesDamagedOnes) {
    std::string big;
    // At least 200,000 bytes need 49 or more fills of the 4096-byte output buffer, so the
    // decoder's inner loop runs many times over.
    for (int i = 0; big.size() < 200'000; ++i) big += std::to_string(i * 7919) + ",";
    for (const std::string& text : {std::string(), std::string("x"), big}) {
        const auto stream = compress(text);
        // A hint of 0 must not change the result, only the memory reserved beforehand.
        const auto back = brotli_decompress(stream, 0);
        ASSERT_TRUE(back.has_value()) << text.size();
        EXPECT_EQ(text_of(*back), text);
    }
    auto stream = compress(big);
    // Half a stream uses up its input without the decoder reporting success.
    const auto truncated = std::span(stream).first(stream.size() / 2);
    EXPECT_FALSE(brotli_decompress(truncated, big.size()).has_value());
    auto trailing = stream;
    // Here the decoder does succeed, but one byte is left unread, and that alone must lead to
    // refusal.
    trailing.push_back(0x42);
    EXPECT_FALSE(brotli_decompress(trailing, big.size()).has_value());
    const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_FALSE(brotli_decompress(garbage, 10).has_value());
}

TEST(Assets, ServeFallsBackToThePage) {
    const Table table{{"/assets/app.js", "console.log(1)"},
                      {"/docs.html", "<p>docs</p>"},
                      {"/guide/index.html", "<p>guide</p>"},
                      {"/index.html", "<p>page</p>"}};
    const AssetService service(table.assets(), "default-src 'self'");
    struct Case {
        std::string_view request;
        std::string_view served_path;
        std::string_view type;
    };
    // The cases hit different steps: /assets/app.js is found as it stands, /docs with .html added,
    // /guide through its own index.html, and /accounts/42 only at the last step. The empty request
    // and "index.html" show that the leading slash is optional.
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/assets/app.js", "/assets/app.js", "text/javascript"},
        {"/docs", "/docs.html", "text/html"},
        {"/guide", "/guide/index.html", "text/html"},
        {"/accounts/42", "/index.html", "text/html"},
        {"/assets/missing.js", "/index.html", "text/html"},
    };
    for (const Case& c : cases) {
        const auto served = service.serve(c.request);
        ASSERT_TRUE(served.has_value()) << c.request;
        EXPECT_EQ(served->path, c.served_path) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
        // /assets/missing.js is answered with the page, so it counts as HTML and carries the
        // policy.
        EXPECT_EQ(served->content_security_policy.has_value(), c.type == "text/html") << c.request;
    }
    EXPECT_EQ(text_of(service.serve("/assets/app.js")->bytes), "console.log(1)");
}

TEST(Assets, PageCarriesThePolicyWithTheScriptHashes) {
    const Table table{{"/index.html", "<p>page</p>"}};
    const AssetService service(table.assets(), "default-src 'self'; connect-src 'self'");
    const auto served = service.serve("/");
    ASSERT_TRUE(served.has_value());
    // The hashes follow in table order behind the policy given to the service.
    EXPECT_EQ(served->content_security_policy,
              "default-src 'self'; connect-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");

    // With no hashes the policy must come back unchanged, without an empty script-src.
    const EmbeddedAssets no_scripts{table.files, {}};
    EXPECT_EQ(AssetService(no_scripts, "default-src 'self'").page_policy(), "default-src 'self'");
}

TEST(Assets, DamagedStreamCountsAsMissing) {
    Table table{{"/assets/app.js", "console.log(1)"}, {"/index.html", "<p>page</p>"}};
    const std::vector<std::uint8_t> damaged{0x1b, 0xff, 0x00};
    // Only the stored bytes are swapped; path and original size stay, so the file is still found
    // and fails at unpacking.
    table.files[0].stored = damaged;
    const AssetService service(table.assets(), "");
    EXPECT_FALSE(service.get("/assets/app.js").has_value());
    // To serve() the damaged script looks like a missing one, and the last candidate takes its
    // place.
    EXPECT_EQ(service.serve("/assets/app.js")->path, "/index.html");

    // Without a page that decompresses, nothing can be served.
    table.files[1].stored = damaged;
    EXPECT_FALSE(AssetService(table.assets(), "").serve("/assets/app.js").has_value());
    // An empty table must give none for every candidate, the page included.
    EXPECT_FALSE(AssetService(EmbeddedAssets{}, "").serve("/").has_value());
}

}  // namespace
}  // namespace velmor_daveziz_lib::config
