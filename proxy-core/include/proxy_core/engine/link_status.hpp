// How each account's cloud link is doing, as the user interface shows it.
//
// Contract:
// - One map per process, created empty by the application core; the engine's main loop is its only
//   writer, user-interface queries read it. Every operation holds the one lock for its own lookup
//   and change only, never across a wait. A missing entry is created with the defaults below; no
//   operation removes one.
// - A new entry: no last contact, not connected, nothing reported, no exit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace proxy_core::engine {

enum class LinkExit { Revoked, ReonboardingRequired };

// "revoked", "reonboarding_required".
std::string_view as_str(LinkExit exit);

struct LinkState {
    std::optional<std::int64_t> last_contact;  // Unix seconds of the last job list fetched
    bool connected = false;
    bool reported = false;  // the link has reported a connection outcome or an end at least once
    std::optional<LinkExit> last_exit;
    friend bool operator==(const LinkState&, const LinkState&) = default;
};

class LinkStatusMap {
public:
    // `connected` = value and `reported` = true; a successful connection also clears `last_exit`.
    void set_connected(std::string_view tenant_id, bool connected);
    void set_last_contact(std::string_view tenant_id, std::int64_t unix_seconds);
    // `last_exit` = exit, `connected` = false, `reported` = true.
    void set_exit(std::string_view tenant_id, LinkExit exit);
    std::optional<LinkState> get(std::string_view tenant_id) const;

private:
    LinkState& entry_locked(std::string_view tenant_id);

    mutable std::mutex mutex_;
    std::map<std::string, LinkState, std::less<>> states_;
};

using SharedLinkStatus = std::shared_ptr<LinkStatusMap>;

}  // namespace proxy_core::engine
