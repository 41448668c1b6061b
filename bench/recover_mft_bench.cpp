// Reads the whole MFT of a 4 GiB NTFS image holding 200,000 files through the
// library (4 MiB batches from for_each_mft_batch with the scan's workers, each
// record fixed up and walked, as the deleted-file scan reads it; one worker is
// printed too), and runs dd over the same byte
// ranges of the image in the same run. Each timing is of as many whole passes
// as read 2 GiB, so that a sample lasts long enough to be firm (one pass of
// the 200 MiB MFT from the page cache takes a few milliseconds). Prints both
// throughputs and the ratio (goal: at least 0.8 of dd's).
//
// The image is made once under build/bench-data and reused: mkntfs formats a
// sparse 4 GiB file; filling it with 200,000 files through ntfs-3g would take
// hours without a mount, so the generator writes the FILE records itself
// (standard information, a Win32 name in the root folder, a one-to-three-run
// $DATA) into a free stretch of the volume found through $Bitmap, and
// rewrites record 0 so $MFT's data covers mkntfs's run and that stretch. The
// reading side is the library's real path; nothing of the generator is used
// by it.
//
//   recover_mft_bench [image path]

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "baseline.hpp"
#include "ntfs_image.hpp"
#include "record_builder.hpp"
#include "timing.hpp"
#include "vd/recover/dev.hpp"
#include "vd/recover/mft_batches.hpp"
#include "vd/recover/ntfs.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace vd::recover;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t image_size = 4ull << 30;
constexpr std::uint64_t file_count = 200'000;
constexpr std::size_t batch_bytes = 4 << 20;
constexpr int rounds = 5;
constexpr std::uint64_t bytes_per_sample = 2ull << 30;

int spawn(const std::vector<std::string>& args, bool quiet) { return vd::bench::run_baseline(args, quiet); }

SharedSource open_source(const fs::path& path) { return vd::bench::open_image_source(path); }

bool write_at(int fd, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
}

