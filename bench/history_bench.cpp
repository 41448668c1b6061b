// Saves a full operation history (5000 records) and lists it with a text
// filter, beside the floor of any save: the same bytes written with one
// write and one fsync. Prints the save's ratio to that floor (goal: 1.5x).
//
// The files go to VD_BENCH_DIR, else /var/tmp: a disk, so that fsync costs
// what it costs in the data directory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "history_file.hpp"
#include "op_history.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using vd::service::OpHistory;

// Whole words only, so the accented ones stay valid UTF-8.
std::string text_of(std::size_t n, std::size_t seed) {
    static const char* words[] = {"Limpieza", "de", "archivos", "temporales", "en", "C:\\Users\\ana", "caché",
                                  "registros", "miniaturas", "volcados", "Optimización", "añadida"};
    std::string s;
    for (std::size_t i = seed; s.size() < n; ++i) {
        s += words[i % std::size(words)];
        s += ' ';
    }
    return s;
}

// A realistic full history: short titles and summaries, some errors and targets.
std::string history_text() {
    std::string text;
    for (std::size_t i = 0; i < vd::service::kHistoryLimit; ++i) {
        vd::ipc::OpRecord r;
        r.id = "1766000000-" + std::to_string(1000000000000000 + i);
        r.start = 1766000000 + i;
        r.end = r.start + 12;
        r.section = i % 2 ? "clean" : "optimize";
        r.action = i % 2 ? "Limpieza de archivos" : "Optimización aplicada";
        r.status = i % 7 ? "completed" : "failed";
        r.summary = text_of(60, i);
        if (i % 7 == 0) r.error = text_of(80, i + 3);
        if (i % 3 == 0) r.target = "user_temp, win_temp, thumbnails";
        text += vd::service::op_record_json(r);
        text += '\n';
    }
    return text;
}

struct Setup {
    fs::path dir;
    std::shared_ptr<OpHistory> history;
    std::string bytes;

    Setup() {
        const char* base = std::getenv("VD_BENCH_DIR");
        std::string pattern = (fs::path(base ? base : "/var/tmp") / "vd-history-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = pattern;
        std::ofstream(dir / "history.jsonl", std::ios::binary) << history_text();
        history = OpHistory::load(dir);
        std::ifstream in(dir / "history.jsonl", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ~Setup() { fs::remove_all(dir); }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_HistorySave(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) s.history->save();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

void BM_WriteFsyncBaseline(benchmark::State& state) {
    auto& s = setup();
    fs::path path = s.dir / "baseline.jsonl";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (::write(fd, s.bytes.data(), s.bytes.size()) != static_cast<ssize_t>(s.bytes.size())) {
            state.SkipWithError("write failed");
        }
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

void BM_HistoryListText(benchmark::State& state) {
    auto& s = setup();
    vd::ipc::OpQuery query;
    query.text = "  MINIATURAS ";
    query.limit = 200;
    for (auto _ : state) benchmark::DoNotOptimize(s.history->list(query));
}

BENCHMARK(BM_HistorySave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFsyncBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistoryListText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vd::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (auto r = reporter.ratio("BM_HistorySave", "BM_WriteFsyncBaseline"))
        std::printf("history save / (one write + fsync) of %zu bytes: %.2fx (goal: within 1.5x)\n",
                    setup().bytes.size(), *r);
    benchmark::Shutdown();
    return 0;
}
