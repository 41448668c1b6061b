// Two measurements of file recovery, each beside its baseline in the same run:
//
// 1. The deleted-file scan (read, fix up and walk every record, grade, rebuild
//    paths, sort, build the items) of a 4 GiB NTFS image with 200,000 files
//    in 50 folders, every fourth deleted, beside The Sleuth Kit's
//    `fls -r -d` on the same image. Goal: at most 1x fls's time.
// 2. `results` with a text filter over 500,000 items, beside a bare loop of
//    substring searches over paths lowered in advance (the floor).
//
// The image is made once under build/bench-data and reused, the way
// recover_mft_bench makes its own: mkntfs formats a sparse file and the FILE
// records are written straight into a free stretch that record 0's $DATA is
// extended over (filling it through ntfs-3g would take hours).
//
//   recover_scan_bench [image path]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "baseline.hpp"
#include "ntfs_image.hpp"
#include "record_builder.hpp"
#include "timing.hpp"
#include "vd/base/text_case.hpp"
#include "vd/recover/dev.hpp"
#include "vd/recover/mft_scan.hpp"
#include "vd/recover/ntfs.hpp"
#include "vd/recover/scan_job.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace vd::recover;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t image_size = 4ull << 30;
constexpr std::uint64_t file_count = 200'000;
constexpr std::uint64_t folder_count = 50;
constexpr std::uint64_t deleted_every = 4;  // 50,000 deleted
constexpr std::size_t batch_bytes = 4 << 20;
constexpr int rounds = 3;

int spawn(const std::vector<std::string>& args) { return vd::bench::run_baseline(args); }

SharedSource open_source(const fs::path& path) { return vd::bench::open_image_source(path); }

