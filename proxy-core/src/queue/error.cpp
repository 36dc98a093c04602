/*
 * Builds the queue's errors and their German display text; the SQLite code and the job id are set
 * for their own kind only and are 0 and a default Uuid otherwise.
 */
#include "proxy_core/queue/error.hpp"

namespace proxy_core::queue {

QueueError QueueError::sqlite(int code, std::string driver_text) {
    return QueueError(Kind::Sqlite, std::move(driver_text), code, Uuid{});
}

QueueError QueueError::json(std::string text) { return QueueError(Kind::Json, std::move(text), 0, Uuid{}); }

QueueError QueueError::job_not_found(const Uuid& id) { return QueueError(Kind::JobNotFound, id.to_string(), 0, id); }

QueueError QueueError::corrupt(std::string text) { return QueueError(Kind::Corrupt, std::move(text), 0, Uuid{}); }

std::string QueueError::display() const {
    switch (kind_) {
        case Kind::Sqlite: return fmt::format("SQLite-Fehler: {}", detail_);
        case Kind::Json: return fmt::format("JSON-Fehler: {}", detail_);
        case Kind::JobNotFound: return fmt::format("Job nicht gefunden: {}", detail_);
        case Kind::Corrupt: return fmt::format("Korrupter Datenbank-Wert: {}", detail_);
    }
    // Reached only by a value outside the cases above, which then shows its bare detail.
    return detail_;
}

}  // namespace proxy_core::queue
