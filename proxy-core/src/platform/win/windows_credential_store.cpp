/*
 * Stores secrets as generic credentials of Windows and splits those too long for one entry. A
 * short text sits whole under the main target; a longer one goes into numbered parts, and the main
 * target then holds an index naming their generation and count. get reads the main target first
 * and follows the index if it finds one. set and remove change the main target before they clear
 * away old parts, because that entry alone decides which parts count. The public methods hold the
 * mutex while they work on the store, as one operation can span many entries.
 */
#include "proxy_core/platform/windows_credential_store.hpp"

#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <wincred.h>

#include <fmt/format.h>

#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::platform {

namespace {

// The limit is in bytes and a UTF-16 unit takes two, so this is the most units one entry holds.
constexpr std::size_t kUnitsPerPart = kWindowsCredentialBlobLimit / 2;
// Marks a stored text as an index, followed by generation and count as in "1a2b3c4d:3". set puts a
// secret that itself begins this way into parts, however short, so get cannot mistake it for an
// index.
constexpr std::string_view kIndexPrefix = "\x01parts:";

// Secrets and target names are UTF-16 in the store; the program's texts UTF-8.
std::wstring to_wide(std::string_view utf8) { return util::wide_from_utf8(utf8); }
std::string to_utf8(std::wstring_view wide) { return util::utf8_from_wide(wide); }

std::string system_text(DWORD error) {
    // FormatMessageW allocates this buffer itself, hence the LocalFree below. The text is copied
    // out first, then stripped of its trailing line break.
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return fmt::format("Windows-Fehler {}", error);
    return to_utf8(text);
}

CredentialError error_of(DWORD error) {
    switch (error) {
        // Kept apart from the other errors because get tests for it when a part is missing.
        case ERROR_NOT_FOUND: return CredentialError::not_found();
        case ERROR_NO_SUCH_LOGON_SESSION: return CredentialError::unavailable(system_text(error));
        case ERROR_ACCESS_DENIED: return CredentialError::access_denied(system_text(error));
        default: return CredentialError::backend(system_text(error));
    }
}

std::wstring target_of(std::string_view service, std::string_view user) {
    return to_wide(user) + L"." + to_wide(service);
}

// Target "bob.mail", generation "1a2b3c4d" and n = 2 give "bob.mail#1a2b3c4d.2". remove_parts
// relies on this form to find the parts.
std::wstring part_target(const std::wstring& target, std::string_view generation, std::size_t n) {
    return target + L"#" + to_wide(generation) + L"." + std::to_wstring(n);
}

std::expected<std::wstring, CredentialError> read(const std::wstring& target) {
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        return std::unexpected(error_of(::GetLastError()));
    }
    // The blob carries its size in bytes and no terminator, so the length is passed explicitly.
    // The copy must be made before CredFree releases the blob.
    std::wstring text(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                      credential->CredentialBlobSize / sizeof(wchar_t));
    ::CredFree(credential);
    return text;
}

std::expected<void, CredentialError> write(const std::wstring& target, std::string_view user, std::wstring_view text) {
    std::wstring user_name = to_wide(user);
    // The structure takes pointers to non-const text, so it gets local copies, which have to live
    // until CredWriteW returns.
    std::wstring target_name = target;
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_name.data();
    credential.UserName = user_name.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<wchar_t*>(text.data()));
    if (!::CredWriteW(&credential, 0)) return std::unexpected(error_of(::GetLastError()));
    return {};
}

// An empty generation stands for an index that could not be parsed; get reports such an entry as
// damaged.
struct Index {
    std::string generation;
    std::size_t count = 0;
};

// The index of a text stored in parts, or none for a text stored whole.
std::optional<Index> index_of(std::wstring_view text) {
    const std::string utf8 = to_utf8(text);
    if (!utf8.starts_with(kIndexPrefix)) return std::nullopt;
    const std::string rest = utf8.substr(kIndexPrefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string::npos || colon == 0) return Index{};
    Index index{rest.substr(0, colon), 0};
    for (char c : rest.substr(colon + 1)) {
        // The bound is tested before each digit is added, so count cannot pass 1000009 (100000 *
        // 10 + 9) and never overflows.
        if (c < '0' || c > '9' || index.count > 100000) return Index{};
        index.count = index.count * 10 + static_cast<std::size_t>(c - '0');
    }
    return index;
}

