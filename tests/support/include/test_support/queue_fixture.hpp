// A queue.sqlite made for a test: the file opened (and so created and migrated) by the queue itself,
// then jobs and results in the states a case asks for, stored through the queue's own operations so
// that every row is one the program could have written. Rows the program would never write come
// from `sql`. Every step that fails is a test failure naming what it was; a queue that cannot be
// opened leaves the fixture empty (`queue()` null) after that failure. `QueueTest` is the suites'
// base: a queue.sqlite of its own in a temporary directory, a test that fails at once where it
// cannot be opened.
//
// Header-only: it is used by suites that link the core's storage floor anyway.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/job_status.hpp"
#include "proxy_core/util/uuid.hpp"
#include "test_support/sqlite_exec.hpp"
#include "test_support/temp_dir.hpp"

namespace test_support {

// A job as the cloud hands one over; `at` is when it was stored and, for a job moved on, when its
// status last changed. No status report is queued for it.
struct QueuedJob {
    std::string tenant = "A";
    std::string device = "dev";
    std::string payload = "{}";
    std::int64_t at = 1;
    std::optional<proxy_core::util::Uuid> id{};  // a fresh one when absent
};

// A result read from a device; `uploaded_at` marks it uploaded then.
struct StoredResult {
    std::string tenant = "A";
    std::optional<proxy_core::util::Uuid> job{};
    std::string device = "dev";
    std::string values = "[]";
    std::string attachments = "[]";
    std::int64_t created_at = 1;
    std::optional<std::int64_t> uploaded_at{};
    std::optional<proxy_core::util::Uuid> id{};  // a fresh one when absent
};

class QueueFixture {
public:
    explicit QueueFixture(std::filesystem::path path) : path_(std::move(path)) {
        auto opened = proxy_core::queue::Queue::open(path_);
        if (!opened) {
            ADD_FAILURE() << "queue " << path_ << ": " << opened.error().display();
            return;
        }
        queue_ = std::make_shared<proxy_core::queue::Queue>(std::move(*opened));
    }

    const std::filesystem::path& path() const { return path_; }
    const std::shared_ptr<proxy_core::queue::Queue>& queue() const { return queue_; }
    proxy_core::queue::Queue* operator->() const { return queue_.get(); }
    proxy_core::queue::Queue& operator*() const { return *queue_; }
    // Lets this connection go (a test that replaces or removes the file), unless others hold it.
    void close() { queue_.reset(); }

    // A new job in `status`; its id.
    proxy_core::util::Uuid job(proxy_core::records::JobStatus status, const QueuedJob& spec = {}) {
        const auto id = spec.id.value_or(proxy_core::util::Uuid::new_v4());
        if (!queue_) return id;
        auto inserted = queue_->insert_job(id, spec.device, spec.payload, spec.at, spec.tenant);
        EXPECT_TRUE(inserted) << "job " << id.to_string() << ": " << inserted.error().display();
        EXPECT_EQ(inserted.value_or(false), false) << "job " << id.to_string() << " was already stored";
        if (status != proxy_core::records::JobStatus::Received) {
            auto moved = queue_->update_job_status(id, status, std::nullopt, spec.at);
            EXPECT_TRUE(moved) << "job " << id.to_string() << ": " << moved.error().display();
        }
        return id;
    }

    // A new result; its id.
    proxy_core::util::Uuid result(const StoredResult& spec = {}) {
        const auto id = spec.id.value_or(proxy_core::util::Uuid::new_v4());
        if (!queue_) return id;
        auto stored = queue_->insert_result(proxy_core::queue::NewResult{.uuid = id,
                                                                         .tenant_id = spec.tenant,
                                                                         .job_uuid = spec.job,
                                                                         .device_id = spec.device,
                                                                         .values_json = spec.values,
                                                                         .attachments_json = spec.attachments,
                                                                         .created_at = spec.created_at});
        EXPECT_TRUE(stored) << "result " << id.to_string() << ": " << stored.error().display();
        if (spec.uploaded_at) {
            auto marked = queue_->mark_uploaded(id, *spec.uploaded_at);
            EXPECT_TRUE(marked) << "result " << id.to_string() << ": " << marked.error().display();
        }
        return id;
    }

    // SQL on the file through a connection of its own, for rows the program would never write.
    void sql(const std::string& statements) const { raw_exec(path_, statements); }

private:
    std::filesystem::path path_;
    std::shared_ptr<proxy_core::queue::Queue> queue_;
};

class QueueTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(queue.queue()); }

    TempDir dir;
    std::filesystem::path path = dir / "queue.sqlite";
    QueueFixture queue{path};
};

}  // namespace test_support
