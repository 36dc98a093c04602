/*
 * Holds one shared connector per kind, found by the name the connector itself reports; an unknown
 * kind yields a null pointer.
 */
#include "proxy_core/engine/registry.hpp"

namespace proxy_core::engine {

void DavezizorRegistry::register_connector(std::shared_ptr<connectors::Davezizor> connector) {
    if (!connector) return;
    std::string kind(connector->kind());
    // Registering a kind again replaces the earlier connector; holders of the old pointer keep it
    // alive.
    connectors_[std::move(kind)] = std::move(connector);
}

std::shared_ptr<connectors::Davezizor> DavezizorRegistry::get(std::string_view kind) const {
    auto it = connectors_.find(kind);
    if (it == connectors_.end()) return nullptr;
    return it->second;
}

std::vector<std::string> DavezizorRegistry::entries() const {
    std::vector<std::string> kinds;
    kinds.reserve(connectors_.size());
    for (const auto& [kind, connector] : connectors_) kinds.push_back(kind);
    return kinds;
}

}  // namespace proxy_core::engine
