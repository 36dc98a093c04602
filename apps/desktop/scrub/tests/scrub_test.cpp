#include "velmor_daveziz_lib/scrub/scrub.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace scrub = velmor_daveziz_lib::scrub;
namespace sr = velmor_daveziz_lib::report_event;

namespace {

struct TableCase {
    std::string name;
    std::string input;
    std::string expected;
};

// The case table the web front end's scrubbing is tested against as well.
std::vector<TableCase> load_table() {
    std::ifstream in(VELMOR_SCRUB_CASES);
    EXPECT_TRUE(in) << VELMOR_SCRUB_CASES;
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<TableCase> cases;
    for (const auto& c : nlohmann::json::parse(ss.str())) {
        cases.push_back(
            {c.at("name").get<std::string>(), c.at("input").get<std::string>(), c.at("expected").get<std::string>()});
    }
    return cases;
}

const std::string kUuid = "3f2b8c1e-9a4d-4e7b-8c2a-123456789012";

}  // namespace

TEST(Scrub, PatternIsTheOneRedactionPattern) {
    EXPECT_EQ(scrub::kMuster.size(), 299u);
    EXPECT_TRUE(scrub::kMuster.starts_with("(?P<uuid>[0-9a-fA-F]{8}-"));
    EXPECT_TRUE(scrub::kMuster.ends_with("|(?P<zahl>[0-9]{6,})"));
    EXPECT_EQ(&scrub::pattern(), &scrub::pattern());
}

TEST(Scrub, SharedTable) {
    const auto cases = load_table();
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        EXPECT_EQ(scrub::scrub_text(c.input), c.expected) << c.name;
    }
}

TEST(Scrub, IsIdempotentOnEveryTableCase) {
    for (const auto& c : load_table()) {
        const std::string once = scrub::scrub_text(c.input);
        EXPECT_EQ(scrub::scrub_text(once), once) << c.name;
    }
}

TEST(Scrub, TextThatIsNotUtf8IsRepairedThenScrubbed) {
    EXPECT_EQ(scrub::scrub_text("Datei \xff /a/b/c.txt 1234567"), "Datei \xef\xbf\xbd <pfad> <zahl>");
    EXPECT_EQ(scrub::scrub_text("abc\xc3"), "abc\xef\xbf\xbd");
}

TEST(Scrub, ManyThreadsShareThePatternFromFirstUse) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = scrub::scrub_text("Kunde 1234567 in /a/b/c"); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "Kunde <zahl> in <pfad>");
}

TEST(ScrubEvent, RemovesIdentityAndScrubsMessageAndExceptionValues) {
    sr::Event e;
    e.message = "Datei C:\\Praxis\\befund.pdf fehlt";
    e.server_name = "praxis-huber";
    e.user = sr::User{.id = "7", .username = "huber", .email = "huber@praxis.at", .ip_address = {}};
    e.extra["patient"] = "Huber Maria";
    e.debug_meta.images.push_back({{"type", "elf"}});
    e.debug_meta.sdk_info = nlohmann::json{{"sdk_name", "linux"}};
    sr::Exception ex{.type = "std::runtime_error",
                     .value = "Kunde 1234567 nicht gefunden",
                     .module = "proxy_core::upload",
                     .mechanism = sr::Mechanism{.type = "terminate", .handled = false},
                     .stacktrace = sr::Stacktrace{{{.function = "main", .package = {}, .instruction_addr = 0x1234}}}};
    e.exceptions.push_back(ex);
    e.fingerprint = {"upload_failed"};
    e.release = "1.0.0";

    const sr::Event out = scrub::scrub_event(e);
    EXPECT_FALSE(out.server_name);
    EXPECT_FALSE(out.user);
    EXPECT_TRUE(out.extra.empty());
    EXPECT_TRUE(out.debug_meta.empty());
    EXPECT_EQ(out.message, "Datei <pfad> fehlt");
    ASSERT_EQ(out.exceptions.size(), 1u);
    EXPECT_EQ(out.exceptions[0].value, "Kunde <zahl> nicht gefunden");
    // Types, modules and stack traces pass unchanged.
    EXPECT_EQ(out.exceptions[0].type, ex.type);
    EXPECT_EQ(out.exceptions[0].module, ex.module);
    EXPECT_EQ(out.exceptions[0].stacktrace, ex.stacktrace);
    EXPECT_EQ(out.fingerprint, e.fingerprint);
    EXPECT_EQ(out.release, e.release);
}

TEST(ScrubEvent, TagValuesAreScrubbedThenCutTo64CodePoints) {
    struct Case {
        const char* name;
        std::string value;
        std::string expected;
    };
    const std::string seventy(70, 'a');
    const std::string umlauts = [] {
        std::string s;
        for (int i = 0; i < 70; ++i) s += "ä";
        return s;
    }();
    const Case cases[] = {
        {"short value stays", "upload_failed", "upload_failed"},
        {"64 code points stay whole", std::string(64, 'b'), std::string(64, 'b')},
        {"70 characters keep the first 64", seventy, seventy.substr(0, 64)},
        {"code points, not bytes", umlauts, umlauts.substr(0, 128)},
        {"each placeholder counts as 6", std::string(60, 'x') + " /a/b/c", std::string(60, 'x') + " <pf"},
        {"large id becomes a placeholder", "123456789", "<zahl>"},
        {"small id stays", "4711", "4711"},
    };
    for (const auto& c : cases) {
        sr::Event e;
        e.tags["t"] = c.value;
        EXPECT_EQ(scrub::scrub_event(e).tags.at("t"), c.expected) << c.name;
    }
}

TEST(ScrubEvent, SecondPassChangesNothingButAUuidSplitByTheCut) {
    sr::Event e;
    e.message = "Ergebnis " + kUuid + " Kunde 1234567";
    e.tags["job"] = kUuid;
    // 30 letters, then the UUID: the cut at 64 keeps 34 of its 36 characters, so the end
    // "-8c2a-1234567890" is no longer a UUID and its ten digits are a run in the second pass.
    e.tags["cut"] = std::string(30, 'a') + kUuid;
    const sr::Event once = scrub::scrub_event(e);
    const sr::Event twice = scrub::scrub_event(once);
    EXPECT_EQ(once.message, "Ergebnis " + kUuid + " Kunde <zahl>");
    EXPECT_EQ(twice.message, once.message);
    EXPECT_EQ(twice.tags.at("job"), kUuid);
    EXPECT_EQ(once.tags.at("cut"), std::string(30, 'a') + kUuid.substr(0, 34));
    EXPECT_EQ(twice.tags.at("cut"), std::string(30, 'a') + "3f2b8c1e-9a4d-4e7b-8c2a-<zahl>");
}
