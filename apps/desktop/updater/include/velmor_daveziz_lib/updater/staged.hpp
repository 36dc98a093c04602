// The staged update: at most one downloaded, verified package waiting in the directory "updates"
// below the application data directory for the next start to install it.
//
// Files in "updates":
//   staged.bin          the package exactly as downloaded
//   staged.bin.minisig  its signature file, so that the start can verify the package again right
//                       before it installs it: a package torn by a crash or swapped on disk must
//                       never reach the installer
//   staged.json         one StagedUpdate: {"version":…,"channel":…,"staged_at":…,"install_failed":…}
//                       compact, keys in this order
//
// Contract:
//   * read_staged: a staged update exists when staged.bin is a regular file and staged.json reads
//     as a StagedUpdate: keys in any order, other keys ignored, a key given twice invalid,
//     version/channel/staged_at required, install_failed false when missing, staged_at an integer
//     >= 0, nothing but white space after the object. Every failure (I/O, UTF-8, JSON) reads as
//     none and leaves the files alone.
//   * stage_update creates the directory, removes staged.json first (so that during the rewrite
//     no record can describe other bytes), then writes staged.bin, its signature and last
//     staged.json, each through a temporary file, fsync and rename. A failure midway leaves no
//     staged.json, i.e. no staged update.
//   * write_staged_json replaces staged.json the same way. remove_staged removes the whole
//     directory; a missing directory is success.
//   * Errors are the operating system's (fsutil::FsutilError of kind Io).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/json/reader.hpp"

namespace velmor_daveziz_lib::updater {

inline constexpr std::string_view kUpdatesDir = "updates";
inline constexpr std::string_view kStagedBin = "staged.bin";
inline constexpr std::string_view kStagedSignature = "staged.bin.minisig";
inline constexpr std::string_view kStagedJson = "staged.json";

struct StagedUpdate {
    std::string version;
    std::string channel;
    std::uint64_t staged_at = 0;
    bool install_failed = false;
    friend bool operator==(const StagedUpdate&, const StagedUpdate&) = default;
};

using IoResult = std::expected<void, proxy_core::fsutil::FsutilError>;

std::filesystem::path updates_dir(const std::filesystem::path& data_dir);
std::filesystem::path staged_bin_path(const std::filesystem::path& data_dir);
std::filesystem::path staged_signature_path(const std::filesystem::path& data_dir);
std::filesystem::path staged_json_path(const std::filesystem::path& data_dir);

// The JSON form of staged.json.
std::string write_staged_record(const StagedUpdate& record);
proxy_core::json::Status read_value(proxy_core::json::Reader& r, StagedUpdate& out);

std::optional<StagedUpdate> read_staged(const std::filesystem::path& data_dir);
IoResult write_staged_json(const std::filesystem::path& data_dir, const StagedUpdate& record);
IoResult stage_update(const std::filesystem::path& data_dir, const StagedUpdate& record, std::string_view package,
                      std::string_view signature_file);
IoResult remove_staged(const std::filesystem::path& data_dir);

// A whole file's bytes, or the operating system's error.
std::expected<std::string, proxy_core::fsutil::FsutilError> read_whole_file(const std::filesystem::path& path);

}  // namespace velmor_daveziz_lib::updater
