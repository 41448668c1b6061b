// The desktop's response reading: a 5,000-entry process list and a
// 1,000-item page of recovery results, from the response text into records,
// beside nlohmann::json parsing the same texts in the same run; the ratios
// are printed at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "vd/desktop/codec.hpp"
#include "vd/ipc/codec.hpp"

namespace {

using namespace vd::ipc;

// Built by the lambda on the first call and kept for the rest of the run, so both readers get the
// very same text and repeated runs of a benchmark do not build it again.
const std::string& process_body() {
    static const std::string body = [] {
        ProcessList list;
        // The first field runs 4, 8, ... 20000, so no two entries are equal. The accented name
        // turns up when i is a multiple of 7, which mixes non-ASCII text in with the plain names.
        for (std::uint32_t i = 0; i < 5000; ++i)
            list.processes.push_back(ProcessInfo{4 + i * 4, 1766000000ull * 10'000'000 + i * 977,
                                                 i % 7 ? "svchost.exe" : "Código de ejemplo.exe",
                                                 (i + 1) * 4096ull * 37,
                                                 static_cast<float>(i % 400) / 7.0f, i % 11 == 0});
        return response_text(1, Reply{list});
    }();
    return body;
}

const std::string& results_body() {
    static const std::string body = [] {
        RecoverReply::Results page;
        page.total = 48213;
        for (std::uint32_t i = 0; i < 1000; ++i) {
            RecoverItem item;
            item.id = "mft-" + std::to_string(100000 + i);
            item.name = "informe " + std::to_string(i) + ".docx";
            // JSON has to escape these backslashes, and the quotes in the note below, so a reader
            // must undo escapes and cannot just copy the bytes.
            item.path = "C:\\Users\\ana\\Documents\\Proyectos\\2024\\" + item.name;
            item.size = 1024ull * (i + 3);
            // Left empty for i = 0, 4, 8, ..., so the page holds items both with and without a
            // time.
            if (i % 4) item.mtime = 1700000000 + i;
            item.health = i % 3 ? "good" : "partial";
            item.intact_pct = static_cast<std::uint8_t>(i % 101);
            item.category = "document";
            if (i % 9 == 0) item.note = "fragmentado: \"clusters\" reasignados";
            page.items.push_back(std::move(item));
        }
        return response_text(1, Reply{RecoverReply{std::move(page)}});
    }();
    return body;
}

void read_with_desktop(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        auto r = vd::desktop::read_response(body);
        // There is no break, so the loop goes on after a failed read, but the benchmark is
        // reported as an error.
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void parse_with_nlohmann(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The body is evaluated as an argument, so even its first construction ends before the callee's
// loop starts the clock.
void DesktopReadProcessList(benchmark::State& s) { read_with_desktop(s, process_body()); }
void NlohmannParseProcessList(benchmark::State& s) { parse_with_nlohmann(s, process_body()); }
void DesktopReadRecoverResults(benchmark::State& s) { read_with_desktop(s, results_body()); }
void NlohmannParseRecoverResults(benchmark::State& s) { parse_with_nlohmann(s, results_body()); }
// The function name becomes the benchmark's name, and main looks results up by that text: rename
// both together.
BENCHMARK(DesktopReadProcessList)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannParseProcessList)->Unit(benchmark::kMicrosecond);
BENCHMARK(DesktopReadRecoverResults)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannParseRecoverResults)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vd::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The reporter divides its first name by its second, so theirs goes first: 10 ms against our 5
    // ms prints 2.00x, and higher is better for us. Nothing is printed when it has no ratio to
    // give.
    auto ratio = [&](const char* label, const char* ours, const char* theirs) {
        if (auto r = reporter.ratio(theirs, ours)) std::printf("%-40s %.2fx nlohmann::json (goal 2x)\n", label, *r);
    };
    std::printf("response sizes: process list %zu bytes, recovery results %zu bytes\n",
                process_body().size(), results_body().size());
    ratio("process list, 5,000 entries:", "DesktopReadProcessList", "NlohmannParseProcessList");
    ratio("recovery results, 1,000 items:", "DesktopReadRecoverResults",
          "NlohmannParseRecoverResults");
    benchmark::Shutdown();
    return 0;
}
