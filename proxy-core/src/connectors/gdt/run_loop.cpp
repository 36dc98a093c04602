#include "proxy_core/connectors/gdt/run_loop.hpp"

namespace proxy_core::connectors::gdt {

std::chrono::steady_clock::duration result_poll_interval(const std::map<std::string, nlohmann::json>& values) {
    auto it = values.find("_test_poll_ms");
    if (it != values.end() && it->second.is_number_unsigned()) {
        return std::chrono::milliseconds(it->second.get<std::uint64_t>());
    }
    if (it != values.end() && it->second.is_number_integer() && it->second.get<std::int64_t>() >= 0) {
        return std::chrono::milliseconds(it->second.get<std::int64_t>());
    }
    return kDefaultResultPollInterval;
}

asio::awaitable<std::expected<void, records::DavezizorError>> run_loop(std::filesystem::path spool_dir,
                                                                       records::DeviceConfig device,
                                                                       async::Sender<DeviceResult> results) {
    (void)spool_dir;
    (void)device;
    results.reset();
    co_return std::unexpected(records::DavezizorError::config("GDT-Ergebnisimport noch nicht verfügbar"));
}

}  // namespace proxy_core::connectors::gdt
