/*
 * Sends single result rows to a fake cloud and checks the request bytes, the error returned and
 * the number of attempts. The fixture supplies a row, spool files and an UploadContext; a test
 * changes these and scripts the cloud's answers before it runs the upload coroutine, then reads
 * the recorded requests. Uploads that must wait between attempts go through upload_waiting, which
 * moves the manual clock, while the others use upload. Two parts are also tested without a send:
 * building the metadata from a row and reading the list of skipped files from an answer.
 */
#include "upload_test_util.hpp"

#include "proxy_core/fsutil/error.hpp"

namespace {

using namespace upload_test;

// A missing attachment does not stop the upload. Part names follow the position in the row, so a,
// b, c with b missing gives file_0 and file_2, and the missing name is appended to the notes.
TEST_F(UploadTest, TheBodyHoldsMetaAndTheAttachmentsByPositionWithAGapForAMissingOne) {
    const auto a = file("a.txt", "erste\r\nZeile");
    const auto b = test_support::utf8(spool / "b.pdf");  // never written: missing
    // The length 5 is needed because the data starts with a zero byte; without it the string would
    // be empty. The zero byte, 0xff and the trailing dashes show that content passes through
    // unchanged.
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
    // The boundary differs from what a test could know beforehand, so it is read from the header.
    // The prefix check above ensures that the first equals sign is the one after "boundary".
    const std::string boundary = type.substr(type.find('=') + 1);
    // Compared as text, so key order and explicit nulls count. The source "gdt" is not in the row:
    // it comes from the context's device_sources entry for dev-1.
    const std::string meta = R"({"result_id":")" + kResultId + R"(","job_id":")" + kJobId +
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

// Optional columns that cannot be read become null or empty instead of failing the upload, even
// "[1]", which is valid JSON but no list of texts. A device without an entry in device_sources
// gives a null source.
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
    // Values are the exception to this leniency: an entry without its fields fails the whole row.
    // The check on requests() covers the token path as well as the results path.
    auto failed = upload(r);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ProxyError::Json);
    EXPECT_TRUE(account.cloud.requests().empty());
}

TEST_F(UploadTest, AnAttachmentThatExistsButCannotBeReadEndsTheAttemptBeforeSending) {
    // A directory passes the existence check but has no bytes to read, which separates this case
    // from a missing file that merely leaves a note.
    std::filesystem::create_directory(spool / "ordner");
    auto failed = upload(row({test_support::utf8(spool / "ordner")}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status(), 0);
    EXPECT_EQ(failed.error().body(),
              "Anhang konnte nicht gelesen werden: " + proxy_core::fsutil::quoted_path(spool / "ordner"));
    EXPECT_EQ(account.cloud.count("POST", resource_path("results")), 0u);
}

// Server errors use up a limited number of attempts with a wait before each repetition, a 401 is
// repeated after a token refresh without a wait, and other 4xx answers, 408 and 429 included, end
// the upload at once.
TEST_F(UploadTest, ServerErrorsAreRepeatedAfterGrowingWaitsAndA401RefreshesOnce) {
    const Answer e503 = Answer::text(503, "busy");
    const Answer e401 = Answer::text(401, "");
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::vector<std::chrono::seconds> waits;  // the clock is moved by these, one per repetition
        std::size_t requests;
        std::size_t refreshes;
        // Kind and status of the expected error. The status is 0 for Auth, although the cloud
        // answered 401.
        std::optional<std::pair<ProxyError::Kind, std::uint16_t>> error;  // none: success
        std::string body;
    };
    const std::vector<Case> cases = {
        {"three server errors",
         {e503, e503, e503},
         {5s, 10s},
         3,
         0,
         {{ProxyError::Server, 503}},
         "Max. Versuche (3) erschöpft"},
        {"server error, 401, success", {e503, e401, kAccepted}, {5s}, 3, 1, std::nullopt, ""},
        {"401 twice", {e401, e401}, {}, 2, 1, {{ProxyError::Auth, 0}}, ""},
        {"429", {Answer::text(429, "slow down")}, {}, 1, 0, {{ProxyError::Server, 429}}, "slow down"},
        {"408", {Answer::text(408, "")}, {}, 1, 0, {{ProxyError::Server, 408}}, ""},
        {"404",
         {Answer::text(404, "{\"error\":\"gone\"}")},
         {},
         1,
         0,
         {{ProxyError::Server, 404}},
         "{\"error\":\"gone\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account.cloud.script("POST", resource_path("results"), c.answers);
        account.cloud.script("POST", fake_cloud::kTokenPath, {Answer::json(200, Account::renewal("b"))});
        // The cloud keeps its request history over all cases, so each case compares the difference
        // to these starting counts.
        const std::size_t before = account.cloud.count("POST", resource_path("results"));
        const std::size_t refreshes_before = account.cloud.count("POST", fake_cloud::kTokenPath);
        auto result = upload_waiting(row({}), c.waits);
        EXPECT_EQ(account.cloud.count("POST", resource_path("results")) - before, c.requests);
        EXPECT_EQ(account.cloud.count("POST", fake_cloud::kTokenPath) - refreshes_before, c.refreshes);
        if (!c.error) {
            EXPECT_TRUE(result);
            // The one successful case includes a refresh, so its last request must carry the
            // renewed token. A success row without a refresh would need a different expectation
            // here.
            EXPECT_EQ(account.cloud.requests_to("POST", resource_path("results")).back().header("Authorization"),
                      "Bearer acc-b");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), c.error->first);
            EXPECT_EQ(result.error().status(), c.error->second);
            EXPECT_EQ(result.error().body(), c.body);
        }
        // A refresh leaves the client with the "b" tokens; a new client lets the next case start
        // from "a" again.
        context.client = account.client(account.tokens("a", 3600));
    }
}

