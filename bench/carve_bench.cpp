// Carves a 2 GiB image of random bytes holding 900 files of the nine formats
// at sector starts, the whole area without a bitmap, and runs dd over the
// same image in the same run. Prints both throughputs and the ratio (goal:
// at least 0.8 of dd's), and how many of the placed files were found with
// their exact offset and size. When photorec (testdisk) is installed it is
// run on the same image: its time and how many of the placed files it
// recovered byte for byte.
//
// The image is made once under build/bench-data and reused, with a list of
// the placed files beside it.
//
//   carve_bench [image path]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "baseline.hpp"
#include "carve_fixtures.hpp"
#include "timing.hpp"
#include "vd/recover/carve.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace vd::recover;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t image_size = 2ull << 30;
constexpr int per_format = 100;
constexpr int rounds = 5;

struct PlacedFile {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

int spawn(const std::vector<std::string>& args, bool quiet) { return vd::bench::run_baseline(args, quiet); }

using vd::bench::seconds_since;

test::Blob make_file(int format, int i) {
    const auto seed = static_cast<std::uint32_t>(1000 + format * per_format + i);
    switch (format) {
        case 0:
            return i % 2 ? test::make_grey_jpeg(static_cast<std::uint16_t>(40 + i), 30) : test::make_jpeg(20'000 + 997 * i, seed);
        case 1: return test::make_png(64 + i, seed);
        case 2: return test::make_gif(10 + i * 5);
        case 3: return test::make_pdf(i % 2 == 1);
        case 4:
            return test::make_zip({{"[Content_Types].xml", test::text_blob("<Types/>")},
                                   {"word/document.xml", test::random_bytes(5000 + 300 * i, seed)}});
        case 5: return test::make_mp4(i % 2 ? "qt  " : "isom", 40'000 + 1500 * i, seed);
        case 6: return test::make_7z(10'000 + 700 * i, seed);
        case 7: return test::make_bmp(50 + i, 40, seed);
        default: return test::make_wav(8'000 + 200 * i, seed);
    }
}

// Fast filler: the bench measures reading, not the generator.
void fill_random(std::vector<std::uint8_t>& b, std::uint64_t& state) {
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(b.data() + i, &state, 8);
    }
}

bool generate(const fs::path& image, const fs::path& list) {
    std::printf("generando %s (una sola vez)...\n", image.c_str());
    fs::create_directories(image.parent_path());
    std::vector<PlacedFile> placed;
    std::vector<std::pair<std::uint64_t, test::Blob>> files;
    // Spread evenly, each at a sector start with random bytes around it.
    const std::uint64_t stride = image_size / (9 * per_format + 1);
    std::uint64_t slot = 1;
    for (int i = 0; i < per_format; ++i)
        for (int f = 0; f < 9; ++f) {
            const std::uint64_t at = (slot++ * stride + static_cast<std::uint64_t>(f) * 1536) / 512 * 512;
            files.emplace_back(at, make_file(f, i));
        }
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> chunk(64 << 20);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t pos = 0; pos < image_size; pos += chunk.size()) {
        fill_random(chunk, state);
        for (const auto& [at, bytes] : files) {
            if (at + bytes.size() <= pos || at >= pos + chunk.size()) continue;
            for (std::size_t k = 0; k < bytes.size(); ++k) {
                const std::uint64_t abs = at + k;
                if (abs >= pos && abs < pos + chunk.size()) chunk[abs - pos] = bytes[k];
            }
        }
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
    if (!out) return false;
    std::ofstream l(list, std::ios::trunc);
    for (const auto& [at, bytes] : files) l << at << ' ' << bytes.size() << '\n';
    // The originals too, for comparing what photorec writes.
    fs::create_directories(list.parent_path() / "carve-originals");
    int n = 0;
    for (const auto& [at, bytes] : files) {
        std::ofstream o(list.parent_path() / "carve-originals" / std::to_string(n++), std::ios::binary);
        o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return static_cast<bool>(l);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path image = argc > 1 ? fs::path(argv[1]) : fs::path(VD_BENCH_DATA_DIR) / "carve.img";
    const fs::path list = image.parent_path() / "carve-files.txt";
    if ((!fs::exists(image) || fs::file_size(image) != image_size || !fs::exists(list)) && !generate(image, list)) {
        std::fprintf(stderr, "no se pudo generar la imagen\n");
        return 1;
    }
    std::vector<PlacedFile> placed;
    {
        std::ifstream l(list);
        for (PlacedFile p; l >> p.offset >> p.size;) placed.push_back(p);
    }

    vd::unique_fd fd{::open(image.c_str(), O_RDONLY | O_CLOEXEC)};
    auto source = source_from_fd(std::move(fd), image.string());
    if (!source) return 1;
    std::atomic<bool> cancel{false};
    CarveOutcome last;
    auto run_ours = [&] {
        const auto start = Clock::now();
        auto out = carve_area(*source, {0, image_size, {}}, {}, cancel, nullptr);
        if (!out) return -1.0;
        last = std::move(*out);
        return seconds_since(start);
    };
    auto run_dd = [&] {
        const auto start = Clock::now();
        if (spawn({"dd", "if=" + image.string(), "of=/dev/null", "bs=4M"}, true) != 0) return -1.0;
        return seconds_since(start);
    };
    // Both read warm from the page cache: one pass of each first.
    if (run_dd() < 0 || run_ours() < 0) {
        std::fprintf(stderr, "la lectura falló\n");
        return 1;
    }
    double best_ours = 1e9, best_dd = 1e9;
    for (int r = 0; r < rounds; ++r) {
        best_dd = std::min(best_dd, run_dd());
        best_ours = std::min(best_ours, run_ours());
    }
    // A hit at the file's offset that covers it: a PDF's range may take in a
    // line end that follows its last %%EOF, as the format rule says.
    std::map<std::uint64_t, std::uint64_t> found;
    for (const auto& r : last.ranges) found.emplace(r.offset, r.size);
    std::size_t recalled = 0;
    for (const auto& p : placed) {
        if (const auto it = found.find(p.offset); it != found.end() && it->second >= p.size && it->second <= p.size + 2) {
            ++recalled;
            continue;
        }
        const auto near = std::find_if(last.ranges.begin(), last.ranges.end(),
                                       [&](const CarvedRange& r) { return r.offset + r.size > p.offset; });
        std::printf("no encontrado: %llu (%llu bytes)", static_cast<unsigned long long>(p.offset),
                    static_cast<unsigned long long>(p.size));
        if (near != last.ranges.end())
            std::printf("; el acierto más cercano: %s en %llu (%llu bytes)", near->ext.c_str(),
                        static_cast<unsigned long long>(near->offset), static_cast<unsigned long long>(near->size));
        std::printf("\n");
    }
    const double gib = static_cast<double>(image_size) / (1ull << 30);
    std::printf("carving: %.2f GiB/s (%.2f s)\n", gib / best_ours, best_ours);
    std::printf("dd:      %.2f GiB/s (%.2f s)\n", gib / best_dd, best_dd);
    std::printf("ratio:   %.2f (objetivo >= 0.80)\n", best_dd / best_ours);
    std::printf("carving encontró %zu de %zu archivos colocados (%zu aciertos en total)\n", recalled, placed.size(),
                last.ranges.size());

    // PhotoRec on the same image, every format it knows, whole image.
    const fs::path out_dir = image.parent_path() / "photorec-out";
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    const auto start = Clock::now();
    const int rc = spawn({"photorec", "/d", (out_dir / "r").string(), "/cmd", image.string(),
                          "partition_none,options,paranoid_no,fileopt,everything,enable,search"},
                         true);
    if (rc != 0) {
        std::printf("photorec: no disponible (código %d)\n", rc);
        return 0;
    }
    const double photorec_secs = seconds_since(start);
    // PhotoRec pads many files to whole sectors: a recovered file counts when
    // it holds the original from its first byte; identical ones are counted too.
    std::unordered_map<std::string, std::vector<std::string>> by_head;
    std::size_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(out_dir)) {
        if (!e.is_regular_file()) continue;
        std::string bytes = read_all(e.path());
        ++written;
        by_head[bytes.substr(0, 64)].push_back(std::move(bytes));
    }
    std::size_t photorec_prefix = 0, photorec_identical = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const std::string original = read_all(image.parent_path() / "carve-originals" / std::to_string(i));
        const auto it = by_head.find(original.substr(0, 64));
        if (it == by_head.end()) continue;
        bool prefix = false, identical = false;
        for (const auto& r : it->second) {
            prefix |= r.size() >= original.size() && r.compare(0, original.size(), original) == 0;
            identical |= r == original;
        }
        photorec_prefix += prefix;
        photorec_identical += identical;
    }
    std::printf("photorec: %.2f s, %zu archivos escritos; contienen el original %zu de %zu, idénticos %zu\n",
                photorec_secs, written, photorec_prefix, placed.size(), photorec_identical);
    std::printf("tiempo photorec / carving: %.1f\n", photorec_secs / best_ours);
    fs::remove_all(out_dir);
    return 0;
}
