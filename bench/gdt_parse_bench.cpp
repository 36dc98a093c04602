// Speed of reading GDT result files: parse_record plus test_results over a generated corpus, set
// beside two ways of merely touching the same bytes (a checksum loop over the buffers in memory, and
// reading the files back from a warm page cache). The parser should stay within 3x of the plain
// read. A timed main of its own: run it from a RelWithDebInfo build, by hand.
//
// Usage: gdt_parse_bench [files=300] [rounds=7]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"
#include "gdt/test_results.hpp"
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

// One result record of about `target` bytes: a patient head, then test results (identifier, name,
// value, unit, normal range) and now and then a free-text finding, as laboratory devices write them.
std::string make_record(std::mt19937_64& rng, GdtCharset charset, std::size_t target) {
    static constexpr std::array<std::string_view, 6> surnames = {"Müller", "Weiß", "Schröder", "Özdemir",
                                                                 "Krämer", "Groß"};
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
    append_field(out, 8000, charset, "6310");
    append_field(out, 8315, charset, "VELMOR");
    append_field(out, 8316, charset, "LABOR01");
    append_field(out, 9206, charset, gdt::encoding::gdt_charset_code(charset));
    append_field(out, 3000, charset, std::to_string(rng() % 100000));
    append_field(out, 3101, charset, surnames[rng() % surnames.size()]);
    append_field(out, 3102, charset, first_names[rng() % first_names.size()]);
    append_field(out, 3103, charset, "01021970");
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

std::vector<ResultFile> make_corpus(std::size_t count, const std::filesystem::path& dir) {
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
        ResultFile file{charset, make_record(rng, charset, target), dir / fmt::format("result-{:04}.gdt", i)};
        test_support::write_file(file.path, file.bytes);
        files.push_back(std::move(file));
    }
    // Interleave sizes so that no pass runs all small files first.
    std::shuffle(files.begin(), files.end(), rng);
    return files;
}

// The best of `rounds` timings of `pass`, in seconds.
double best_of(int rounds, const std::function<void()>& pass) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

volatile std::uint64_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

    test_support::TempDir dir("velmor-gdt-bench");
    const std::vector<ResultFile> files = make_corpus(count, dir.path());
    std::size_t total = 0;
    std::size_t smallest = SIZE_MAX;
    std::size_t largest = 0;
    for (const auto& f : files) {
        total += f.bytes.size();
        smallest = std::min(smallest, f.bytes.size());
        largest = std::max(largest, f.bytes.size());
    }

    // A sum over every byte, eight at a time: the least any reader of these bytes must do.
    const double checksum_s = best_of(rounds, [&] {
        std::uint64_t sum = 0;
        for (const auto& f : files) {
            const char* p = f.bytes.data();
            const std::size_t n = f.bytes.size();
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                sum += w;
            }
            for (; i < n; ++i) sum += static_cast<unsigned char>(p[i]);
        }
        g_sink = sum;
    });

    // Reading the files back, as the import does (warm page cache: they were just written).
    std::vector<char> buffer(largest);
    const double disk_s = best_of(rounds, [&] {
        std::uint64_t sum = 0;
        for (const auto& f : files) {
            const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            std::size_t got = 0;
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            ::close(fd);
            sum += got + static_cast<unsigned char>(buffer[got / 2]);
        }
        g_sink = sum;
    });

    // Parse and decode every record with its character set.
    std::size_t fields = 0;
    const double parse_s = best_of(rounds, [&] {
        fields = 0;
        for (const auto& f : files) {
            const auto record = gdt::parser::parse_record(f.bytes, f.charset);
            if (!record) std::abort();
            fields += record->fields.size();
        }
        g_sink = fields;
    });

    // ... and group the test results, as the import does next.
    std::size_t results = 0;
    const double results_s = best_of(rounds, [&] {
        results = 0;
        for (const auto& f : files) {
            const auto record = gdt::parser::parse_record(f.bytes, f.charset);
            if (!record) std::abort();
            results += gdt::parser::test_results(record->fields).size();
        }
        g_sink = results;
    });

    const auto mb_per_s = [&](double seconds) { return static_cast<double>(total) / seconds / 1e6; };
    fmt::print("corpus: {} result files in all five character sets, {:.1f} MB ({} to {} bytes each), "
               "{} fields, {} test results; best of {} rounds\n",
               files.size(), static_cast<double>(total) / 1e6, smallest, largest, fields, results, rounds);
    fmt::print("checksum over the buffers       {:8.1f} MB/s\n", mb_per_s(checksum_s));
    fmt::print("read from disk (page cache)     {:8.1f} MB/s\n", mb_per_s(disk_s));
    fmt::print("parse_record (parse + decode)   {:8.1f} MB/s   {:.2f}x the checksum, {:.2f}x the read\n",
               mb_per_s(parse_s), parse_s / checksum_s, parse_s / disk_s);
    fmt::print("parse_record + test_results     {:8.1f} MB/s   {:.2f}x the checksum, {:.2f}x the read\n",
               mb_per_s(results_s), results_s / checksum_s, results_s / disk_s);
    fmt::print("target: parse within 3x of the plain read\n");
    return 0;
}
