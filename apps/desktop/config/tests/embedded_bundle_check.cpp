// The front end as the program embeds it: five files (the page, one main script module with the
// error-report client in it, the style sheet and the two modules loaded on first use, the native
// dialogs and the library list), and a page policy that holds the hash of every script the page
// loads. Skipped for a build that embeds the placeholder page.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "velmor_daveziz_lib/config/app_config.hpp"
#include "velmor_daveziz_lib/config/assets.hpp"

namespace velmor_daveziz_lib::config {
namespace {

std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

TEST(EmbeddedBundle, FiveFilesAndThePolicyHashesEveryScriptThePageLoads) {
    const EmbeddedAssets assets = embedded_assets();
    const AssetService service(assets, content_security_policy());
    const auto page = service.get("/index.html");
    ASSERT_TRUE(page);
    const std::string page_text(page->begin(), page->end());
    if (page_text.find("./assets/") == std::string::npos) GTEST_SKIP() << "the build embeds the placeholder page";

    // Each kind of file once, by its built name.
    const std::vector<std::pair<std::string, std::regex>> kinds = {
        {"page", std::regex("/index\\.html")},
        {"main module", std::regex("/assets/index-[A-Za-z0-9_-]+\\.js")},
        {"style sheet", std::regex("/assets/[A-Za-z0-9_-]+\\.css")},
        {"dialogs", std::regex("/assets/dialogs-[A-Za-z0-9_-]+\\.js")},
        {"library list", std::regex("/assets/_virtual_libraries-[A-Za-z0-9_-]+\\.js")},
    };
    std::map<std::string, std::string> path_of;
    std::set<std::string> scripts;
    for (const EmbeddedFile& file : assets.files) {
        const std::string path(file.path);
        if (path.ends_with(".js")) scripts.insert(path);
        int matched = 0;
        for (const auto& [kind, pattern] : kinds) {
            if (!std::regex_match(path, pattern)) continue;
            ++matched;
            EXPECT_FALSE(path_of.contains(kind)) << kind << " twice: " << path_of[kind] << ", " << path;
            path_of[kind] = path;
        }
        EXPECT_EQ(matched, 1) << path;
    }
    ASSERT_EQ(assets.files.size(), 5u);
    ASSERT_EQ(path_of.size(), 5u);

    // The page loads the main module and the style sheet; the main module imports the other two by
    // the names the table has. Every script the page can load is one of the table's, and every one of
    // the table's is loaded: the page's script element and the main module's imports name them all.
    EXPECT_NE(page_text.find("src=\"." + path_of["main module"] + "\""), std::string::npos) << page_text;
    EXPECT_NE(page_text.find("href=\"." + path_of["style sheet"] + "\""), std::string::npos) << page_text;
    const auto main_module = service.get(path_of["main module"]);
    ASSERT_TRUE(main_module);
    const std::string main_text(main_module->begin(), main_module->end());
    std::set<std::string> loaded = {path_of["main module"]};
    const std::regex imported("\\./([A-Za-z0-9_-]+\\.js)");
    for (auto it = std::sregex_iterator(main_text.begin(), main_text.end(), imported); it != std::sregex_iterator();
         ++it) {
        loaded.insert("/assets/" + (*it)[1].str());
    }
    EXPECT_EQ(loaded, scripts);
    for (const char* lazy : {"dialogs", "library list"}) EXPECT_TRUE(loaded.contains(path_of[lazy])) << lazy;

    // One hash per script, each that of the script's bytes, all in the page's script-src.
    std::set<std::string> expected;
    for (const std::string& script : scripts) {
        const auto bytes = service.get(script);
        ASSERT_TRUE(bytes) << script;
        expected.insert(sha256_source(*bytes));
    }
    const std::set<std::string> hashes(assets.script_hashes.begin(), assets.script_hashes.end());
    EXPECT_EQ(assets.script_hashes.size(), 3u);
    EXPECT_EQ(hashes, expected);
    const auto served = service.serve("/");
    ASSERT_TRUE(served && served->content_security_policy);
    std::string script_src = "script-src 'self'";
    for (std::string_view h : assets.script_hashes) script_src += " " + std::string(h);
    EXPECT_NE(served->content_security_policy->find(script_src), std::string::npos) << *served->content_security_policy;
}

}  // namespace
}  // namespace velmor_daveziz_lib::config