// Removes the parts of every generation but `keep` (empty: all of them).
void remove_parts(const std::wstring& target, std::string_view keep) {
    const std::wstring filter = target + L"#*";
    DWORD count = 0;
    PCREDENTIALW* found = nullptr;
    if (!::CredEnumerateW(filter.c_str(), 0, &count, &found)) return;
    // The closing dot makes the comparison cover the whole generation, not merely a name that
    // starts with the same characters.
    const std::wstring kept = keep.empty() ? std::wstring() : target + L"#" + to_wide(keep) + L".";
    std::vector<std::wstring> doomed;
    for (DWORD i = 0; i < count; ++i) {
        const std::wstring name = found[i]->TargetName;
        if (found[i]->Type == CRED_TYPE_GENERIC && (kept.empty() || !name.starts_with(kept))) doomed.push_back(name);
    }
    ::CredFree(found);
    // Results are ignored: the main target has already been changed by now, and get does not look
    // at parts its index does not name.
    for (const auto& name : doomed) ::CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0);
}

}  // namespace

std::expected<std::string, CredentialError> WindowsCredentialStore::get(std::string_view service,
                                                                        std::string_view user) {
    if (auto ok = check_entry(service, user); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    const std::wstring target = target_of(service, user);
    auto text = read(target);
    if (!text) return std::unexpected(text.error());
    const auto index = index_of(*text);
    // No index means the main target holds the secret itself.
    if (!index) return to_utf8(*text);
    if (index->generation.empty()) return std::unexpected(CredentialError::backend("Eintrag ist beschädigt"));
    std::wstring whole;
    // Parts are numbered from 1, as set writes them, and must be joined in that order.
    for (std::size_t n = 1; n <= index->count; ++n) {
        auto part = read(part_target(target, index->generation, n));
        if (!part) {
            // A missing part leaves the entry unreadable; it must not read as "nothing stored".
            if (part.error().is_not_found()) {
                return std::unexpected(CredentialError::backend(fmt::format("Teil {} des Eintrags fehlt", n)));
            }
            return std::unexpected(part.error());
        }
        whole += *part;
    }
    return to_utf8(whole);
}

std::expected<void, CredentialError> WindowsCredentialStore::set(std::string_view service, std::string_view user,
                                                                 std::string_view text) {
    if (auto ok = check_entry(service, user); !ok) return std::unexpected(ok.error());
    if (!util::is_valid_utf8(text)) return std::unexpected(CredentialError::backend("Text ist kein gültiges UTF-8"));
    std::lock_guard lock(mutex_);
    const std::wstring target = target_of(service, user);
    const std::wstring wide = to_wide(text);
    if (wide.size() <= kUnitsPerPart && !text.starts_with(kIndexPrefix)) {
        // The new text replaces the main entry before old parts go. If this write fails, an
        // earlier index still finds all its parts.
        if (auto done = write(target, user, wide); !done) return done;
        remove_parts(target, {});
        return {};
    }
    // In parts of a new generation, then the index; the old text stays readable until the index
    // is replaced.
    const std::string generation = util::Uuid::new_v4().to_string().substr(0, 8);
    std::size_t count = 0;
    for (std::size_t at = 0; at < wide.size();) {
        // If kUnitsPerPart were 1280, a text of 3000 units would go out as 1280, 1280 and 440. One
        // unit less is taken when the cut would fall behind a high surrogate, which then opens the
        // next part.
        std::size_t units = std::min(kUnitsPerPart, wide.size() - at);
        // A surrogate pair stays within one part.
        if (at + units < wide.size() && wide[at + units - 1] >= 0xD800 && wide[at + units - 1] <= 0xDBFF) --units;
        auto done = write(part_target(target, generation, count + 1), user, std::wstring_view(wide).substr(at, units));
        if (!done) {
            // The parts written so far are of no use; those the index names stay.
            for (std::size_t n = 1; n <= count; ++n) {
                ::CredDeleteW(part_target(target, generation, n).c_str(), CRED_TYPE_GENERIC, 0);
            }
            return done;
        }
        ++count;
        at += units;
    }
    const std::string index = fmt::format("{}{}:{}", kIndexPrefix, generation, count);
    // This single write switches readers to the new text, so it comes after the last part. Only
    // then may the older generations be removed.
    if (auto done = write(target, user, to_wide(index)); !done) return done;
    remove_parts(target, generation);
    return {};
}

std::expected<void, CredentialError> WindowsCredentialStore::remove(std::string_view service, std::string_view user) {
    if (auto ok = check_entry(service, user); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    const std::wstring target = target_of(service, user);
    // The main entry goes first: if that fails, the parts are untouched and the secret stays
    // readable.
    if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return std::unexpected(error_of(::GetLastError()));
    remove_parts(target, {});
    return {};
}

}  // namespace proxy_core::platform
