// The upload suites' fixture: a fake cloud with an account, a spool folder and the row to send.
#pragma once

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
#include "test_support/platform.hpp"
#include "test_support/temp_dir.hpp"

namespace upload_test {

using namespace proxy_core::upload;
using namespace std::chrono_literals;
using cloud_test::Account;
using fake_cloud::Answer;
using fake_cloud::resource_path;
using proxy_core::queue::ResultRow;
using proxy_core::util::Uuid;

inline const std::string kResultId = "00000000-0000-4000-8000-0000000000a1";
inline const std::string kJobId = "00000000-0000-4000-8000-0000000000b2";
// An accepted upload with an empty skipped list, so no attachment needs further handling.
inline const Answer kAccepted = Answer::data({{"skipped", nlohmann::json::array()}});

inline std::string json_list(const std::vector<std::string>& texts) { return nlohmann::json(texts).dump(); }

// Member order matters: context takes its URL and client from account and keeps a pointer to
// clock, so both must be declared before it and are destroyed after it.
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

    // The device id matches the one entry in device_sources, and the attachments are UTF-8 paths
    // in a JSON array, the form in which the upload reads them from the row.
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
        return test_support::utf8(spool / name);
    }
    // Blocks until the coroutine ends. Nothing moves the clock meanwhile, so an upload that waits
    // before a repetition needs upload_waiting.
    std::expected<std::vector<SkippedFile>, ProxyError> upload(const ResultRow& r) {
        return runtime.run(upload_result(context, r));
    }
    // Runs the upload while the test moves the clock by each of `waits` once the upload waits.
    std::expected<std::vector<SkippedFile>, ProxyError> upload_waiting(const ResultRow& r,
                                                                       const std::vector<std::chrono::seconds>& waits) {
        const std::size_t before = account.cloud.count("POST", resource_path("results"));
        // The upload runs alongside the test and may use r and context until the future is ready,
        // so both must stay alive until then.
        auto future = asio::co_spawn(runtime.io, upload_result(context, r), asio::use_future);
        for (std::size_t i = 0; i < waits.size(); ++i) {
            // The order avoids a lost advance: first the request of this attempt must have
            // arrived, then the upload must be waiting on the clock. Moving the clock earlier
            // would start the wait from the later time, and it would not end.
            EXPECT_TRUE(account.cloud.wait_for("POST", resource_path("results"), before + i + 1));
            EXPECT_TRUE(clock.wait_for_waiters(1, async_test::kPatience));
            clock.advance(waits[i]);
        }
        // Bounded by real time, so that an upload still waiting after the last advance shows up as
        // a failed expectation.
        EXPECT_EQ(future.wait_for(async_test::kPatience), std::future_status::ready);
        return future.get();
    }
};

}  // namespace upload_test
