// Whether the data folder takes writes, told to staff once each way: a full disk or a read-only
// medium keeps results and status reports waiting (they stay where they are, or in memory), and
// nobody reads the log files.
//
// Contract:
// - `notice()` is the outage: activity `data_folder_full` (error) "Datenträger des Datenordners
//   voll: Ergebnisse und Meldungen warten" when it begins, `data_folder_writable` (info)
//   "Datenträger des Datenordners nimmt wieder Daten an: Ergebnisse und Meldungen gehen weiter"
//   when it ends. Every writer of the folder's files (the queue, the spool copies, the
//   configuration, the log files) reports its refusals where they happen (util/write_refusal.hpp);
//   the watch's own thread records each in `notice()` at once, so the outage begins within moments
//   of the first refused write, whenever the probe runs. The probe finds its end.
// - `check()` writes a probe of one page (kProbeName, removed again) into the folder: at most once
//   per kHealthyPeriod while writes go through, at every call while they do not. A refused probe
//   begins the outage; one that goes through ends it, at once when only probes were refused, else
//   once no writer reported a refusal for kSettle (a writer's larger write may still be refused
//   when a page fits). Every refusal counts (no room, read-only, no permission). Thread-safe; the
//   probe is not written by two callers at once.
// - Nothing is written while nobody asks: the polled pages call `check()`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/event_log/outage.hpp"
#include "proxy_core/util/clock.hpp"
#include "proxy_core/util/write_refusal.hpp"

namespace velmor_daveziz_lib::state {

class DataFolderWatch {
public:
    static constexpr std::string_view kProbeName = ".velmor-schreibprobe";
    static constexpr std::chrono::seconds kHealthyPeriod{30};
    static constexpr std::chrono::seconds kSettle{30};

    // The clock must outlive the watch.
    DataFolderWatch(std::filesystem::path dir, proxy_core::event_log::SharedEventLog events,
                    const proxy_core::util::Clock& clock = proxy_core::util::system_clock());
    ~DataFolderWatch();
    DataFolderWatch(const DataFolderWatch&) = delete;
    DataFolderWatch& operator=(const DataFolderWatch&) = delete;

    void check();
    const std::shared_ptr<proxy_core::event_log::OutageNotice>& notice() const { return notice_; }

private:
    // The thread that records the writers' refusals: they are reported inside the writers' locks,
    // where no activity may be recorded.
    void record_refusals();

    std::filesystem::path dir_;
    const proxy_core::util::Clock& clock_;
    std::shared_ptr<proxy_core::event_log::OutageNotice> notice_;
    std::mutex mutex_;
    std::optional<proxy_core::util::Clock::Instant> last_probe_;
    std::optional<proxy_core::util::Clock::Instant> probe_refused_at_;

    std::mutex refusal_mutex_;
    std::condition_variable refused_;
    bool refusal_pending_ = false;
    bool stopping_ = false;
    std::thread recorder_;
    std::unique_ptr<proxy_core::util::RefusalWatch> refusals_;
};

}  // namespace velmor_daveziz_lib::state
