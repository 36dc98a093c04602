// The strict JSON reader against a plain nlohmann::json::parse of the same text: a record with a
// large value under a key it does not declare (skipped), and a list of small records read whole.
// Bytes per second of text in both; the reader's own check is one quick pass over the text (nlohmann's
// SAX parser runs only for a text that pass does not vouch for), then the reading of the record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy_core/json/reader.hpp"

namespace {

namespace json = proxy_core::json;

struct Kept {
    std::string keep;
};
json::Status read_value(json::Reader& r, Kept& v) { return r.object("Kept", {json::req("keep", v.keep)}); }

struct Item {
    std::string name;
    std::uint64_t count = 0;
    bool flag = false;
};
json::Status read_value(json::Reader& r, Item& v) {
    return r.object("Item", {json::req("name", v.name), json::req("count", v.count), json::req("flag", v.flag)});
}

std::string skipped_text() {
    std::string text = "{\"skip\":[";
    while (text.size() < 4 * 1024 * 1024) text += "123,\"ab\",{\"k\":null},";
    text.back() = ']';
    return text + ",\"keep\":\"x\"}";
}

std::string records_text() {
    std::string text = "[";
    for (int i = 0; i < 20000; ++i)
        text += "{\"name\":\"Gerät Nr. " + std::to_string(i) + "\",\"count\":" + std::to_string(i) + ",\"flag\":true},";
    text.back() = ']';
    return text;
}

void BM_ReaderSkipsLargeValue(benchmark::State& state) {
    const std::string text = skipped_text();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse<Kept>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReaderReadsRecords(benchmark::State& state) {
    const std::string text = records_text();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse<std::vector<Item>>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PlainParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ReaderSkipsLargeValue)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainParse, large_value, skipped_text())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderReadsRecords)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainParse, records, records_text())->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
