// The `values` of a GDT device as tests set one up, built in one place so that a suite states only
// what its case is about. The start holds what every usable GDT device needs: both folders (their
// UTF-8 texts, as the program stores paths), the device's id "GERAET01" and this program's
// "VELMORAT". Each call adds or replaces one key; `without` takes one away, for the cases of a
// missing setting. The hidden keys shorten the device's waits so tests run in milliseconds.
//
// Header-only: it is used by suites that link the core's ground floor (path texts) anyway.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "proxy_core/util/path_text.hpp"

namespace test_support {

class GdtValues {
public:
    GdtValues(const std::filesystem::path& export_dir, const std::filesystem::path& import_dir)
        : values_{{"export_dir", proxy_core::util::path_to_utf8(export_dir)},
                  {"import_dir", proxy_core::util::path_to_utf8(import_dir)},
                  {"gdt_id_geraet", "GERAET01"},
                  {"gdt_id_edv", "VELMORAT"}} {}

    GdtValues& device_id(std::string id) { return set("gdt_id_geraet", std::move(id)); }
    GdtValues& own_id(std::string id) { return set("gdt_id_edv", std::move(id)); }
    GdtValues& charset(std::string name) { return set("charset", std::move(name)); }
    GdtValues& file_name(std::string name) { return set("dateiname", std::move(name)); }
    GdtValues& debug_archive(bool keep) { return set("debug_archive", keep); }
    // How often the import folder is looked at, and the hidden waits of the device's steps.
    GdtValues& poll_ms(std::int64_t ms) { return set("_test_poll_ms", ms); }
    GdtValues& retry_ms(std::int64_t ms) { return set("_test_retry_ms", ms); }
    GdtValues& import_retry_ms(std::int64_t ms) { return set("_test_import_retry_ms", ms); }
    GdtValues& timeout_ms(std::int64_t ms) { return set("_test_timeout_ms", ms); }

    // A device watched for results as most suites run one: ISO 8859-15, no debug archive, a
    // look at the import folder every 20 ms.
    GdtValues& watched() { return charset("iso8859-15").debug_archive(false).poll_ms(20); }

    GdtValues& set(const std::string& key, nlohmann::json value) {
        values_[key] = std::move(value);
        return *this;
    }
    GdtValues& without(const std::string& key) {
        values_.erase(key);
        return *this;
    }

    std::map<std::string, nlohmann::json> values() const { return values_; }
    operator std::map<std::string, nlohmann::json>() const { return values_; }

private:
    std::map<std::string, nlohmann::json> values_;
};

}  // namespace test_support
