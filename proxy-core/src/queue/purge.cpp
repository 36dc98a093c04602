// The purge of one account's rows.
#include "proxy_core/queue/queue.hpp"

#include "queue/impl.hpp"
#include "queue/json_columns.hpp"

namespace proxy_core::queue {

using detail::collect;
using detail::column_text;

// Removes the account's rows from three tables in one transaction and returns the attachment paths
// they named; the files themselves are not touched here.
std::expected<std::vector<std::filesystem::path>, QueueError> Queue::purge_tenant(std::string_view tenant_id) {
    std::lock_guard lock(impl_->mutex);
    // An immediate transaction takes SQLite's write lock at once, so no other connection can add a
    // result between the select and the deletes.
    auto tx = detail::Transaction::begin_immediate(impl_->conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Collected before the deletes, which remove the rows holding these texts.
    std::vector<std::string> texts;
    {
        auto select = impl_->conn.cached("SELECT attachments_json FROM results WHERE tenant_id = ?1");
        if (!select) return std::unexpected(std::move(select.error()));
        select->bind(1, tenant_id);
        auto rows = collect<std::string>(*select, [](sqlite3_stmt* row) { return column_text(row, 0); });
        if (!rows) return std::unexpected(std::move(rows.error()));
        texts = std::move(*rows);
    }
    for (std::string_view sql : {std::string_view("DELETE FROM results WHERE tenant_id = ?1"),
                                 std::string_view("DELETE FROM job_status_queue WHERE tenant_id = ?1"),
                                 std::string_view("DELETE FROM jobs WHERE tenant_id = ?1")}) {
        auto del = impl_->conn.cached(sql);
        if (!del) return std::unexpected(std::move(del.error()));
        if (auto done = del->bind(1, tenant_id).execute(); !done) return std::unexpected(std::move(done.error()));
    }
    // Paths are returned only after the commit succeeds, so a caller never gets them for rows that
    // are still stored.
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    std::vector<std::filesystem::path> paths;
    // Duplicates stay: the texts ["a","b"], an unparseable one and ["b"] give a, b, b.
    for (const auto& text : texts) {
        for (auto& p : detail::parse_path_list_or_empty(text)) paths.push_back(std::move(p));
    }
    return paths;
}

}  // namespace proxy_core::queue
