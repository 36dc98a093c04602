// The spool listing of the bundle: names, sizes and times only. File contents never leave the
// practice this way; the README warns that the names may still carry personal data.
#include <fmt/format.h>

#include <algorithm>

#include "bundle/file_time.hpp"
#include "proxy_core/bundle/sections.hpp"

namespace proxy_core::bundle {

namespace fs = std::filesystem;

namespace {

std::string relative_text(const fs::path& root, const fs::path& file) {
    const fs::path relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return display_path(file);
    return display_path(relative);
}

}  // namespace

void spool_listing(const fs::path& root, const fs::path& dir, std::vector<SpoolFileEntry>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code entry_ec;
        const fs::file_status status = entry.symlink_status(entry_ec);
        if (entry_ec || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            spool_listing(root, entry.path(), out);
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        const std::uint64_t size = entry.file_size(entry_ec);
        if (entry_ec) continue;
        std::optional<std::int64_t> mtime;
        if (auto modified = detail::modified_time(entry)) mtime = detail::unix_seconds(*modified);
        out.push_back(
            SpoolFileEntry{relative_text(root, entry.path()), display_path(entry.path().filename()), size, mtime});
    }
}

std::string spool_json(const fs::path& spool_dir, Warnings& warnings) {
    std::vector<SpoolFileEntry> files;
    spool_listing(spool_dir, spool_dir, files);
    std::stable_sort(files.begin(), files.end(), [](const SpoolFileEntry& a, const SpoolFileEntry& b) {
        return a.relative_path < b.relative_path;
    });
    if (files.empty()) {
        // Only a directory that is not there at all is worth a note; an empty one is normal.
        std::error_code ec;
        const fs::file_status status = fs::status(spool_dir, ec);
        if (ec || !fs::exists(status))
            warnings.push_back(fmt::format("Spool-Verzeichnis nicht gefunden: {}", display_path(spool_dir)));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& f : files) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["relative_path"] = f.relative_path;
        entry["name"] = f.name;
        entry["size_bytes"] = f.size_bytes;
        entry["mtime_unix"] = f.mtime_unix ? nlohmann::ordered_json(*f.mtime_unix) : nlohmann::ordered_json();
        out.push_back(std::move(entry));
    }
    return to_pretty_json(out, kSpoolLabel, warnings);
}

}  // namespace proxy_core::bundle