TEST_F(UploadTest, TheWaitGrowsNoFurtherThanTheLimit) {
    // First wait, longest wait and number of attempts. Growing as from 5 s to 10 s above, the
    // second wait would be 400 s; the limit makes it 300 s. Without it, advancing by 300 s would
    // not release the last attempt.
    context.upload_retry = RetryPolicy{200s, 300s, 3};
    account.cloud.script("POST", resource_path("results"), {Answer::text(500, "")});
    auto result = upload_waiting(row({}), {200s, 300s});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Server-Fehler (Status 500): Max. Versuche (3) erschöpft");
}

TEST_F(UploadTest, NoTokenMeansNoRequest) {
    // The access token has just 10 seconds left and no renewal is scripted, so the upload gets no
    // usable token. The last check looks at the results path alone; a call to the token path would
    // not fail it.
    context.client = account.client({"acc-x", "ref-x", cloud_test::kNow + 10, std::nullopt});
    auto result = upload(row({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Token-Fehler: Re-Onboarding erforderlich");
    EXPECT_TRUE(account.cloud.requests_to("POST", resource_path("results")).empty());
}

// The upload has no overall time limit, but a stalled connection still ends it.
TEST_F(UploadTest, AStalledUploadEndsWithATransportError) {
    // The short stall limit keeps the test quick. Since upload does not move the manual clock, a
    // repetition after a wait would not finish, so the transport error has to end the upload
    // directly.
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
    // Without this flag the test would pass if no matching event was logged, because the loop
    // would check nothing.
    bool seen = false;
    for (const auto& e : logs.events()) {
        if (e.message != "Upload-Versuch beantwortet") continue;
        seen = true;
        EXPECT_EQ(e.target, "proxy_core::upload");
        EXPECT_EQ(e.span_names(), (std::vector<std::string>{"result.upload", "result.upload.attempt"}));
    }
    EXPECT_TRUE(seen);
}

// Entries without a non-empty file name are dropped, so two of the four remain. A missing reason
// becomes empty and a missing retryable counts as true, which keeps the file eligible for another
// sending.
TEST(UploadAnswer, SkippedFilesAreReadLeniently) {
    const auto four = parse_upload_answer(R"({"data":{"skipped":[{"file":"a.pdf"},{"file":""},{"reason":"x"},)"
                                          R"({"file":"b.pdf","reason":"zu groß","retryable":false}]},"other":1})");
    EXPECT_EQ(four, (std::vector<SkippedFile>{{"a.pdf", "", true}, {"b.pdf", "zu groß", false}}));
    // An answer of an unexpected shape means that nothing was skipped; it is not reported as an
    // error.
    for (const char* text : {"", "kein json", "{}", R"({"data":{}})", R"({"data":{"skipped":{}}})", "[]"}) {
        EXPECT_TRUE(parse_upload_answer(text).empty()) << text;
    }
}

}  // namespace
