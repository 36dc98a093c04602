// Speed and memory of reading GDT result files, over a generated corpus in all five character sets:
// - parse_record (split, read the lines, decode every content),
// - the import's path on top of it (test results grouped into measurements, the patient fields),
// each set against the read floor: reading the same files back from a warm page cache into one
// page-aligned buffer. Every round times the floor and the two passes back to back and gives their
// ratios, so that a machine busy with other work moves both sides of a ratio alike; the median
// ratio over the rounds is the figure. The goal is the parse within 3x of the read, and the whole
// import (the parse and the mapping to a result) within 2x of the parse; the mapping alone (the
// import pass less the parse pass) against the parse is shown too.
// It also reports the memory a parsed record holds, against the size of its file, and, to show what
// decoding costs, the parse of the corpus's ASCII twin (every byte beyond ASCII made an "x", so the
// lines stay as they are and only the decoding goes) against the same read.
// A timed main of its own: run it from the default (RelWithDebInfo) build, by hand.
//
// Three corpora: the usual one (short lines, umlauts in names and units, now and then a finding of a
// line or so), one of lab results with many very short lines (an identifier, a value and a unit of
// a few bytes each, as analysers of blood counts and electrolytes write them), and one whose
// findings are long lines of prose with umlauts all through them.
//
// Usage: gdt_parse_bench [files=300] [rounds=15]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"
#include "gdt/test_results.hpp"
#include "proxy_core/connectors/gdt/import.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using gdt::encoding::GdtCharset;

struct ResultFile {
    GdtCharset charset;
    std::string bytes;
    std::filesystem::path path;
};

void append_field(std::string& out, std::uint16_t id, GdtCharset charset, std::string_view text) {
    auto line = gdt::parser::write_line(id, gdt::encoding::encode(charset, text));
    if (!line) {
        std::fprintf(stderr, "corpus line too long\n");
        std::abort();
    }
    out += *line;
}

// The head of every record: a result from the bench's laboratory in `charset` for the patient named.
void append_head(std::string& out, GdtCharset charset, const std::string& number, std::string_view surname,
                 std::string_view first_name) {
    append_field(out, 8000, charset, "6310");
    append_field(out, 8315, charset, "VELMOR");
    append_field(out, 8316, charset, "LABOR01");
    append_field(out, 9206, charset, gdt::encoding::gdt_charset_code(charset));
    append_field(out, 3000, charset, number);
    append_field(out, 3101, charset, surname);
    append_field(out, 3102, charset, first_name);
    append_field(out, 3103, charset, "01021970");
}

// One result record of about `target` bytes: a patient head, then test results (identifier, name,
// value, unit, normal range) and now and then a free-text finding, as laboratory devices write them.
std::string make_record(std::mt19937_64& rng, GdtCharset charset, std::size_t target) {
    static constexpr std::array<std::string_view, 6> surnames = {"Müller",  "Weiß",   "Schröder",
                                                                 "Özdemir", "Krämer", "Groß"};
    static constexpr std::array<std::string_view, 5> first_names = {"Jürgen", "Björn", "Änne", "Sören", "Zoë"};
    struct Test {
        std::string_view ident, name, unit, range;
    };
    static constexpr std::array<Test, 8> tests = {{
        {"GLU", "Glucose nüchtern", "mg/dl", "70-110"},
        {"HB", "Hämoglobin", "g/dl", "12,0-16,0"},
        {"LEU", "Leukozyten", "/nl", "4,0-10,0"},
        {"CRP", "C-reaktives Protein", "mg/l", "< 5"},
        {"TSH", "Thyreotropin", "µIU/ml", "0,27-4,2"},
        {"K", "Kalium", "mmol/l", "3,5-5,1"},
        {"GGT", "Gamma-GT", "U/l", "< 60"},
        {"TEMP", "Körpertemperatur", "°C", "36,3-37,4"},
    }};
    static constexpr std::array<std::string_view, 4> findings = {
        "Befund: leichte Erhöhung, Kontrolle in vier Wochen empfohlen.",
        "Probe hämolytisch, Kaliumwert nur eingeschränkt verwertbar.",
        "Normalbefund. Keine weiteren Maßnahmen erforderlich.",
        "Rückfrage an die Praxis: Nüchternzustand nicht dokumentiert.",
    };

    std::string out;
    out.reserve(target + 256);
    const std::string number = std::to_string(rng() % 100000);
    const std::string_view surname = surnames[rng() % surnames.size()];
    const std::string_view first_name = first_names[rng() % first_names.size()];
    append_head(out, charset, number, surname, first_name);
    append_field(out, 3110, charset, "1");
    while (out.size() < target) {
        const Test& t = tests[rng() % tests.size()];
        append_field(out, 8410, charset, t.ident);
        append_field(out, 8411, charset, t.name);
        append_field(out, 8420, charset, fmt::format("{},{}", rng() % 200, rng() % 10));
        append_field(out, 8421, charset, t.unit);
        append_field(out, 8460, charset, t.range);
        if (rng() % 4 == 0) append_field(out, 6228, charset, findings[rng() % findings.size()]);
    }
    return out;
}

