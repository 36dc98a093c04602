/*
 * Holds the configuration to literals written out here, so that a changed constant fails a test.
 * Policy and version parsing are checked with example inputs, the update key is decoded with
 * libsodium down to its raw bytes, and build data and icons are checked by their form.
 */
#include "velmor_daveziz_lib/config/app_config.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "velmor_daveziz_lib/config/assets.hpp"

namespace velmor_daveziz_lib::config {
namespace {

TEST(AppConfig, IdentityAndWindow) {
    // Identifier and dots are checked by count, not by text: 17 characters with two dots.
    EXPECT_EQ(kIdentifier.size(), 17u);
    EXPECT_EQ(std::count(kIdentifier.begin(), kIdentifier.end(), '.'), 2);
    const WindowConfig w = main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Velmor Daveziz");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 700);
    EXPECT_EQ(w.min_width, 600);
    EXPECT_EQ(w.min_height, 400);
    EXPECT_TRUE(w.visible);
    EXPECT_EQ(start_url(), "velmor://localhost/index.html");
    const ProductInfo info = product_info();
    EXPECT_EQ(info.name, "Velmor Daveziz");
    // Has to be raised together with kVersion; the numbers here come from parsing it.
    EXPECT_EQ(info.version, (SemVer{1, 0, 0}));
    EXPECT_EQ(info.short_name, "velmor-connect");
    EXPECT_EQ(tray_entry().id, "main");
}

TEST(AppConfig, PolicyPutsTheReportOriginUnderConnectSrc) {
    // The fetches of the front end's error reports fall under connect-src; a directive browsers do
    // not know would leave them to default-src 'self' and block them.
    EXPECT_EQ(content_security_policy_for("https://0123abcd@errors.example.org/42"),
              "default-src 'self'; connect-src 'self' https://errors.example.org; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    // The port belongs to the origin and must appear in the source, while the path and project
    // after it must not.
    EXPECT_EQ(content_security_policy_for("https://k@reports.example.org:8443/p/7"),
              "default-src 'self'; connect-src 'self' https://reports.example.org:8443; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    // The built-in address still holds placeholders; its host is what the policy needs.
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; connect-src 'self' https://errors.velmor.de; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    // No usable address: the page reaches its own origin only.
    EXPECT_EQ(content_security_policy_for("kein dsn"),
              "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
}

TEST(AppConfig, UpdaterSectionHoldsAMinisignPublicKey) {
    const UpdaterSection u = updater_section();
    ASSERT_EQ(u.endpoints.size(), 1u);
    EXPECT_EQ(u.endpoints[0],
              "https://updates.velmor.de/daveziz/pointer-stable-{{target}}-{{arch}}/current/latest.json");
    // The length follows from the form checked below: a first line of 39 + 16 characters and a
    // second of 56, each with its line break, make 113 bytes, and base64 turns these into 38
    // groups of 4.
    ASSERT_EQ(u.pubkey.size(), 152u);
    // sodium_init() returns 1 when the library is already set up, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    // As long as the encoded text, which is more than the decoded bytes can need; cut to the real
    // length afterwards.
    std::string file(u.pubkey.size(), '\0');
    std::size_t len = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), u.pubkey.data(),
                                u.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    file.resize(len);
    const std::regex form("untrusted comment: minisign public key ([0-9A-F]{16})\n([A-Za-z0-9+/=]{56})\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file, m, form)) << file;
    // 56 base64 characters carry 42 bytes: two for the algorithm, eight for the key id and 32 for
    // the Ed25519 key.
    unsigned char key[42];
    const std::string line = m[2];
    ASSERT_EQ(sodium_base642bin(key, sizeof key, line.data(), line.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    ASSERT_EQ(len, 42u);
    EXPECT_EQ(key[0], 'E');
    EXPECT_EQ(key[1], 'd');
}

TEST(AppConfig, PlainVersionParsing) {
    struct Case {
        std::string_view text;
        std::optional<SemVer> version;
    };
    const Case cases[] = {
        {"1.0.0", SemVer{1, 0, 0}}, {"10.20.30", SemVer{10, 20, 30}}, {"1.0", std::nullopt},
        {"1.0.0.0", std::nullopt},  {"01.0.0", std::nullopt},         {"1.0.0-beta", std::nullopt},
        {"", std::nullopt},         {"1..0", std::nullopt},           {"-1.0.0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_plain_version(c.text), c.version) << c.text;
}

TEST(AppConfig, BuildInfoAndIcons) {
    const BuildInfo b = build_info();
    // Empty only for a build outside a git checkout.
    EXPECT_TRUE(std::regex_match(b.commit, std::regex("([0-9a-f]{12})?"))) << b.commit;
    // The time must be in UTC, marked by the closing Z, with whole seconds.
    EXPECT_TRUE(std::regex_match(b.built_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << b.built_at;
    const EmbeddedAssets icons = embedded_icons();
    for (std::string_view name : {"/tray.png", "/32x32.png", "/128x128.png", "/256x256.png"}) {
        // Read with raw_file(), since icons are stored as plain PNG files and not as brotli
        // streams.
        const auto png = raw_file(icons, name);
        ASSERT_TRUE(png.has_value()) << name;
        // A PNG signature is eight bytes long, so a longer file has content behind it. Its first
        // byte is not a letter; the name follows at 1 to 3.
        ASSERT_GT(png->size(), 8u);
        EXPECT_EQ((*png)[1], 'P');
        EXPECT_EQ((*png)[2], 'N');
        EXPECT_EQ((*png)[3], 'G');
    }
    // An unknown name must give none and not the neighbouring entry.
    EXPECT_FALSE(raw_file(icons, "/missing.png").has_value());
}

}  // namespace
}  // namespace velmor_daveziz_lib::config
