#include "proxy_core/upload/upload.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "proxy_core/log/recording_sink.hpp"
#include "support/async_runtime.hpp"
#include "support/cloud_account.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::upload;
using namespace std::chrono_literals;
using cloud_test::Account;
using fake_cloud::Answer;
using fake_cloud::resource_path;
using proxy_core::queue::ResultRow;
using proxy_core::util::Uuid;

const std::string kResultId = "00000000-0000-4000-8000-0000000000a1";
const std::string kJobId = "00000000-0000-4000-8000-0000000000b2";
const Answer kAccepted = Answer::data({{"skipped", nlohmann::json::array()}});

std::string json_list(const std::vector<std::string>& texts) { return nlohmann::json(texts).dump(); }

class UploadTest : public ::testing::Test {
protected:
    Account account;
    test_support::TempDir spool;
    proxy_core::util::ManualClock clock;
    async_test::Runtime runtime;
    UploadContext context{.base_url = account.cloud.base_url(),
                          .upload_retry = {},
                          .client = account.client(account.tokens("a", 3600)),
                          .http_client = account.http,
                          .device_sources = std::make_shared<DeviceSources>(DeviceSources{{"dev-1", "gdt"}}),
                          .clock = &clock,
                          .pool = nullptr,
                          .booking = {}};

    ResultRow row(const std::vector<std::string>& attachments) const {
        ResultRow r;
        r.uuid = *Uuid::parse(kResultId);
        r.job_uuid = *Uuid::parse(kJobId);
        r.device_id = "dev-1";
        r.values_json = R"([{"name":"HB","wert":"13,5","einheit":"g/dl","referenzbereich":null}])";
        r.attachments_json = json_list(attachments);
        r.patient_match_json = R"({"name":"Muster","vorname":"Max","geburtsdatum":"01011970"})";
        r.notes_json = R"(["gemessen"])";
        r.customer_ref = "k-7";
        return r;
    }
    std::string file(const std::string& name, const std::string& bytes) const {
        test_support::write_file(spool / name, bytes);
        return (spool / name).string();
    }
    std::expected<std::vector<SkippedFile>, ProxyError> upload(const ResultRow& r) {
        return runtime.run(upload_result(context, r));
    }
    // Runs the upload while the test moves the clock by each of `waits` once the upload waits.
    std::expected<std::vector<SkippedFile>, ProxyError> upload_waiting(const ResultRow& r,
                                                                       const std::vector<std::chrono::seconds>& waits) {
        const std::size_t before = account.cloud.count("POST", resource_path("results"));
        auto future = asio::co_spawn(runtime.io, upload_result(context, r), asio::use_future);
        for (std::size_t i = 0; i < waits.size(); ++i) {
            EXPECT_TRUE(account.cloud.wait_for("POST", resource_path("results"), before + i + 1));
            EXPECT_TRUE(clock.wait_for_waiters(1, async_test::kPatience));
            clock.advance(waits[i]);
        }
        EXPECT_EQ(future.wait_for(async_test::kPatience), std::future_status::ready);
        return future.get();
    }
};

TEST_F(UploadTest, TheBodyHoldsMetaAndTheAttachmentsByPositionWithAGapForAMissingOne) {
    const auto a = file("a.txt", "erste\r\nZeile");
    const auto b = (spool / "b.pdf").string();  // never written: missing
    const auto c = file("c.bin", std::string("\0\x01\xff--", 5));
    account.cloud.script("POST", resource_path("results"), {kAccepted});
    auto skipped = upload(row({a, b, c}));
    ASSERT_TRUE(skipped) << skipped.error().display();
    EXPECT_TRUE(skipped->empty());

    const auto sent = account.cloud.requests_to("POST", resource_path("results"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer acc-a");
    const std::string type = *sent[0].header("Content-Type");
    ASSERT_THAT(type, ::testing::StartsWith("multipart/form-data; boundary="));
    const std::string boundary = type.substr(type.find('=') + 1);
    const std::string meta =
        R"({"result_id":")" + kResultId + R"(","job_id":")" + kJobId +
        R"(","device_id":"dev-1","customer_uuid":"k-7","source":"gdt",)"
        R"("values":[{"name":"HB","wert":"13,5","einheit":"g/dl","referenzbereich":null}],)"
        R"("patient_match":{"name":"Muster","vorname":"Max","geburtsdatum":"01011970"},)"
        R"("notes":["gemessen","anhang fehlt: b.pdf"]})";
    const std::string expected = "--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"meta\"\r\n"
                                 "Content-Type: application/json\r\n\r\n" +
                                 meta + "\r\n--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"file_0\"; filename=\"a.txt\"\r\n\r\n"
                                 "erste\r\nZeile\r\n--" +
                                 boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"file_2\"; filename=\"c.bin\"\r\n\r\n" +
                                 std::string("\0\x01\xff--", 5) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(sent[0].body, expected);
}

