// The one error type of the job queue. Every SQLite failure (open, prepare, bind, step, commit, a
// column of the wrong kind) is a `Sqlite` error carrying the driver's text; a JSON text that cannot be
// produced is `Json`; an update by id that changed no row is `JobNotFound` (a job id or a result id);
// a stored value that a row type cannot take is `Corrupt`. `display()` is the German text shown to
// the user unchanged by the layers above.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "proxy_core/util/uuid.hpp"
#include "proxy_core/util/display_format.hpp"

namespace proxy_core::queue {

using util::Uuid;

class QueueError {
public:
    // Unscoped inside the class, so that both QueueError::Kind::Corrupt and QueueError::Corrupt
    // name a variant.
    enum Kind { Sqlite, Json, JobNotFound, Corrupt };

    // `code` is SQLite's extended result code (SQLITE_BUSY, SQLITE_MISMATCH, ...).
    static QueueError sqlite(int code, std::string driver_text);
    static QueueError json(std::string text);
    static QueueError job_not_found(const Uuid& id);
    static QueueError corrupt(std::string text);

    Kind kind() const { return kind_; }
    // The driver's text, the JSON error's text, the id's text or the corrupt value's text.
    const std::string& detail() const { return detail_; }
    // SQLite's extended result code; 0 for the other kinds.
    int sqlite_code() const { return code_; }
    // The id that was not found (nil for the other kinds).
    const Uuid& id() const { return id_; }

    // "SQLite-Fehler: {}", "JSON-Fehler: {}", "Job nicht gefunden: {}", "Korrupter Datenbank-Wert: {}".
    std::string display() const;

    friend bool operator==(const QueueError&, const QueueError&) = default;

private:
    QueueError(Kind kind, std::string detail, int code, Uuid id)
        : kind_(kind), detail_(std::move(detail)), code_(code), id_(id) {}

    Kind kind_;
    std::string detail_;
    int code_ = 0;
    Uuid id_{};
};

}  // namespace proxy_core::queue
