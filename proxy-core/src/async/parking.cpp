#include "proxy_core/async/detail/parking.hpp"

namespace proxy_core::async::detail {

bool ParkedSet::add(const std::shared_ptr<ParkedBase>& parked) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    items_.emplace(parked.get(), parked);
    return true;
}

void ParkedSet::remove(const ParkedBase* parked) {
    std::lock_guard lock(mutex_);
    items_.erase(parked);
}

void ParkedSet::shutdown() {
    // Keep every still-living operation alive while its handler is dropped: dropping one destroys a
    // coroutine frame, which may destroy primitives and with them other parked operations.
    std::vector<std::shared_ptr<ParkedBase>> alive;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        for (auto& [key, weak] : items_) {
            if (auto strong = weak.lock()) alive.push_back(std::move(strong));
        }
        items_.clear();
    }
    for (auto& parked : alive) parked->drop();
}

}  // namespace proxy_core::async::detail