TEST_F(UploadTest, DeviceFileNamesCannotBreakOutOfThePartHeader) {
    const auto odd = file("x\"y\r\nContent-Type: text-html\r\n.pdf", "inhalt");
    account.cloud.script("POST", resource_path("results"), {kAccepted});
    ASSERT_TRUE(upload(row({odd})));
    const auto parts = account.cloud.requests_to("POST", resource_path("results")).at(0).parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].name, "file_0");
    EXPECT_EQ(parts[1].filename, "x%22y%0D%0AContent-Type: text-html%0D%0A.pdf");
    EXPECT_EQ(parts[1].headers.size(), 1u);
    EXPECT_EQ(parts[1].data, "inhalt");
}

TEST_F(UploadTest, WhatTheRowHoldsDecidesTheMeta) {
    ResultRow r = row({});
    r.patient_match_json = "{kaputt";
    r.notes_json = "[1]";
    r.attachments_json = "nicht json";
    r.job_uuid.reset();
    r.customer_ref.reset();
    r.device_id = "dev-unbekannt";
    auto meta = build_upload_meta(context, r);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->patient_match, std::nullopt);
    EXPECT_TRUE(meta->notes.empty());
    EXPECT_EQ(meta->source, std::nullopt);
    EXPECT_EQ(proxy_core::records::write_result_upload_meta(*meta),
              R"({"result_id":")" + kResultId +
                  R"(","job_id":null,"device_id":"dev-unbekannt","customer_uuid":null,"source":null,)"
                  R"("values":[{"name":"HB","wert":"13,5","einheit":"g/dl","referenzbereich":null}],)"
                  R"("patient_match":null,"notes":[]})");

    // Unreadable values: no refresh, no request.
    r.values_json = "[{}]";
    auto failed = upload(r);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ProxyError::Json);
    EXPECT_TRUE(account.cloud.requests().empty());
}