bool generate(const fs::path& image) {
    std::printf("generando %s (una sola vez)...\n", image.c_str());
    fs::create_directories(image.parent_path());
    fs::remove(image);
    { std::FILE* f = std::fopen(image.c_str(), "wb"); if (!f) return false; std::fclose(f); }
    fs::resize_file(image, image_size);
    if (spawn({"mkntfs", "-F", "-q", "-f", "-s", "512", "-c", "4096", "-p", "0", "-H", "0", "-S", "0", image.string()}, true) != 0) {
        std::fprintf(stderr, "mkntfs falló (¿está ntfs-3g instalado?)\n");
        return false;
    }
    auto src = open_source(image);
    if (!src) return false;
    auto opened = open_ntfs_volume(src, 0);
    if (!opened) return false;
    const NtfsVolume& v = **opened;
    if (v.mft_runs.empty() || v.mft_runs[0].sparse) return false;
    const std::uint64_t first_records = v.mft_data_size / v.record_size;
    const std::uint64_t new_clusters = file_count * v.record_size / v.cluster_size;
    const auto stretch = vd::bench::free_stretch(v, v.cluster_count / 4, new_clusters + 4096);
    if (!stretch) return false;
    const std::uint64_t mft_at = *stretch;                   // the new records
    const std::uint64_t data_at = mft_at + new_clusters + 8;  // clusters the files' runs point at

    vd::unique_fd fd{::open(image.c_str(), O_WRONLY | O_CLOEXEC)};
    if (!fd) return false;
    std::mt19937 gen(7);
    std::vector<std::uint8_t> chunk;
    chunk.reserve(batch_bytes);
    std::uint64_t written_at = mft_at * v.cluster_size;
    for (std::uint64_t i = 0; i < file_count; ++i) {
        test::RecordBuilder b(v.record_size, 1, static_cast<std::uint16_t>(1 + i % 7));
        b.resident(0x10, test::standard_information_value(test::filetime_of_unix(1'600'000'000 + static_cast<std::int64_t>(i))));
        char name[40];
        std::snprintf(name, sizeof name, "documento_%06llu.txt", static_cast<unsigned long long>(i));
        b.resident(0x30, test::file_name_value(5, 5, name, 1));
        std::vector<test::RunSpec> runs;
        const int pieces = 1 + static_cast<int>(gen() % 3);
        std::uint64_t clusters = 0;
        for (int p = 0; p < pieces; ++p) {
            const std::uint64_t len = 1 + gen() % 4;
            runs.push_back({static_cast<std::int64_t>(data_at + gen() % 100'000), len});
            clusters += len;
        }
        b.nonresident(0x80, test::encode_runlist(runs), clusters * v.cluster_size - gen() % 4096);
        const auto record = b.finish(static_cast<std::uint16_t>(1 + i % 0xFFFE));
        chunk.insert(chunk.end(), record.begin(), record.end());
        if (chunk.size() >= batch_bytes || i + 1 == file_count) {
            if (!write_at(fd.get(), written_at, chunk)) return false;
            written_at += chunk.size();
            chunk.clear();
        }
    }
    // Record 0 anew: $MFT's data is mkntfs's first run, then the new stretch.
    const std::uint64_t first_run_records = v.mft_runs[0].length * v.cluster_size / v.record_size;
    if (first_run_records < first_records) return false;
    // Records between mkntfs's last one and the end of its run stay as mkntfs left them.
    test::RecordBuilder mft(v.record_size, 1, 1);
    mft.resident(0x10, test::standard_information_value(test::filetime_of_unix(1'600'000'000)));
    mft.resident(0x30, test::file_name_value(5, 5, "$MFT", 3));
    const std::uint64_t data_size = (first_run_records + file_count) * v.record_size;
    mft.nonresident(0x80, test::encode_runlist({{v.mft_runs[0].first_cluster, v.mft_runs[0].length},
                                                {static_cast<std::int64_t>(mft_at), new_clusters}}),
                    data_size);
    return write_at(fd.get(), static_cast<std::uint64_t>(v.mft_runs[0].first_cluster) * v.cluster_size, mft.finish()) &&
           ::fsync(fd.get()) == 0;
}

struct Totals {
    std::uint64_t records = 0;
    std::uint64_t in_use = 0;
    std::uint64_t named = 0;
    std::uint64_t bytes = 0;
};


void walk_batch(const NtfsVolume& v, std::span<std::uint8_t> batch, std::uint64_t offset, Totals& t) {
    FileRecord r;
    for (std::size_t at = 0; at + v.record_size <= batch.size(); at += v.record_size) {
        const std::span<std::uint8_t> record = batch.subspan(at, v.record_size);
        ++t.records;
        if (!apply_record_fixup(record)) continue;
        if (!walk_record_attributes_into((offset + at) / v.record_size, record, r)) continue;
        t.in_use += r.in_use;
        t.named += !r.name.empty();
        t.bytes += r.data_size;
    }
}

// The library's path, as the deleted-file scan takes it: 4 MiB batches read
// and walked by `workers` threads, each with its own totals.
Totals read_mft(const NtfsVolume& v, unsigned workers) {
    std::vector<Totals> each(workers);
    (void)for_each_mft_batch(v, [&](const MftBatch& b) {
        walk_batch(v, b.bytes, b.first_record * v.record_size, each[b.worker]);
        return true;
    }, {batch_bytes, workers});
    Totals t;
    for (const Totals& e : each) {
        t.records += e.records;
        t.in_use += e.in_use;
        t.named += e.named;
        t.bytes += e.bytes;
    }
    return t;
}

using vd::bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
    const fs::path image = argc > 1 ? fs::path(argv[1]) : fs::path(VD_BENCH_DATA_DIR) / "recover_mft_200k.img";
    auto src = open_source(image);
    std::optional<SharedVolume> volume;
    if (src) {
        if (auto v = open_ntfs_volume(src, 0); v && (*v)->mft_data_size / (*v)->record_size >= file_count) volume = *v;
    }
    if (!volume) {
        if (!generate(image)) {
            std::fprintf(stderr, "no se pudo generar la imagen\n");
            return 1;
        }
        src = open_source(image);
        auto v = src ? open_ntfs_volume(src, 0) : RecoverResult<SharedVolume>(vd::fail(RecoverError::io(ENOENT)));
        if (!v) {
            std::fprintf(stderr, "la imagen generada no abre: %s\n", fmt_recover_error(v.error()).c_str());
            return 1;
        }
        volume = *v;
    }
    const NtfsVolume& v = **volume;

    // dd over the same byte ranges: each real run of $MFT's data, clipped to its size.
    std::vector<std::vector<std::string>> dd_runs;
    std::uint64_t covered = 0;
    for (const DataRun& run : v.mft_runs) {
        if (covered >= v.mft_data_size) break;
        const std::uint64_t bytes = std::min(run.length * v.cluster_size, v.mft_data_size - covered);
        covered += bytes;
        if (run.sparse) continue;
        dd_runs.push_back({"dd", "if=" + image.string(), "of=/dev/null", "bs=4M", "iflag=skip_bytes,count_bytes",
                           "skip=" + std::to_string(v.start + static_cast<std::uint64_t>(run.first_cluster) * v.cluster_size),
                           "count=" + std::to_string(bytes), "status=none"});
    }
    const std::uint64_t passes = std::max<std::uint64_t>(1, (bytes_per_sample + v.mft_data_size - 1) / v.mft_data_size);
    auto run_dd = [&] {
        const auto start = Clock::now();
        for (std::uint64_t p = 0; p < passes; ++p)
            for (const auto& args : dd_runs)
                if (spawn(args, true) != 0) return -1.0;
        return seconds_since(start);
    };

    // Both read warm from the page cache: one pass of each first.
    if (run_dd() < 0) {
        std::fprintf(stderr, "dd falló\n");
        return 1;
    }
    const unsigned workers = mft_scan_workers();
    Totals totals = read_mft(v, workers);
    auto read_passes = [&](unsigned threads) {
        const auto start = Clock::now();
        for (std::uint64_t p = 0; p < passes; ++p) totals = read_mft(v, threads);
        return seconds_since(start);
    };
    double best_one = 1e9, best_ours = 1e9, best_dd = 1e9;
    for (int r = 0; r < rounds; ++r) {
        best_dd = std::min(best_dd, run_dd());
        best_ours = std::min(best_ours, read_passes(workers));
        best_one = std::min(best_one, read_passes(1));
    }
    const double pass_mib = static_cast<double>(v.mft_data_size) / (1 << 20);
    const double mib = pass_mib * static_cast<double>(passes);
    std::printf("MFT: %.1f MiB, %llu registros (%llu en uso, %llu con nombre, %llu bytes de datos); %llu pasadas por medida\n",
                pass_mib, static_cast<unsigned long long>(totals.records), static_cast<unsigned long long>(totals.in_use),
                static_cast<unsigned long long>(totals.named), static_cast<unsigned long long>(totals.bytes),
                static_cast<unsigned long long>(passes));
    std::printf("vd-recover, %u hilos: %.3f s (%.0f MiB/s)\n", workers, best_ours, mib / best_ours);
    std::printf("vd-recover, 1 hilo:  %.3f s (%.0f MiB/s), ratio a dd %.2f\n", best_one, mib / best_one, best_dd / best_one);
    std::printf("dd:                  %.3f s (%.0f MiB/s)\n", best_dd, mib / best_dd);
    std::printf("ratio (vd-recover / dd, objetivo >= 0.80): %.2f\n", best_dd / best_ours);
    return 0;
}
