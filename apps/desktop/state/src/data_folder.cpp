/*
 * Tracks whether the data folder accepts writes, from two sources that feed one outage notice.
 * Writers' refusals arrive through a callback that only sets a flag and wakes the recorder thread,
 * which then records them; polled calls to check() write a probe file, which can begin an outage
 * and is what ends one. The recorder's flags and the probe's times have separate mutexes, so a
 * reporting writer does not wait for a probe.
 */
#include "velmor_daveziz_lib/state/data_folder.hpp"

#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "proxy_core/log/log.hpp"

namespace velmor_daveziz_lib::state {

namespace {

constexpr std::string_view kTarget = "velmor_daveziz_lib::state";

// A page, as the queue database writes one: a disk with less room than that refuses the queue too.
constexpr std::size_t kProbeBytes = 4096;

bool probe_written(const std::filesystem::path& probe) {
    bool written = false;
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (out) {
            const std::string page(kProbeBytes, '\0');
            out.write(page.data(), static_cast<std::streamsize>(page.size()));
            // Closing flushes the buffered page, so a refusal that appears only then still sets
            // the fail state tested next.
            out.close();
            written = !out.fail();
        }
    }
    std::error_code ignored;
    // Runs after a failed write too, so that a partly written probe does not stay behind; a failed
    // removal does not alter the answer.
    std::filesystem::remove(probe, ignored);
    return written;
}

}  // namespace

DataFolderWatch::DataFolderWatch(std::filesystem::path dir, proxy_core::event_log::SharedEventLog events,
                                 const proxy_core::util::Clock& clock)
    : dir_(std::move(dir)),
      clock_(clock),
      notice_(std::make_shared<proxy_core::event_log::OutageNotice>(
          std::move(events),
          proxy_core::event_log::OutageTexts{
              proxy_core::event_log::EventLevel::Error, "data_folder_full",
              "Datenträger des Datenordners voll: Ergebnisse und Meldungen warten", "data_folder_writable",
              "Datenträger des Datenordners nimmt wieder Daten an: Ergebnisse und Meldungen gehen weiter"},
          clock)) {
    // The thread starts in the body, once the members it waits on exist, and the refusal callback
    // is registered last.
    recorder_ = std::thread([this] { record_refusals(); });
    refusals_ = std::make_unique<proxy_core::util::RefusalWatch>(dir_, [this] {
        {
            std::lock_guard lock(refusal_mutex_);
            refusal_pending_ = true;
        }
        refused_.notify_one();
    });
}

DataFolderWatch::~DataFolderWatch() {
    refusals_.reset();  // no report reaches the recorder after this
    {
        std::lock_guard lock(refusal_mutex_);
        stopping_ = true;
    }
    refused_.notify_one();
    // The recorder uses this object's members, so it must have ended before they are destroyed.
    recorder_.join();
}

void DataFolderWatch::record_refusals() {
    std::unique_lock lock(refusal_mutex_);
    for (;;) {
        // The flag keeps a refusal reported while the lock was released below; several such
        // reports merge into one pass. Stopping wins over a pending refusal, which is then not
        // recorded.
        refused_.wait(lock, [&] { return refusal_pending_ || stopping_; });
        if (stopping_) return;
        refusal_pending_ = false;
        // Released so that a writer's callback never waits for the notice or the log.
        lock.unlock();
        if (notice_->seen())
            VELMOR_LOG_ERROR(kTarget, "Datenordner nimmt keine Daten an: ein Schreibvorgang wurde abgelehnt");
        lock.lock();
    }
}

void DataFolderWatch::check() {
    std::lock_guard lock(mutex_);
    const auto now = clock_.monotonic();
    const bool refusing = notice_->ongoing();
    if (!refusing && last_probe_ && now - *last_probe_ < kHealthyPeriod) return;
    last_probe_ = now;
    if (!probe_written(dir_ / std::string(kProbeName))) {
        if (notice_->seen()) VELMOR_LOG_ERROR(kTarget, "Datenordner nimmt keine Daten an");
        // Keeps the notice's own time, so that a later comparison can tell whether a writer's
        // refusal has followed the probe's.
        probe_refused_at_ = notice_->last_seen();
        return;
    }
    const auto last_refused = notice_->last_seen();
    if (!last_refused) return;
    // Refused by the probe alone: its success ends it. A writer's refusal since needs a quiet while.
    const bool only_probe = last_refused == probe_refused_at_;
    // With a writer's refusal at 100 s, a probe going through at 120 s leaves the outage open, and
    // one at 130 s may end it. over() is asked only after this test passes.
    if ((only_probe || now - *last_refused >= kSettle) && notice_->over()) {
        VELMOR_LOG_INFO(kTarget, "Datenordner nimmt wieder Daten an");
    }
}

}  // namespace velmor_daveziz_lib::state
