// Error reporting of the program: what decides whether a report is sent, held or dropped (the
// user's consent), the scrubbing of all that leaves, the early buffer, and the activity reports with
// their account tags.
//
// Contract:
//   * Consent is one atomic byte: undecided (at every start), on, off. Only set_enabled() writes it.
//   * Undecided: every error event is scrubbed and held, at most 32, oldest first; the 33rd and later
//     are lost. Breadcrumbs are kept (scrubbed, data emptied). Nothing is sent, no span recorded.
//   * set_enabled(true): consent on, a new session starts, the held events are captured again, in
//     order (scrubbed a second time, which changes nothing) and sent. set_enabled(false): consent
//     off, the session ends "exited", the held events are dropped. Each call repeats this.
//   * Off: events, breadcrumbs and spans are dropped; no activity report is built.
//   * report_event_entry() turns an activity of level error (not the code "panic": panics are
//     captured by the panic handlers) into a report grouped by its code, tagged with the code, the
//     account and the account's company, name and connected device. Account data is read through
//     the TenantSource at most once per account per 60 s (the injected clock); a failed read or an
//     unknown account counts as "no account data" and is cached the same way. The source is never
//     read under the cache's lock.
//   * init() answers a warning text when the build has no endpoint or its endpoint is no DSN; then
//     no client exists and every capture is a no-op. A second init() keeps the first client.
//   * shutdown(limit) ends the session (consent on) and closes the client, waiting at most `limit`
//     for reports being sent. Held events are not sent.
//   * Any thread may call anything; hooks run on the capturing thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/records/config.hpp"
#include "velmor_daveziz_lib/sentry_report/client.hpp"

namespace velmor_daveziz_lib::sentry_report {

inline constexpr std::string_view kNotConfiguredWarning = "Fehlerberichte sind in diesem Bau nicht konfiguriert";
inline constexpr std::string_view kInvalidDsnWarning = "Fehlerberichte sind falsch konfiguriert (ungültige DSN)";
inline constexpr std::size_t kEarlyBufferLimit = 32;
inline constexpr std::chrono::seconds kTenantCacheLifetime{60};
inline constexpr std::chrono::milliseconds kShutdownLimit{1000};
// How long a panic waits for its report to be sent before the process ends. Longer than the
// shutdown's second: the process is ending anyway and its report exists only now, and a machine
// under load (the transport thread gets little of the processor) can take longer than a second to
// post the few envelopes queued by then. The wait ends as soon as they are sent.
inline constexpr std::chrono::milliseconds kPanicFlushLimit{5000};
inline constexpr std::size_t kMaxBreadcrumbs = 100;
inline constexpr std::string_view kPanicCode = "panic";

enum class Consent : std::uint8_t { Undecided = 0, On = 1, Off = 2 };

// The accounts as the configuration file holds them, or the reason they could not be read.
using TenantSource = std::function<std::expected<std::vector<proxy_core::records::TenantRecord>, std::string>()>;

// The program's source: config_store::load of the shared store.
TenantSource config_store_tenants(std::shared_ptr<const proxy_core::config_store::ConfigStore> store);

struct ReportingSettings {
    std::optional<std::string> dsn;  // none: the build carries no endpoint
    std::optional<std::string> environment;
    std::string os;    // scope tag "os"
    std::string arch;  // scope tag "arch"
    bool capture_panics = false;
    std::size_t queue_capacity = 64;
    std::chrono::milliseconds request_timeout{30'000};
    MonotonicClock clock;  // tenant cache and transport pauses; steady_clock when empty
    WallClock wall_clock;
};

// The program's settings: the built-in endpoint and environment, the running platform's names, and
// panic capture on.
ReportingSettings program_settings();

// "linux"; the processor is the build's (proxy_core::platform::build_architecture()).
std::string_view running_os();

class ErrorReporting {
public:
    explicit ErrorReporting(ReportingSettings settings);
    ~ErrorReporting();
    ErrorReporting(const ErrorReporting&) = delete;
    ErrorReporting& operator=(const ErrorReporting&) = delete;

    std::optional<std::string> init(std::string_view release);
    void set_enabled(bool enabled);
    void shutdown(std::chrono::milliseconds limit = kShutdownLimit);
    void report_event_entry(const proxy_core::event_log::EventEntry& entry, const TenantSource& tenants);

    // The hooks handed to the client.
    std::optional<Event> before_send(Event event);
    std::optional<Breadcrumb> before_breadcrumb(Breadcrumb breadcrumb) const;
    double traces_sampler(const SamplingContext& context) const;
    std::optional<Transaction> before_send_transaction(Transaction transaction) const;
    void set_platform_tags();

    // The plain interface for the log layer and the rest of the program; no-ops without a client.
    std::optional<std::string> capture_event(Event event);
    void add_breadcrumb(Breadcrumb breadcrumb);
    Span start_transaction(std::string name, std::string op);
    // A fatal event: captured, the session (if any) ended "crashed", then waits at most `limit`.
    void capture_panic(Event event, std::chrono::milliseconds limit = kPanicFlushLimit);

    Consent consent() const { return static_cast<Consent>(consent_.load()); }
    std::size_t held_events() const;
    Client* client() const { return client_ptr_.load(); }

private:
    struct TenantTags {
        std::optional<std::string> company_uuid;
        std::optional<std::string> account;
        std::optional<std::int64_t> connected_device_id;
    };
    struct CacheEntry {
        std::chrono::steady_clock::time_point looked_up;
        std::optional<TenantTags> tags;
    };

    std::optional<TenantTags> tenant_tags(const std::string& tenant_id, const TenantSource& tenants);

    ReportingSettings settings_;
    std::atomic<std::uint8_t> consent_{0};

    mutable std::mutex buffer_mutex_;
    std::vector<Event> early_buffer_;

    std::mutex cache_mutex_;
    std::map<std::string, CacheEntry> tenant_cache_;

    std::mutex init_mutex_;
    std::shared_ptr<Client> client_;      // set once, never released before the end
    std::atomic<Client*> client_ptr_{nullptr};  // read without a lock, also by the panic handlers
};

// The process-wide error reporting with the program's settings; made on first use, never destroyed.
ErrorReporting& process_reporting();

// The program's interface on process_reporting().
std::optional<std::string> init_error_reporting(std::string_view release);
void set_enabled(bool enabled);
void shutdown();
void report_event_entry(const proxy_core::event_log::EventEntry& entry, const TenantSource& tenants);
// The event-log listener that the set-up installs: report_event_entry with the store's accounts.
proxy_core::event_log::Listener event_log_listener(std::shared_ptr<const proxy_core::config_store::ConfigStore> store);

}  // namespace velmor_daveziz_lib::sentry_report
