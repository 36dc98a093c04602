/*
 * Keeps a downloaded update on disk for a later start: the package, its signature file and a small
 * JSON record in one directory below the data directory. The record marks the set as complete.
 * stage_update therefore removes it first and writes it last, and read_staged reports nothing when
 * the record or the package is missing. remove_staged drops the whole directory.
 */
#include "velmor_daveziz_lib/updater/staged.hpp"
#include "proxy_core/util/system_error.hpp"

#include <memory>
#include <system_error>

#include "proxy_core/fsutil/read_file.hpp"
#include "proxy_core/fsutil/replace_file.hpp"
#include "proxy_core/json/writer.hpp"

namespace velmor_daveziz_lib::updater {

namespace fs = std::filesystem;
using proxy_core::fsutil::FsutilError;

fs::path updates_dir(const fs::path& data_dir) { return data_dir / kUpdatesDir; }
fs::path staged_bin_path(const fs::path& data_dir) { return updates_dir(data_dir) / kStagedBin; }
fs::path staged_signature_path(const fs::path& data_dir) { return updates_dir(data_dir) / kStagedSignature; }
fs::path staged_json_path(const fs::path& data_dir) { return updates_dir(data_dir) / kStagedJson; }

std::string write_staged_record(const StagedUpdate& record) {
    proxy_core::json::Writer w;
    w.begin_object()
        .field("version", record.version)
        .field("channel", record.channel)
        .field("staged_at", record.staged_at)
        .field("install_failed", record.install_failed)
        .end_object();
    return w.take();
}

// install_failed may be absent and then reads as false. The other three fields are required; a
// record lacking one does not parse, and read_staged treats it as nothing staged.
proxy_core::json::Status read_value(proxy_core::json::Reader& r, StagedUpdate& out) {
    namespace json = proxy_core::json;
    return r.object("StagedUpdate", {
                                        json::req("version", out.version),
                                        json::req("channel", out.channel),
                                        json::req("staged_at", out.staged_at),
                                        json::dflt("install_failed", out.install_failed, false),
                                    });
}

std::expected<std::string, FsutilError> read_whole_file(const fs::path& path) {
    return proxy_core::fsutil::read_regular_file(path);
}

// Missing, unreadable and malformed all give nullopt, so callers cannot tell them apart. The
// signature file is not looked at here; apply_staged_update reads and verifies it before the
// install.
std::optional<StagedUpdate> read_staged(const fs::path& data_dir) {
    std::error_code ec;
    if (!fs::is_regular_file(staged_bin_path(data_dir), ec) || ec) return std::nullopt;
    const auto text = read_whole_file(staged_json_path(data_dir));
    if (!text) return std::nullopt;
    auto record = proxy_core::json::parse<StagedUpdate>(*text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

IoResult write_staged_json(const fs::path& data_dir, const StagedUpdate& record) {
    return proxy_core::fsutil::replace_file(staged_json_path(data_dir), "staged.json.tmp", write_staged_record(record));
}

IoResult stage_update(const fs::path& data_dir, const StagedUpdate& record, std::string_view package,
                      std::string_view signature_file) {
    std::error_code ec;
    fs::create_directories(updates_dir(data_dir), ec);
    if (ec) return std::unexpected(FsutilError::io(ec, updates_dir(data_dir)));
    // The old record goes before the package is replaced. If the process stopped midway with the
    // record still there, the old version would be announced for the new bytes. remove also
    // returns false when there was no record, without setting an error, which is why ec is tested
    // as well.
    if (!fs::remove(staged_json_path(data_dir), ec) && ec)
        return std::unexpected(FsutilError::io(ec, staged_json_path(data_dir)));
    if (auto r = proxy_core::fsutil::replace_file(staged_bin_path(data_dir), "staged.bin.tmp", package); !r) return r;
    if (auto r =
            proxy_core::fsutil::replace_file(staged_signature_path(data_dir), "staged.bin.minisig.tmp", signature_file);
        !r) {
        return r;
    }
    return write_staged_json(data_dir, record);
}

IoResult remove_staged(const fs::path& data_dir) {
    std::error_code ec;
    fs::remove_all(updates_dir(data_dir), ec);
    // A directory that is already gone counts as removed.
    if (ec && !proxy_core::util::is_not_found(ec)) return std::unexpected(FsutilError::io(ec, updates_dir(data_dir)));
    return {};
}

}  // namespace velmor_daveziz_lib::updater
