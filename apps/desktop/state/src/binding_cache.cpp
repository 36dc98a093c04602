/*
 * Wraps the token store with one kept copy of the binding list, guarded by a mutex and a
 * generation counter. Reads of the whole list through read_bindings refill the copy,
 * known_bindings answers from it when it can, and the writing calls drop it before and after they
 * touch the store. The store itself is called outside the mutex, so a slow read or write does not
 * block a caller who only needs the copy.
 */
#include "velmor_daveziz_lib/state/binding_cache.hpp"

namespace velmor_daveziz_lib::state {

CachingBindingStore::CachingBindingStore(std::shared_ptr<proxy_core::token_store::TokenStore> store)
    : store_(std::move(store)) {}

// Raising the generation invalidates reads still under way, which resetting the copy alone could
// not do: such a read would put its old list back afterwards.
void CachingBindingStore::changed() {
    std::lock_guard lock(mutex_);
    ++generation_;
    kept_.reset();
}

std::expected<std::vector<CachingBindingStore::StoredBinding>, CachingBindingStore::BindingReadError>
CachingBindingStore::read_and_keep() {
    std::uint64_t before = 0;
    {
        std::lock_guard lock(mutex_);
        before = generation_;
    }
    auto list = store_->read_bindings();
    if (list) {
        std::lock_guard lock(mutex_);
        // Kept only if no change began or ended during the read. A read starting at generation 4
        // while a write raises it to 5 and then 6 finds 6, so its list is returned to the caller
        // but not kept.
        if (generation_ == before) kept_ = *list;
    }
    return list;
}

std::expected<std::vector<CachingBindingStore::StoredBinding>, CachingBindingStore::BindingReadError>
CachingBindingStore::known_bindings() {
    {
        std::lock_guard lock(mutex_);
        if (kept_) return *kept_;
    }
    return read_and_keep();
}

std::expected<std::vector<CachingBindingStore::StoredBinding>, CachingBindingStore::BindingReadError>
CachingBindingStore::read_bindings() {
    // Asks the store even when a copy exists, and a successful answer renews the copy for later
    // polls.
    return read_and_keep();
}

std::expected<std::optional<CachingBindingStore::TokenSet>, CachingBindingStore::BindingReadError>
CachingBindingStore::read_tokens_for(std::string_view tenant_id) {
    return store_->read_tokens_for(tenant_id);
}

std::expected<void, std::string> CachingBindingStore::upsert_binding(std::string_view tenant_id,
                                                                     const TokenSet& tokens) {
    // The first call stops readers from being served the old copy while the write runs; the second
    // discards lists read during the write, which may predate it. The second runs whatever the
    // store answers, as do those in the other writers.
    changed();
    auto out = store_->upsert_binding(tenant_id, tokens);
    changed();
    return out;
}

std::expected<bool, std::string> CachingBindingStore::replace_tokens(std::string_view tenant_id,
                                                                     const TokenSet& tokens) {
    changed();
    auto out = store_->replace_tokens(tenant_id, tokens);
    changed();
    return out;
}

std::optional<CachingBindingStore::TokenSet> CachingBindingStore::tokens_for(std::string_view tenant_id) {
    return store_->tokens_for(tenant_id);
}

std::vector<CachingBindingStore::StoredBinding> CachingBindingStore::bindings() { return store_->bindings(); }

std::expected<void, std::string> CachingBindingStore::remove_binding(std::string_view tenant_id) {
    changed();
    auto out = store_->remove_binding(tenant_id);
    changed();
    return out;
}

std::expected<void, std::string> CachingBindingStore::clear() {
    changed();
    auto out = store_->clear();
    changed();
    return out;
}

void CachingBindingStore::delete_legacy_entry() { store_->delete_legacy_entry(); }

bool CachingBindingStore::discard_legacy_token() {
    changed();
    const bool discarded = store_->discard_legacy_token();
    changed();
    return discarded;
}

}  // namespace velmor_daveziz_lib::state
