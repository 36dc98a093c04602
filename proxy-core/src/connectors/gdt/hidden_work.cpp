/*
 * Counts the living claims per name under a mutex, so that in_progress can tell whether anyone in
 * this process is still at work on it.
 */
#include "proxy_core/connectors/gdt/hidden_work.hpp"

#include <utility>

namespace proxy_core::connectors::gdt {

HiddenWork::Claim::Claim(HiddenWork& work, std::string name) : work_(work), name_(std::move(name)) {
    std::lock_guard lock(work_.mutex_);
    ++work_.claimed_[name_];
}

HiddenWork::Claim::~Claim() {
    std::lock_guard lock(work_.mutex_);
    auto it = work_.claimed_.find(name_);
    // With two claims on one name, the first to end leaves it in progress.
    if (it != work_.claimed_.end() && --it->second == 0) work_.claimed_.erase(it);
}

bool HiddenWork::in_progress(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return claimed_.find(name) != claimed_.end();
}

HiddenWork& process_hidden_work() {
    static HiddenWork work;
    return work;
}

}  // namespace proxy_core::connectors::gdt