// One result record of about `target` bytes whose findings are long lines of German prose (100 to
// 900 bytes each, an umlaut or "ß" every dozen bytes or so), as devices that write their report text
// into the record do: most of the bytes lie in lines longer than the reader's short path, with bytes
// beyond ASCII all through them.
std::string make_long_line_record(std::mt19937_64& rng, GdtCharset charset, std::size_t target) {
    static constexpr std::array<std::string_view, 24> words = {
        "Befund",    "Größenzunahme", "Überprüfung",    "Rückfrage",     "Nüchternwert", "äußerst",
        "Blutbild",  "Kontrolle",     "Schilddrüse",    "Lösung",        "Empfehlung",   "verändert",
        "Maßnahmen", "Zustand",       "Gefäße",         "müssen",        "Hämoglobin",   "Überweisung",
        "gemäß",     "Ärztin",        "Nierenfunktion", "eingeschränkt", "Öffnung",      "Säure",
    };
    std::string out;
    out.reserve(target + 1024);
    append_head(out, charset, std::to_string(rng() % 100000), "Müller", "Jürgen");
    while (out.size() < target) {
        append_field(out, 8410, charset, "BEF");
        append_field(out, 8411, charset, "Befundtext");
        std::string text;
        const std::size_t length = 100 + rng() % 800;
        while (text.size() < length) {
            if (!text.empty()) text += rng() % 8 == 0 ? ", " : " ";
            text += words[rng() % words.size()];
        }
        // The encoded line stays within 990 bytes whatever the set (UTF-8 takes two bytes an umlaut).
        while (gdt::encoding::encode(charset, text).size() > 980) text.resize(text.rfind(' '));
        append_field(out, 6228, charset, text);
    }
    return out;
}

// One result record of about `target` bytes of many short lines: each test result an identifier,
// a value and a unit of a few bytes (lines of 10 to 16 bytes), now and then a short normal range,
// without names or findings.
std::string make_short_line_record(std::mt19937_64& rng, GdtCharset charset, std::size_t target) {
    struct Test {
        std::string_view ident, unit, range;
    };
    static constexpr std::array<Test, 10> tests = {{
        {"NA", "mmol/l", "135-145"},
        {"K", "mmol/l", "3,5-5,1"},
        {"CA", "mmol/l", "2,2-2,6"},
        {"HB", "g/dl", "12-16"},
        {"HK", "%", "37-47"},
        {"MCV", "fl", "80-96"},
        {"LEU", "/nl", "4-10"},
        {"THR", "/nl", "150-400"},
        {"CRP", "mg/l", "< 5"},
        {"TMP", "°C", "36-37"},
    }};
    std::string out;
    out.reserve(target + 256);
    append_head(out, charset, std::to_string(rng() % 100000), "Groß", "Björn");
    while (out.size() < target) {
        const Test& t = tests[rng() % tests.size()];
        append_field(out, 8410, charset, t.ident);
        append_field(out, 8420, charset, fmt::format("{},{}", rng() % 100, rng() % 10));
        append_field(out, 8421, charset, t.unit);
        if (rng() % 4 == 0) append_field(out, 8460, charset, t.range);
    }
    return out;
}

enum class Corpus { Usual, ShortLines, LongLines };

