// The zip archive of a bundle. It is built in memory first (the entries are already there, bounded
// by the log budget) and then written to the destination in one pass, so that a zip failure never
// leaves a half-written archive behind.
#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "proxy_core/bundle/sections.hpp"
#include "proxy_core/util/system_error.hpp"
#include "proxy_core/bundle/writer.hpp"

namespace proxy_core::bundle {

namespace fs = std::filesystem;

namespace {

// 1980-01-01 00:00:00 in MS-DOS form (day 1, month 1 in bits 5-8, year 0 = 1980): the earliest
// date a zip entry can hold, so that no entry carries the time of the export.
constexpr zip_uint16_t kDosDate = (1u << 5) | 1u;
constexpr zip_uint16_t kDosTime = 0;
// A regular file of mode 0644 in the Unix external attributes.
constexpr zip_uint32_t kRegularFileAttributes = 0100644u << 16;
constexpr zip_int32_t kDeflateLevel = 6;

struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

std::string error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

// The archive's bytes, or the zip writer's error text.
std::expected<std::string, std::string> build(const std::vector<BundleEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) return std::unexpected(error_text(&error));
    // The archive takes a reference of its own; ours keeps the buffer readable after zip_close.
    zip_source_keep(buffer.get());
    zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer.get());  // the reference handed to the failed open
        return std::unexpected(error_text(&error));
    }
    zip_error_fini(&error);

    auto fail = [archive]() {
        std::string text = zip_strerror(archive);
        zip_discard(archive);
        return std::unexpected(std::move(text));
    };
    for (const auto& entry : entries) {
        zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        if (!data) return fail();
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(data);
            return fail();
        }
        const auto i = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
            zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) != 0 ||
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, kRegularFileAttributes) != 0) {
            return fail();
        }
    }
    if (zip_close(archive) != 0) return fail();

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(buffer.get(), &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        zip_source_open(buffer.get()) != 0) {
        return std::unexpected(std::string(zip_error_strerror(zip_source_error(buffer.get()))));
    }
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), bytes.size());
    const bool complete = got >= 0 && static_cast<zip_uint64_t>(got) == stat.size;
    std::string read_error = complete ? std::string() : zip_error_strerror(zip_source_error(buffer.get()));
    zip_source_close(buffer.get());
    if (!complete) return std::unexpected(std::move(read_error));
    return bytes;
}

std::error_code last_error() { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()); }

}  // namespace

std::expected<void, BundleError> write_archive(const std::vector<BundleEntry>& entries, const fs::path& dest) {
    errno = 0;
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(BundleError::io(display_path(dest), last_error()));

    auto discard = [&](std::string text) {
        out.close();
        std::error_code ignored;
        fs::remove(dest, ignored);
        return std::unexpected(BundleError::zip(std::move(text)));
    };
    auto bytes = build(entries);
    if (!bytes) return discard(std::move(bytes.error()));
    errno = 0;
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.flush();
    if (!out) return discard(fmt::format("Schreibfehler: {}", util::system_text(last_error())));
    out.close();
    if (!out) return discard(fmt::format("Schreibfehler: {}", util::system_text(last_error())));
    return {};
}

}  // namespace proxy_core::bundle
