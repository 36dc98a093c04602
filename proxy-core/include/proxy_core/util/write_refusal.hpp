// Writes of the program's own files that the disk refused, told to whoever watches the folder they
// lie in: the data folder's watch tells staff of a full disk the moment a writer meets it (the
// queue, the spool, the configuration, the log files), not only when its own probe next runs.
//
// Contract:
// - `is_write_refusal` says whether an error is the medium refusing a write: no room (or quota), a
//   read-only medium, no permission.
// - `report_refused_write(path)` calls, on the reporting thread, the listener of every watch whose
//   folder holds `path` (the folder itself or anything beneath it, compared component by component,
//   on the lexically normal forms; the folder is also matched in its canonical form made when the
//   watch began, since some writers name their file by its resolved path). Writers report while
//   holding their own locks, so a listener must only note the refusal and return: it may take no
//   lock a writer holds, nor write, log or record an activity itself.
// - A `RefusalWatch` listens from its construction to its destruction; the destructor waits for a
//   call of its listener that is under way. Thread-safe; any number of watches.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

namespace proxy_core::util {

bool is_write_refusal(const std::error_code& code);

void report_refused_write(const std::filesystem::path& path);

class RefusalWatch {
public:
    RefusalWatch(std::filesystem::path folder, std::function<void()> listener);
    ~RefusalWatch();
    RefusalWatch(const RefusalWatch&) = delete;
    RefusalWatch& operator=(const RefusalWatch&) = delete;

    struct Entry;  // the watch as the list of watches holds it

private:
    std::unique_ptr<Entry> entry_;
};

}  // namespace proxy_core::util
