// How much memory the JSON reader takes for what it reads. This program counts every allocation
// through its own global operator new, so it has a file of its own: no other suite is affected.
#include "proxy_core/json/reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <malloc.h>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void counted_free(void* p) {
    if (p == nullptr) return;
    g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

// The most memory the reader held beyond what was live before `run`.
template <typename F>
std::size_t peak_during(F&& run) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    run();
    return g_peak.load() - before;
}

namespace json = proxy_core::json;

struct Kept {
    std::string keep;
};

json::Status read_value(json::Reader& r, Kept& v) { return r.object("Kept", {json::req("keep", v.keep)}); }

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

// A large value under a key the record does not declare is passed over, not stored: the reader
// costs a small multiple of the text, not one event per token (a 10 MB array of small numbers took
// about 600 MB that way).
TEST(JsonReaderMemory, ASkippedLargeValueCostsASmallMultipleOfTheText) {
    struct Case {
        const char* name;
        std::string element;
    };
    const Case cases[] = {
        {"numbers", "1,"},
        {"strings", "\"ab\\u00e4\","},
        {"objects", "{\"k\":[null,true]},"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "{\"skip\":[";
        constexpr std::size_t kSize = 10 * 1024 * 1024;
        text.reserve(kSize + 64);
        while (text.size() < kSize) text += c.element;
        text.back() = ']';
        text += ",\"keep\":\"x\"}";

        std::expected<Kept, json::JsonError> kept;
        const std::size_t peak = peak_during([&] { kept = json::parse<Kept>(text); });
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(kept->keep, "x");
        EXPECT_LT(peak, 3 * text.size()) << "peak " << peak << " bytes for " << text.size() << " bytes of text";
    }
}
