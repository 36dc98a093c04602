// The connector registry: connector kind (the text a connector's `kind()` answers) to the one
// shared connector object of that kind.
//
// Contract: the application core fills it before the engine starts and nobody changes it after, so
// it has no lock; every task reads it through a shared handle. Lookups are exact and case-sensitive.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/connectors/davezizor.hpp"

namespace proxy_core::engine {

class DavezizorRegistry {
public:
    // Files the connector under its kind; one already filed under that kind is replaced and released.
    void register_connector(std::shared_ptr<connectors::Davezizor> connector);
    // A new shared handle to the connector of that kind, or null.
    std::shared_ptr<connectors::Davezizor> get(std::string_view kind) const;
    // The registered kinds, in the map's order (ascending bytes).
    std::vector<std::string> entries() const;

private:
    std::map<std::string, std::shared_ptr<connectors::Davezizor>, std::less<>> connectors_;
};

using SharedRegistry = std::shared_ptr<const DavezizorRegistry>;

}  // namespace proxy_core::engine