// Returns false at the first step that fails and leaves whatever was written so far. Record 0 is
// replaced last, so until then the volume still reports the small MFT that mkntfs made, and the
// record count check in scan_bench makes the next run start over.
bool generate(const fs::path& image) {
    std::printf("generando %s (una sola vez)...\n", image.c_str());
    fs::create_directories(image.parent_path());
    fs::remove(image);
    { std::FILE* f = std::fopen(image.c_str(), "wb"); if (!f) return false; std::fclose(f); }
    fs::resize_file(image, image_size);
    // -F is needed because the target is a regular file, not a block device. -p, -H and -S supply
    // the partition start and geometry that mkntfs cannot ask a plain file for.
    if (spawn({"mkntfs", "-F", "-q", "-f", "-s", "512", "-c", "4096", "-p", "0", "-H", "0", "-S", "0", image.string()}) != 0)
        return false;
    auto src = open_source(image);
    auto opened = src ? open_ntfs_volume(src, 0) : RecoverResult<SharedVolume>(vd::fail(RecoverError::io(ENOENT)));
    if (!opened) return false;
    const NtfsVolume& v = **opened;
    const std::uint64_t first_records = v.mft_data_size / v.record_size;
    // The added run follows the first run of $DATA, so the first new record gets the number
    // first_run_records. With 4096-byte clusters and 1024-byte records, a first run of 64 clusters
    // holds 256 records and the new ones start at 256.
    const std::uint64_t first_run_records = v.mft_runs[0].length * v.cluster_size / v.record_size;
    // The new record 0 keeps just the first original run; if that run did not hold every existing
    // record, the rest would drop out of the MFT.
    if (first_run_records < first_records) return false;
    const std::uint64_t records = folder_count + file_count;
    // Rounded up to whole clusters: 200,050 records of 1024 bytes fill 50,012.5 clusters of 4096,
    // so 50,013 are taken.
    const std::uint64_t new_clusters = (records * v.record_size + v.cluster_size - 1) / v.cluster_size;
    const auto stretch = vd::bench::free_stretch(v, v.cluster_count / 4, new_clusters + 4096);
    if (!stretch) return false;
    const std::uint64_t mft_at = *stretch;
    // File runs start at least 8 clusters past the new records, so no file claims a cluster that
    // holds part of the MFT extension.
    const std::uint64_t data_at = mft_at + new_clusters + 8;

    vd::unique_fd fd{::open(image.c_str(), O_WRONLY | O_CLOEXEC)};
    if (!fd) return false;
    std::mt19937 gen(7);
    std::vector<std::uint8_t> chunk;
    std::uint64_t written_at = mft_at * v.cluster_size;
    // Does nothing until batch_bytes have gathered, unless last is set. A short write counts as
    // failure. written_at moves on before the chunk is cleared, since it needs the chunk's size.
    auto flush = [&](bool last) {
        if (chunk.size() < batch_bytes && !last) return true;
        const bool ok = ::pwrite(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(written_at)) ==
                        static_cast<ssize_t>(chunk.size());
        written_at += chunk.size();
        chunk.clear();
        return ok;
    };
    const auto si = test::standard_information_value(test::filetime_of_unix(1'600'000'000));
    // Folders come first because the files below compute their parent's record number from this
    // order. Flags 3 mean in use and directory, and record 5 with sequence 5 is the root.
    for (std::uint64_t k = 0; k < folder_count; ++k) {
        test::RecordBuilder b(v.record_size, 3, 1);
        b.resident(0x10, si);
        b.resident(0x30, test::file_name_value(5, 5, fmt::format("carpeta_{:02}", k), 1));
        const auto r = b.finish();
        chunk.insert(chunk.end(), r.begin(), r.end());
        if (!flush(false)) return false;
    }
    for (std::uint64_t i = 0; i < file_count; ++i) {
        // Flags 0 leave the in-use bit off, which marks the record as deleted; its name and runs
        // stay in place for the scan to find.
        const bool deleted = i % deleted_every == 0;
        test::RecordBuilder b(v.record_size, deleted ? 0 : 1, static_cast<std::uint16_t>(2 + i % 7));
        b.resident(0x10, test::standard_information_value(test::filetime_of_unix(1'600'000'000 + static_cast<std::int64_t>(i))));
        // File 53 goes to 53 % 50 = 3, the folder carpeta_03 at record first_run_records + 3. The
        // parent reference carries sequence 1 because the folder records were built with it.
        const std::uint64_t folder = first_run_records + i % folder_count;
        b.resident(0x30, test::file_name_value(folder, 1, fmt::format("documento_{:06}.txt", i), 1));
        std::vector<test::RunSpec> runs;
        std::uint64_t clusters = 0;
        // One to three runs of one to four clusters each. The starts are random, so runs may
        // overlap; no file contents are written, just the runlists that name the clusters.
        for (int p = 0, pieces = 1 + static_cast<int>(gen() % 3); p < pieces; ++p) {
            const std::uint64_t len = 1 + gen() % 4;
            runs.push_back({static_cast<std::int64_t>(data_at + gen() % 100'000), len});
            clusters += len;
        }
        // Taking off 0 to 4095 bytes ends the file inside its last cluster; the smallest case, one
        // cluster, still leaves 4096 - 4095 = 1 byte.
        b.nonresident(0x80, test::encode_runlist(runs), clusters * v.cluster_size - gen() % 4096);
        const auto r = b.finish(static_cast<std::uint16_t>(1 + i % 0xFFFE));
        chunk.insert(chunk.end(), r.begin(), r.end());
        if (!flush(i + 1 == file_count)) return false;
    }
    test::RecordBuilder mft(v.record_size, 1, 1);
    mft.resident(0x10, si);
    mft.resident(0x30, test::file_name_value(5, 5, "$MFT", 3));
    // Run order sets the record numbers: the original run first, then the stretch just filled. The
    // size covers both, so every new record lies inside $DATA.
    mft.nonresident(0x80, test::encode_runlist({{v.mft_runs[0].first_cluster, v.mft_runs[0].length},
                                                {static_cast<std::int64_t>(mft_at), new_clusters}}),
                    (first_run_records + records) * v.record_size);
    const auto r0 = mft.finish();
    return ::pwrite(fd.get(), r0.data(), r0.size(),
                    static_cast<off_t>(static_cast<std::uint64_t>(v.mft_runs[0].first_cluster) * v.cluster_size)) ==
               static_cast<ssize_t>(r0.size()) &&
           ::fsync(fd.get()) == 0;
}

using vd::bench::seconds_since;

int scan_bench(const fs::path& image) {
    auto src = open_source(image);
    std::optional<SharedVolume> volume;
    if (src)
        if (auto v = open_ntfs_volume(src, 0); v && (*v)->mft_data_size / (*v)->record_size >= file_count) volume = *v;
    if (!volume) {
        if (!generate(image)) {
            std::fprintf(stderr, "no se pudo generar la imagen (¿están mkntfs y fls instalados?)\n");
            return 1;
        }
        // generate removed the old file and made another, so a source opened before it would still
        // read the old one.
        src = open_source(image);
        auto v = open_ntfs_volume(src, 0);
        if (!v) return 1;
        volume = *v;
    }
    const std::atomic<bool> no_cancel{false};
    std::size_t found = 0;
    auto ours = [&] {
        const auto start = Clock::now();
        auto r = scan_volume_for_deleted(*volume, no_cancel, nullptr);
        found = r ? r->result.items.size() : 0;
        return seconds_since(start);
    };
    // The time includes starting the process and waiting for it to end; a nonzero exit gives -1
    // instead of a time.
    auto fls = [&] {
        const auto start = Clock::now();
        return spawn({"fls", "-r", "-d", image.string()}) == 0 ? seconds_since(start) : -1.0;
    };
    if (fls() < 0) {
        std::fprintf(stderr, "fls falló\n");
        return 1;
    }
    ours();  // both warm from the page cache
    double best_ours = 1e9, best_fls = 1e9;
    for (int r = 0; r < rounds; ++r) {
        best_fls = std::min(best_fls, fls());
        best_ours = std::min(best_ours, ours());
    }
    std::printf("análisis de borrados: %zu encontrados de %llu archivos\n", found,
                static_cast<unsigned long long>(file_count));
    std::printf("vd-recover: %.3f s\n", best_ours);
    std::printf("fls -r -d:  %.3f s\n", best_fls);
    std::printf("ratio (vd-recover / fls, objetivo <= 1.00): %.2f\n", best_ours / best_fls);
    return 0;
}

int filter_bench() {
    constexpr std::size_t items = 500'000;
    auto result = std::make_shared<RecoverScanResult>();
    for (std::size_t i = 0; i < items; ++i) {
        vd::ipc::RecoverItem item;
        item.id = fmt::format("d{}", i + 24);
        item.name = fmt::format("Foto_{:06}.JPG", i);
        item.path = fmt::format("Usuarios\\Ana\\Imágenes\\Viaje {:03}\\{}", i % 500, item.name);
        item.category = "imagen";
        result->items.push_back(std::move(item));
        result->backing.emplace_back(ByteRange{});
    }
    result->index_items();
    RecoveryState state;
    state.store_last_scan(result);
    // Matches the items with i % 500 = 123, so 1,000 of the 500,000; the capitals in the paths
    // mean the match must ignore case.
    const std::optional<std::string> query = "viaje 123\\foto";

    std::vector<std::string> lowered;
    for (const auto& item : result->items) lowered.push_back(vd::lower_text(item.path));
    const std::string needle = vd::lower_text(*query);
    // Both loops feed this sum and it is printed, so the compiler cannot drop the searches. If
    // both find the same 1,000 items, five rounds give 5 × 2,000 = 10,000.
    std::size_t sink = 0;
    double best_page = 1e9, best_floor = 1e9;
    for (int r = 0; r < 5; ++r) {
        auto start = Clock::now();
        auto page = recover_results_page(state, 0, 100, query);
        best_page = std::min(best_page, seconds_since(start));
        sink += page ? page->total : 0;
        start = Clock::now();
        for (const auto& p : lowered) sink += p.find(needle) != std::string::npos;
        best_floor = std::min(best_floor, seconds_since(start));
    }
    std::printf("results con filtro sobre %zu elementos: %.1f ms (suelo, rutas ya en minúsculas: %.1f ms)\n", items,
                best_page * 1e3, best_floor * 1e3);
    std::printf("ratio (results / suelo): %.2f   [%zu]\n", best_page / best_floor, sink);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path image = argc > 1 ? fs::path(argv[1]) : fs::path(VD_BENCH_DATA_DIR) / "recover_scan_200k.img";
    if (const int rc = scan_bench(image); rc != 0) return rc;
    return filter_bench();
}
