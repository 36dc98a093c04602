#include "proxy_core/records/requests.hpp"
#include "proxy_core/util/path_text.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace proxy_core::records {

void write_value(json::Writer& w, const Capabilities& c) {
    w.begin_object()
        .field("supports_orders", c.supports_orders)
        .field("supports_cancel", c.supports_cancel)
        .end_object();
}

void write_value(json::Writer& w, const HelloDevice& d) {
    w.begin_object()
        .field("id", d.id)
        .field("name", d.name)
        .field("connector", d.connector)
        .field("capabilities", d.capabilities)
        .field("config_valid", d.config_valid)
        .end_object();
}

void write_value(json::Writer& w, const HelloPayload& p) {
    w.begin_object().field("appVersion", p.app_version).field("os", p.os);
    if (p.os_version) w.field("osVersion", *p.os_version);
    w.field("devices", p.devices).field("pollIntervalSeconds", p.poll_interval_seconds).end_object();
}

void write_value(json::Writer& w, const JobStatusUpdate& u) { w.begin_object().field("status", u.status).end_object(); }

void write_value(json::Writer& w, const ResultUploadMeta& m) {
    w.begin_object()
        .field("result_id", m.result_id)
        .field("job_id", m.job_id)
        .field("device_id", m.device_id)
        .field("customer_uuid", m.customer_uuid)
        .field("source", m.source)
        .field("values", m.values)
        .field("patient_match", m.patient_match)
        .field("notes", m.notes)
        .end_object();
}

std::string write_hello_payload(const HelloPayload& payload) { return json::to_text(payload); }
std::string write_job_status_update(const JobStatusUpdate& update) { return json::to_text(update); }
std::string write_result_upload_meta(const ResultUploadMeta& meta) { return json::to_text(meta); }

namespace {

// The last named component of a path: trailing separators and "." components do not count, and a
// path that ends in ".." or is only a root has no name. (std::filesystem::path::filename() gives ""
// for "dir/" and ".." for "dir/..", neither of which is the name of the file the path leads to.)
std::optional<std::string> file_name_of(const std::string& path) {
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto slash = rest.find_last_of(util::kPathSeparators);
        const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
        if (last.empty() || last == ".") continue;
        if (last == "..") return std::nullopt;
        return std::string(last);
    }
    return std::nullopt;
}

}  // namespace

std::string missing_attachment_note(const std::filesystem::path& attachment) {
    const std::string whole = util::path_to_utf8(attachment);
    return fmt::format("anhang fehlt: {}", file_name_of(whole).value_or(whole));
}

std::vector<std::string> upload_notes(std::vector<std::string> stored_notes,
                                      const std::vector<std::filesystem::path>& attachments) {
    for (const auto& path : attachments) {
        std::error_code ec;
        // status() follows links: a dangling link is a missing file as well.
        const std::filesystem::file_status st = std::filesystem::status(path, ec);
        if (ec || !std::filesystem::exists(st)) stored_notes.push_back(missing_attachment_note(path));
    }
    return stored_notes;
}

}  // namespace proxy_core::records