std::vector<ResultFile> make_corpus(std::size_t count, const std::filesystem::path& dir, Corpus kind) {
    std::mt19937_64 rng(20240611);
    std::vector<ResultFile> files;
    files.reserve(count);
    const double lo = std::log(1024.0);
    const double hi = std::log(1024.0 * 1024.0);
    for (std::size_t i = 0; i < count; ++i) {
        // Sizes spread evenly on a log scale from 1 KiB to 1 MiB, both ends included.
        const double f = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0.0;
        const auto target = static_cast<std::size_t>(std::exp(lo + f * (hi - lo)));
        const GdtCharset charset = gdt::encoding::kAllCharsets[i % gdt::encoding::kAllCharsets.size()];
        std::string bytes = kind == Corpus::LongLines    ? make_long_line_record(rng, charset, target)
                            : kind == Corpus::ShortLines ? make_short_line_record(rng, charset, target)
                                                         : make_record(rng, charset, target);
        const char* const stem = kind == Corpus::LongLines ? "long" : kind == Corpus::ShortLines ? "short" : "result";
        ResultFile file{charset, std::move(bytes), dir / fmt::format("{}-{:04}.gdt", stem, i)};
        test_support::write_file(file.path, file.bytes);
        files.push_back(std::move(file));
    }
    // Interleave sizes so that no pass runs all small files first.
    std::shuffle(files.begin(), files.end(), rng);
    return files;
}

// Bytes held on the heap, counted while `g_counting` is set by the malloc family below, which
// every allocation of this program goes through (operator new included).
std::atomic<bool> g_counting{false};
std::atomic<std::ptrdiff_t> g_live{0};

void counted(void* p, int sign) {
    if (p != nullptr && g_counting.load(std::memory_order_relaxed)) {
        g_live.fetch_add(sign * static_cast<std::ptrdiff_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    }
}

double seconds_of(const std::function<void()>& pass) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

volatile std::uint64_t g_sink = 0;

}  // namespace

// The C library's own allocator under its internal names, wrapped so that the memory figures
// count what a record holds however it was allocated.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    void* p = __libc_malloc(n);
    counted(p, 1);
    return p;
}
void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    counted(p, 1);
    return p;
}
void* realloc(void* old, std::size_t n) {
    counted(old, -1);
    void* p = __libc_realloc(old, n);
    counted(p == nullptr && n != 0 ? old : p, 1);
    return p;
}
void free(void* p) {
    counted(p, -1);
    __libc_free(p);
}
}

// Parses every file of a corpus; the fields they hold together. A file that does not parse ends the run.
static std::size_t parse_all(const std::vector<ResultFile>& files) {
    std::size_t fields = 0;
    for (const auto& f : files) {
        const auto record = gdt::parser::parse_record(f.bytes, f.charset);
        if (!record) std::abort();
        fields += record->fields().size();
    }
    return fields;
}