TEST_F(UploadTest, AnAttachmentThatExistsButCannotBeReadEndsTheAttemptBeforeSending) {
    std::filesystem::create_directory(spool / "ordner");
    auto failed = upload(row({(spool / "ordner").string()}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status(), 0);
    EXPECT_EQ(failed.error().body(),
              "Anhang konnte nicht gelesen werden: \"" + (spool / "ordner").string() + "\"");
    EXPECT_EQ(account.cloud.count("POST", resource_path("results")), 0u);
}

TEST_F(UploadTest, ServerErrorsAreRepeatedAfterGrowingWaitsAndA401RefreshesOnce) {
    const Answer e503 = Answer::text(503, "busy");
    const Answer e401 = Answer::text(401, "");
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::vector<std::chrono::seconds> waits;  // the clock is moved by these, one per repetition
        std::size_t requests;
        std::size_t refreshes;
        std::optional<std::pair<ProxyError::Kind, std::uint16_t>> error;  // none: success
        std::string body;
    };
    const std::vector<Case> cases = {
        {"three server errors", {e503, e503, e503}, {5s, 10s}, 3, 0, {{ProxyError::Server, 503}}, "Max. Versuche (3) erschöpft"},
        {"server error, 401, success", {e503, e401, kAccepted}, {5s}, 3, 1, std::nullopt, ""},
        {"401 twice", {e401, e401}, {}, 2, 1, {{ProxyError::Auth, 0}}, ""},
        {"429", {Answer::text(429, "slow down")}, {}, 1, 0, {{ProxyError::Server, 429}}, "slow down"},
        {"408", {Answer::text(408, "")}, {}, 1, 0, {{ProxyError::Server, 408}}, ""},
        {"404", {Answer::text(404, "{\"error\":\"gone\"}")}, {}, 1, 0, {{ProxyError::Server, 404}}, "{\"error\":\"gone\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account.cloud.script("POST", resource_path("results"), c.answers);
        account.cloud.script("POST", fake_cloud::kTokenPath, {Answer::json(200, Account::renewal("b"))});
        const std::size_t before = account.cloud.count("POST", resource_path("results"));
        const std::size_t refreshes_before = account.cloud.count("POST", fake_cloud::kTokenPath);
        auto result = upload_waiting(row({}), c.waits);
        EXPECT_EQ(account.cloud.count("POST", resource_path("results")) - before, c.requests);
        EXPECT_EQ(account.cloud.count("POST", fake_cloud::kTokenPath) - refreshes_before, c.refreshes);
        if (!c.error) {
            EXPECT_TRUE(result);
            EXPECT_EQ(account.cloud.requests_to("POST", resource_path("results")).back().header("Authorization"),
                      "Bearer acc-b");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), c.error->first);
            EXPECT_EQ(result.error().status(), c.error->second);
            EXPECT_EQ(result.error().body(), c.body);
        }
        context.client = account.client(account.tokens("a", 3600));
    }
}

TEST_F(UploadTest, TheWaitGrowsNoFurtherThanTheLimit) {
    context.upload_retry = RetryPolicy{200s, 300s, 3};
    account.cloud.script("POST", resource_path("results"), {Answer::text(500, "")});
    auto result = upload_waiting(row({}), {200s, 300s});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Server-Fehler (Status 500): Max. Versuche (3) erschöpft");
}

TEST_F(UploadTest, NoTokenMeansNoRequest) {
    context.client = account.client({"acc-x", "ref-x", cloud_test::kNow + 10, std::nullopt});
    auto result = upload(row({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Token-Fehler: Re-Onboarding erforderlich");
    EXPECT_TRUE(account.cloud.requests_to("POST", resource_path("results")).empty());
}

// The upload has no overall time limit, but a stalled connection still ends it.
TEST_F(UploadTest, AStalledUploadEndsWithATransportError) {
    context.http_client = std::make_shared<proxy_core::http::Client>(proxy_core::http::Settings{.stall_limit = 1s});
    account.cloud.script("POST", resource_path("results"), {Answer::hang()});
    auto result = upload(row({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ProxyError::Http);
}

TEST_F(UploadTest, EachAttemptIsLoggedInsideBothUploadSpans) {
    proxy_core::log::CaptureLogs logs;
    account.cloud.script("POST", resource_path("results"), {kAccepted});
    ASSERT_TRUE(upload(row({})));
    bool seen = false;
    for (const auto& e : logs.events()) {
        if (e.message != "Upload-Versuch beantwortet") continue;
        seen = true;
        EXPECT_EQ(e.target, "proxy_core::upload");
        EXPECT_EQ(e.span_names(), (std::vector<std::string>{"result.upload", "result.upload.attempt"}));
    }
    EXPECT_TRUE(seen);
}

TEST(UploadAnswer, SkippedFilesAreReadLeniently) {
    const auto four = parse_upload_answer(
        R"({"data":{"skipped":[{"file":"a.pdf"},{"file":""},{"reason":"x"},)"
        R"({"file":"b.pdf","reason":"zu groß","retryable":false}]},"other":1})");
    EXPECT_EQ(four, (std::vector<SkippedFile>{{"a.pdf", "", true}, {"b.pdf", "zu groß", false}}));
    for (const char* text : {"", "kein json", "{}", R"({"data":{}})", R"({"data":{"skipped":{}}})", "[]"}) {
        EXPECT_TRUE(parse_upload_answer(text).empty()) << text;
    }
}

}  // namespace
