/*
 * Sends errors, breadcrumbs, traces and panics to one client, and lets the user's consent decide
 * what leaves the process. init() builds that client and gives it hooks that call back into this
 * object; before it has run, captures do nothing. While consent is undecided, scrubbed events wait
 * in a bounded buffer, until set_enabled() either captures them again or discards them. Separate
 * mutexes guard initialisation, the buffer and the tenant cache. The free functions at the end
 * apply all this to a single process-wide instance.
 */
#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"

#include <fmt/format.h>

#include "proxy_core/defaults/defaults.hpp"
#include "proxy_core/platform/system_info.hpp"
#include "velmor_daveziz_lib/scrub/scrub.hpp"
#include "velmor_daveziz_lib/sentry_report/panic.hpp"

namespace velmor_daveziz_lib::sentry_report {

using proxy_core::event_log::EventEntry;
using proxy_core::event_log::EventLevel;

std::string_view running_os() { return "linux"; }

ReportingSettings program_settings() {
    ReportingSettings s;
    s.dsn = proxy_core::defaults::error_report_dsn();
    s.environment = proxy_core::defaults::error_report_environment();
    s.os = std::string(running_os());
    s.arch = std::string(proxy_core::platform::build_architecture());
    s.capture_panics = true;
    return s;
}

// The returned function shares ownership of the store and loads the configuration anew on each
// call, so tenant changes are seen without a restart. A failed load comes back as its display
// text.
TenantSource config_store_tenants(std::shared_ptr<const proxy_core::config_store::ConfigStore> store) {
    return [store = std::move(store)]() -> std::expected<std::vector<proxy_core::records::TenantRecord>, std::string> {
        auto config = proxy_core::config_store::load(*store);
        if (!config) return std::unexpected(config.error().display());
        return std::move(config->tenants);
    };
}

ErrorReporting::ErrorReporting(ReportingSettings settings) : settings_(std::move(settings)) {
    // The tenant cache calls this clock without a check, so it must be set here; a caller can pass
    // its own to control the cache's age.
    if (!settings_.clock) settings_.clock = [] { return std::chrono::steady_clock::now(); };
}

ErrorReporting::~ErrorReporting() {
    if (client_) client_->close(std::chrono::milliseconds(0));
}

// Returns nothing on success and also when a client already exists; otherwise a warning text, with
// no client made and no panic handlers installed.
std::optional<std::string> ErrorReporting::init(std::string_view release) {
    if (!settings_.dsn) return std::string(kNotConfiguredWarning);
    auto dsn = parse_dsn(*settings_.dsn);
    if (!dsn) return std::string(kInvalidDsnWarning);

    std::lock_guard lock(init_mutex_);
    if (client_) return std::nullopt;  // the first client stays; the program initialises once
    ClientOptions options{
        .dsn = std::move(*dsn),
        .release = std::string(release),
        .environment = settings_.environment,
        .max_breadcrumbs = kMaxBreadcrumbs,
        .before_send = [this](Event e) { return before_send(std::move(e)); },
        .before_breadcrumb = [this](Breadcrumb b) { return before_breadcrumb(std::move(b)); },
        .traces_sampler = [this](const SamplingContext& c) { return traces_sampler(c); },
        .before_send_transaction = [this](Transaction t) { return before_send_transaction(std::move(t)); },
        .queue_capacity = settings_.queue_capacity,
        .request_timeout = settings_.request_timeout,
        .clock = settings_.clock,
        .wall_clock = settings_.wall_clock,
    };
    client_ = std::make_shared<Client>(std::move(options));
    // Published once the client is fully built, and before the tags and the panic handlers, since
    // both need a client to have any effect.
    client_ptr_.store(client_.get());
    set_platform_tags();
    if (settings_.capture_panics) install_panic_handlers(*this);
    return std::nullopt;
}

void ErrorReporting::set_platform_tags() {
    if (Client* c = client()) {
        c->set_tag("os", settings_.os);
        c->set_tag("arch", settings_.arch);
    }
}

// Returning nothing tells the client not to send. With consent the scrubbed event goes on; without
// it the event is dropped; while undecided it is kept here and withheld from the client.
std::optional<Event> ErrorReporting::before_send(Event event) {
    switch (consent()) {
        case Consent::On: return scrub::scrub_event(std::move(event));
        case Consent::Off: return std::nullopt;
        case Consent::Undecided: break;
    }
    // Scrubbed before it is stored, so the buffer holds no raw text, and before the lock, so other
    // threads wait only for the insertion. Once the buffer is full, new events are dropped and the
    // earliest stay.
    Event scrubbed = scrub::scrub_event(std::move(event));
    std::lock_guard lock(buffer_mutex_);
    if (early_buffer_.size() < kEarlyBufferLimit) early_buffer_.push_back(std::move(scrubbed));
    return std::nullopt;
}

// Breadcrumbs are still collected while consent is undecided, so that a held event can have its
// history. The data map, which the log layer fills with field values, is emptied; only the message
// is scrubbed and kept.
std::optional<Breadcrumb> ErrorReporting::before_breadcrumb(Breadcrumb breadcrumb) const {
    if (consent() == Consent::Off) return std::nullopt;
    if (breadcrumb.message) breadcrumb.message = scrub::scrub_text(*breadcrumb.message);
    breadcrumb.data.clear();
    return breadcrumb;
}

// Undecided counts as no here: unlike events, traces are not held for later.
double ErrorReporting::traces_sampler(const SamplingContext&) const { return consent() == Consent::On ? 1.0 : 0.0; }

std::optional<Transaction> ErrorReporting::before_send_transaction(Transaction transaction) const {
    // A span that began with consent and ends after it was withdrawn is not sent either.
    if (consent() != Consent::On) return std::nullopt;
    return transaction;
}

void ErrorReporting::set_enabled(bool enabled) {
    // Must come before the held events are captured again: before_send would still see Undecided
    // and put them back into the buffer.
    consent_.store(static_cast<std::uint8_t>(enabled ? Consent::On : Consent::Off));
    std::vector<Event> held;
    {
        std::lock_guard lock(buffer_mutex_);
        // Taken out in both cases; when consent is refused, the events are destroyed with this
        // local vector.
        held.swap(early_buffer_);
    }
    Client* c = client();
    if (!c) return;
    if (enabled) {
        c->start_session();
        // Captured after the buffer's lock is released: each passes before_send again.
        for (auto& e : held) c->capture_event(std::move(e));
    } else {
        c->end_session(SessionStatus::Exited);
    }
}

std::size_t ErrorReporting::held_events() const {
    std::lock_guard lock(buffer_mutex_);
    return early_buffer_.size();
}

void ErrorReporting::shutdown(std::chrono::milliseconds limit) {
    Client* c = client();
    if (!c) return;
    // A session is started only by set_enabled(true), so only with consent is there one to end. It
    // is ended before close(), so that its update can still go out within the limit.
    if (consent() == Consent::On) c->end_session(SessionStatus::Exited);
    c->close(limit);
}

// Finds the tags of a tenant, from the cache while the entry is young enough, otherwise through
// the source. An unknown tenant or a failed read is cached as well, so a burst of errors does not
// reload the configuration each time.
std::optional<ErrorReporting::TenantTags> ErrorReporting::tenant_tags(const std::string& tenant_id,
                                                                      const TenantSource& tenants) {
    {
        std::lock_guard lock(cache_mutex_);
        if (auto it = tenant_cache_.find(tenant_id); it != tenant_cache_.end()) {
            // The cast drops fractions: an age of 10.9 s counts as 10.
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(settings_.clock() - it->second.looked_up);
            if (age < kTenantCacheLifetime) return it->second.tags;
        }
    }
    // Read outside the lock: two misses at once may both read, and the later store wins.
    std::optional<TenantTags> found;
    // A missing source is treated like a failed read.
    auto list = tenants ? tenants() : std::unexpected(std::string("keine Quelle"));
    if (list) {
        for (const auto& t : *list) {
            if (t.tenant_id == tenant_id) {
                found = TenantTags{t.company_uuid, t.company_name, t.device_id};
                break;
            }
        }
    }
    std::lock_guard lock(cache_mutex_);
    tenant_cache_[tenant_id] = CacheEntry{settings_.clock(), found};
    return found;
}

void ErrorReporting::report_event_entry(const EventEntry& entry, const TenantSource& tenants) {
    if (entry.level != EventLevel::Error) return;
    // Checked before the tenant lookup to spare a configuration read for an event that before_send
    // would drop anyway. Undecided passes, so that the event can be held. Panics take their own
    // way through capture_panic.
    if (consent() == Consent::Off || entry.code == kPanicCode) return;
    Client* c = client();
    if (!c) return;

    Event event;
    event.level = Level::Error;
    event.message = entry.message;
    // Grouping goes by the code alone: two entries with the same code and different messages land
    // in one issue.
    event.fingerprint = {entry.code};
    event.tags["code"] = entry.code;
    if (entry.tenant_id) {
        // Set before the lookup, so the event names its tenant even when the other tags cannot be
        // found.
        event.tags["tenant_id"] = *entry.tenant_id;
        if (auto tags = tenant_tags(*entry.tenant_id, tenants)) {
            if (tags->company_uuid) event.tags["company_uuid"] = *tags->company_uuid;
            if (tags->account) event.tags["account"] = *tags->account;
            if (tags->connected_device_id)
                event.tags["connected_device_id"] = fmt::format("{}", *tags->connected_device_id);
        }
    }
    c->capture_event(std::move(event));
}

std::optional<std::string> ErrorReporting::capture_event(Event event) {
    Client* c = client();
    return c ? c->capture_event(std::move(event)) : std::nullopt;
}

void ErrorReporting::add_breadcrumb(Breadcrumb breadcrumb) {
    if (Client* c = client()) c->add_breadcrumb(std::move(breadcrumb));
}

Span ErrorReporting::start_transaction(std::string name, std::string op) {
    Client* c = client();
    // Without a client the caller gets an empty span, which the log layer still stores to pair
    // with the exit.
    return c ? c->start_transaction(std::move(name), std::move(op)) : Span{};
}

// Blocks the panicking thread in flush() for up to the limit, because the process is about to end
// and queued reports would be lost with it. The session is marked as crashed before the flush, so
// that this update is covered too.
void ErrorReporting::capture_panic(Event event, std::chrono::milliseconds limit) {
    Client* c = client();
    if (!c) return;
    event.level = Level::Fatal;
    c->capture_event(std::move(event));
    if (consent() == Consent::On) c->end_session(SessionStatus::Crashed);
    c->flush(limit);
}

ErrorReporting& process_reporting() {
    // Never destroyed: the transport may still be needed by a panic during static destruction.
    static ErrorReporting* const instance = new ErrorReporting(program_settings());
    return *instance;
}

std::optional<std::string> init_error_reporting(std::string_view release) { return process_reporting().init(release); }
void set_enabled(bool enabled) { process_reporting().set_enabled(enabled); }
void shutdown() { process_reporting().shutdown(kShutdownLimit); }
void report_event_entry(const EventEntry& entry, const TenantSource& tenants) {
    process_reporting().report_event_entry(entry, tenants);
}

// The configuration is read only for error entries that name a tenant without a fresh cache entry.
proxy_core::event_log::Listener event_log_listener(std::shared_ptr<const proxy_core::config_store::ConfigStore> store) {
    return [tenants = config_store_tenants(std::move(store))](const EventEntry& entry) {
        report_event_entry(entry, tenants);
    };
}

}  // namespace velmor_daveziz_lib::sentry_report