// One corpus: the paired rounds of the floor and the two passes, then the memory a record holds.
static void run_corpus(const char* title, const std::vector<ResultFile>& files, int rounds) {
    std::size_t total = 0;
    std::size_t smallest = SIZE_MAX;
    std::size_t largest = 0;
    for (const auto& f : files) {
        total += f.bytes.size();
        smallest = std::min(smallest, f.bytes.size());
        largest = std::max(largest, f.bytes.size());
    }

    // The floor's buffer: page-aligned, and every page touched once before timing, so that the
    // read copies into resident memory wherever the allocator would have put a buffer.
    constexpr std::size_t kPage = 4096;
    const std::size_t buffer_size = (largest + kPage - 1) / kPage * kPage;
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(kPage, buffer_size)),
                                                       &std::free);
    if (!buffer) std::abort();
    std::memset(buffer.get(), 0, buffer_size);

    const auto read_pass = [&] {
        std::uint64_t sum = 0;
        for (const auto& f : files) {
            const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            std::size_t got = 0;
            for (;;) {
                const ssize_t n = ::read(fd, buffer.get() + got, buffer_size - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            ::close(fd);
            if (got != f.bytes.size()) std::abort();
            sum += got + static_cast<unsigned char>(buffer.get()[got / 2]);
        }
        g_sink = sum;
    };
    std::size_t fields = 0;
    const auto parse_pass = [&] {
        fields = parse_all(files);
        g_sink = fields;
    };
    std::size_t values = 0;
    const auto import_pass = [&] {
        values = 0;
        for (const auto& f : files) {
            const auto record = gdt::parser::parse_record(f.bytes, f.charset);
            if (!record) std::abort();
            const auto result = proxy_core::connectors::gdt::result_from_record(*record, "bench");
            values += result.values.size() + (result.patient_ref ? 1 : 0);
        }
        g_sink = values;
    };

    // The ASCII twin: the same files with every byte beyond ASCII an "x".
    std::vector<ResultFile> twin = files;
    for (auto& f : twin)
        std::replace_if(
            f.bytes.begin(), f.bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, 'x');
    const auto twin_pass = [&] { g_sink = parse_all(twin); };

    // One round not counted: caches, page cache and the allocator settle.
    read_pass();
    parse_pass();
    import_pass();
    twin_pass();

    fmt::print(
        "\n{}: {} result files in all five character sets, {:.1f} MB ({} to {} bytes each), {} fields, "
        "{} values\n",
        title, files.size(), static_cast<double>(total) / 1e6, smallest, largest, fields, values);
    fmt::print("round   parse/read   import/read   import/parse   mapping/parse\n");
    std::vector<double> parse_ratios;
    std::vector<double> import_ratios;
    std::vector<double> import_parse_ratios;
    std::vector<double> mapping_ratios;
    std::vector<double> twin_ratios;
    double best_read = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const double read_s = seconds_of(read_pass);
        const double parse_s = seconds_of(parse_pass);
        const double import_s = seconds_of(import_pass);
        twin_ratios.push_back(seconds_of(twin_pass) / read_s);
        best_read = std::min(best_read, read_s);
        parse_ratios.push_back(parse_s / read_s);
        import_ratios.push_back(import_s / read_s);
        import_parse_ratios.push_back(import_s / parse_s);
        mapping_ratios.push_back((import_s - parse_s) / parse_s);
        fmt::print("{:5}   {:9.2f}x   {:10.2f}x   {:11.2f}x   {:12.2f}x\n", r + 1, parse_ratios.back(),
                   import_ratios.back(), import_parse_ratios.back(), mapping_ratios.back());
    }
    const auto [parse_lo, parse_hi] = std::minmax_element(parse_ratios.begin(), parse_ratios.end());
    const auto [import_lo, import_hi] = std::minmax_element(import_ratios.begin(), import_ratios.end());
    fmt::print(
        "median  {:9.2f}x   {:10.2f}x   {:11.2f}x   {:12.2f}x   (of {} rounds; parse {:.2f}-{:.2f}x, import "
        "{:.2f}-{:.2f}x)\n",
        median(parse_ratios), median(import_ratios), median(import_parse_ratios), median(mapping_ratios), rounds,
        *parse_lo, *parse_hi, *import_lo, *import_hi);
    fmt::print("ASCII twin: parse/read {:.2f}x (median; the rest of the parse's ratio is decoding)\n",
               median(twin_ratios));
    fmt::print("read floor: {:.0f} MB/s at best (page cache into a page-aligned buffer)\n",
               static_cast<double>(total) / best_read / 1e6);

    // Memory: what a record holds once parsed, per byte of its file.
    double held_worst = 0;
    std::ptrdiff_t held_total = 0;
    g_counting = true;
    for (const auto& f : files) {
        const std::ptrdiff_t before = g_live.load();
        auto record = gdt::parser::parse_record(f.bytes, f.charset);
        if (!record) std::abort();
        const std::ptrdiff_t held = g_live.load() - before;
        held_total += held;
        held_worst = std::max(held_worst, static_cast<double>(held) / static_cast<double>(f.bytes.size()));
    }
    g_counting = false;
    fmt::print("memory: a record holds {:.2f}x its file over the corpus, {:.2f}x at most\n",
               static_cast<double>(held_total) / static_cast<double>(total), held_worst);
}

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 15);

    test_support::TempDir dir("velmor-gdt-bench");
    run_corpus("the project's corpus", make_corpus(count, dir.path(), Corpus::Usual), rounds);
    run_corpus("lab results of many short lines", make_corpus(count, dir.path(), Corpus::ShortLines), rounds);
    run_corpus("long lines beyond ASCII", make_corpus(count, dir.path(), Corpus::LongLines), rounds);
    fmt::print(
        "targets: parse within 3x of the read, the import with its mapping within 2x of the parse, a record "
        "within about 1.5x of its file\n");
    return 0;
}
