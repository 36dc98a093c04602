// The Results page's list as the command list_results answers it, and the one place where that
// answer is kept from one call to the next. The page asks every 5 s for its 1,000 newest rows, and
// the list nearly always stands as it was.
//
// Contract:
// - answer(core, limit) gives the bytes of json::to_text(app_core::list_results(core, limit)), or
//   its failure text, as if nothing were kept.
// - Whether anything changed is told by the answer's inputs, app_core::ResultListMark (the queue as
//   its kept reader sees it, the device names, the limit), taken before the rows are read: while the
//   mark is the same, the last answer is given again and no row is read. A change committed while
//   the rows are read makes the next mark differ, never the reverse.
// - After a change the rows are read again; a row whose stored values are all as they were in the
//   last answer, with the same device names, keeps its text from it, and only the others are summed
//   up and written. Only the rows of the last answer are kept.
// - Without a mark (the queue or the device list not readable) nothing is kept and the answer is
//   made as list_results makes it, with its log lines.
// - One answer at a time: a call waits for the one before it, and then mostly finds its answer.
// The command table owns one, for the program's life; the front end keeps nothing but the last
// value it read of the same text (see api.ts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "proxy_core/util/uuid.hpp"
#include "velmor_daveziz_lib/app_core/results.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"

namespace velmor_daveziz_lib::commands {

class ResultList {
public:
    Outcome answer(const state::AppCore& core, std::uint32_t limit);

    // How the last answer was made: given again whole, or the rows read and how many of them were
    // written anew (the others kept their texts). For tests and measurements.
    struct Made {
        bool kept = false;
        std::size_t rows_read = 0;
        std::size_t rows_written = 0;
        friend bool operator==(const Made&, const Made&) = default;
    };
    Made last_made() const;

private:
    struct Row {
        std::string stored;  // the row's values, as append_stored writes them
        std::string text;
        std::uint64_t listing = 0;
    };
    Outcome write(const state::AppCore& core, std::uint32_t limit);

    mutable std::mutex mutex_;
    std::optional<app_core::ResultListMark> mark_;  // with text_, the last answer
    std::string text_;
    app_core::DeviceNames names_;  // those the rows' texts were written with
    std::unordered_map<proxy_core::util::Uuid, Row> rows_;
    std::uint64_t listing_ = 0;
    Made made_;
};

}  // namespace velmor_daveziz_lib::commands
