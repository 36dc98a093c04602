// The program's one handle on the stored bindings: the token store, with a kept copy of the list
// for the pages that poll it.
//
// Contract:
// - Every call of the BindingStore interface goes to the token store unchanged: the engine, the
//   activation and the commands read and write the credential store as before, and the strict
//   readers (`read_bindings`, `read_tokens_for`) always read it anew.
// - `known_bindings` answers the kept copy of the last successful read, reading the store only
//   when there is none yet or the program has changed the store since (any write through this
//   handle, successful or not, also the start-up's discarding of a legacy entry). The bindings
//   are written only by the program itself, so polls every few seconds ask the credential store
//   (and the session bus behind it) nothing while nothing changed.
// - A failed read is never kept: the next call reads again, and answers the failure meanwhile.
// - A read that overlaps a write is not kept either, so a copy is never older than the last write
//   that finished before it was taken.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "proxy_core/token_store/token_store.hpp"

namespace velmor_daveziz_lib::state {

class CachingBindingStore final : public proxy_core::token_store::BindingStore {
public:
    using StoredBinding = proxy_core::records::StoredBinding;
    using BindingReadError = proxy_core::token_store::BindingReadError;
    using TokenSet = proxy_core::records::TokenSet;

    explicit CachingBindingStore(std::shared_ptr<proxy_core::token_store::TokenStore> store);

    // The bindings as last read or changed by the program; see the contract.
    std::expected<std::vector<StoredBinding>, BindingReadError> known_bindings();

    std::expected<std::vector<StoredBinding>, BindingReadError> read_bindings() override;
    std::expected<std::optional<TokenSet>, BindingReadError> read_tokens_for(std::string_view tenant_id) override;
    std::expected<void, std::string> upsert_binding(std::string_view tenant_id, const TokenSet& tokens) override;
    std::expected<bool, std::string> replace_tokens(std::string_view tenant_id, const TokenSet& tokens) override;
    std::optional<TokenSet> tokens_for(std::string_view tenant_id) override;
    std::vector<StoredBinding> bindings() override;
    std::expected<void, std::string> remove_binding(std::string_view tenant_id) override;
    std::expected<void, std::string> clear() override;

    // The start-up clean-ups of the token store; the second may delete the whole entry.
    void delete_legacy_entry();
    bool discard_legacy_token();

private:
    // Marks a change under way (before) and done (after); a read overlapping either is not kept.
    void changed();
    std::expected<std::vector<StoredBinding>, BindingReadError> read_and_keep();

    std::shared_ptr<proxy_core::token_store::TokenStore> store_;
    std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::optional<std::vector<StoredBinding>> kept_;
};

}  // namespace velmor_daveziz_lib::state
