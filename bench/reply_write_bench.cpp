// Writes the three largest replies of the pipe (a full history page, a large
// process list, a page of recovery results) with the protocol writer and with
// nlohmann::json from the same records, and prints the throughput ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "vd/ipc/codec.hpp"

namespace {

using namespace vd::ipc;

// At most n bytes, cut so that no UTF-8 character is split; nlohmann's dump throws on half a
// character. The seed at the front makes the texts of one record differ.
std::string text_of(std::size_t n, std::size_t seed) {
    // Mixed text with accents, a quote and a tab, so the escaping path is exercised.
    static const std::string pattern =
        "Limpieza de archivos temporales en C:\\Users\\ana\\AppData\\Local\\Temp: "
        "se eliminaron \"caché\" y registros\tantiguos; ";
    std::string s = std::to_string(seed) + " ";
    while (s.size() < n) s += pattern;
    std::size_t end = n;
    // A byte of the form 10xxxxxx continues a character, so end steps back to the character's
    // first byte. If n falls between the 0xC3 and 0xA9 of é, end moves to the 0xC3 and the result
    // has n - 1 bytes.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;  // whole characters
    s.resize(end);
    return s;
}

Reply history_page() {
    OpPage page;
    page.total = 5000;
    for (std::size_t i = 0; i < 200; ++i) {
        OpRecord r;
        r.id = "1766000000-" + std::to_string(1000000000000000 + i);
        r.start = 1766000000 + i;
        // Every third record has no end time and, below, every fifth has an error, so both the
        // null and the filled form of optional fields get written.
        if (i % 3 != 0) r.end = r.start + 12;
        r.section = "clean";
        r.action = text_of(400, i);
        r.status = "completed";
        r.summary = text_of(400, i + 7);
        if (i % 5 == 0) r.error = text_of(400, i + 11);
        r.target = text_of(400, i + 13);
        page.entries.push_back(std::move(r));
    }
    return Reply{HistoryReply{std::move(page)}};
}

Reply process_list() {
    ProcessList list;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        ProcessInfo p;
        p.pid = 1000 + i * 4;
        // These values lie above 2^53, so a writer that went through double would lose digits and
        // fail the comparison in main.
        p.start_time = 133500000000000000ull + i * 7919;
        p.name = "proceso-" + std::to_string(i) + ".exe";
        p.memory = 1048576ull * (i % 700) + i;
        p.cpu_percent = static_cast<float>(i % 1000) / 37.0f;
        p.protected_ = i % 11 == 0;
        list.processes.push_back(std::move(p));
    }
    return Reply{std::move(list)};
}

Reply recover_results() {
    RecoverReply::Results page;
    page.total = 250000;
    for (std::size_t i = 0; i < 1000; ++i) {
        RecoverItem it;
        it.id = "mft-" + std::to_string(80000 + i);
        it.name = "Foto de vacaciones " + std::to_string(i) + ".jpg";
        it.path = "C:\\Users\\ana\\Imágenes\\2024\\" + it.name;
        it.size = 3000000 + i * 17;
        if (i % 4 != 0) it.mtime = 1700000000 + static_cast<std::int64_t>(i) * 60;
        it.health = i % 3 == 0 ? "partial" : "good";
        it.intact_pct = static_cast<std::uint8_t>(i % 101);
        it.category = "Imágenes";
        if (i % 7 == 0) it.note = "fragmentado";
        page.items.push_back(std::move(it));
    }
    return Reply{RecoverReply{std::move(page)}};
}

// The same records through nlohmann; ordered_json keeps the declared order,
// as the protocol requires.
using ojson = nlohmann::ordered_json;
// An absent value becomes null and the key stays, as in the protocol writer's output; leaving the
// key out would make the comparison in main fail.
ojson oopt(const std::optional<std::string>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}
template <class T>
ojson ooptn(const std::optional<T>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

// The alternatives tried here are the three that cases() builds. Another one gives a null
// document, and std::get throws if HistoryReply or RecoverReply holds something other than a page.
ojson to_nlohmann(const Reply& reply) {
    ojson j;
    if (auto* h = std::get_if<HistoryReply>(&reply.value)) {
        const auto& page = std::get<OpPage>(h->value);
        j["type"] = "history";
        j["kind"] = "page";
        j["total"] = page.total;
        ojson entries = ojson::array();
        for (const auto& r : page.entries) {
            // A braced list whose elements are all pairs starting with a string becomes an object,
            // not an array, with the keys in the order written.
            entries.push_back(ojson{{"id", r.id},
                                    {"start", r.start},
                                    {"end", ooptn(r.end)},
                                    {"section", r.section},
                                    {"action", r.action},
                                    {"status", r.status},
                                    {"summary", r.summary},
                                    {"error", oopt(r.error)},
                                    {"target", oopt(r.target)}});
        }
        // Moved, since a copy would duplicate the whole array inside the timed loop of
        // bm_nlohmann.
        j["entries"] = std::move(entries);
    } else if (auto* p = std::get_if<ProcessList>(&reply.value)) {
        j["type"] = "process_list";
        ojson procs = ojson::array();
        for (const auto& x : p->processes) {
            procs.push_back(ojson{{"pid", x.pid},
                                  {"start_time", x.start_time},
                                  {"name", x.name},
                                  {"memory", x.memory},
                                  {"cpu_percent", x.cpu_percent},
                                  {"protected", x.protected_}});
        }
        j["processes"] = std::move(procs);
    } else if (auto* r = std::get_if<RecoverReply>(&reply.value)) {
        const auto& page = std::get<RecoverReply::Results>(r->value);
        j["type"] = "recover";
        j["kind"] = "results";
        j["total"] = page.total;
        ojson items = ojson::array();
        for (const auto& it : page.items) {
            items.push_back(ojson{{"id", it.id},
                                  {"name", it.name},
                                  {"path", it.path},
                                  {"size", it.size},
                                  {"mtime", ooptn(it.mtime)},
                                  {"health", it.health},
                                  {"intact_pct", it.intact_pct},
                                  {"category", it.category},
                                  {"note", oopt(it.note)}});
        }
        j["items"] = std::move(items);
    }
    return j;
}

struct Case {
    const char* name;
    Reply reply;
};

// Built on the first call, which main makes before any timing. The benchmarks keep pointers to the
// elements, so the vector must stay alive and unchanged; being static and const, it does.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> v;
        v.push_back({"history_page_200", history_page()});
        v.push_back({"process_list_5000", process_list()});
        v.push_back({"recover_results_1000", recover_results()});
        return v;
    }();
    return all;
}

// Bytes per second of each run, keyed by "writer/case", for the ratio table.
std::map<std::string, double>& rates() {
    static std::map<std::string, double> r;
    return r;
}

// Takes the size of one output, which holds for each iteration because the same reply is written
// every time: 1,000 iterations of 500,000 bytes count as 500 MB. The library turns this into the
// bytes_per_second counter that RatioReporter reads.
void set_bytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void bm_vd(benchmark::State& state, const Case* c) {
    // Declared outside the loop so that memory from the first iteration is used again; clear
    // empties the string but leaves its capacity.
    std::string out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        out.clear();
        write_response(7, c->reply, out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, bytes);
}

// nlohmann: records to a document, then the document to text; that is how
// it serialises records.
void bm_nlohmann(benchmark::State& state, const Case* c) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        ojson body;
        body["id"] = 7;
        body["reply"] = to_nlohmann(c->reply);
        std::string out = body.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, bytes);
}

// nlohmann's text writer alone, the document built beforehand: the stricter
// baseline, since a caller could keep documents instead of records.
void bm_nlohmann_dump(benchmark::State& state, const Case* c) {
    ojson body;
    body["id"] = 7;
    body["reply"] = to_nlohmann(c->reply);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = body.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, bytes);
}

// Prints the normal console table and also stores each rate in rates(), so main can build the
// ratio table once the runs are over.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Aggregates such as mean and median are skipped, as are failed runs. With
            // repetitions, the last one's rate replaces those before it.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rates()[run.benchmark_name()] = it->second;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Both writers must produce the same document, or the comparison means
    // nothing (floats aside: nlohmann widens them to double digits).
    for (const auto& c : cases()) {
        std::string ours;
        write_response(7, c.reply, ours);
        ojson body;
        body["id"] = 7;
        body["reply"] = to_nlohmann(c.reply);
        // Compared as documents, not as text, so a different but equal way to escape a character
        // passes. Key order still counts, because ordered_json stores objects as a sequence.
        ojson reread = ojson::parse(ours);
        if (std::holds_alternative<ProcessList>(c.reply.value)) {
            // Set to 0 on both sides, so the other process fields are still compared.
            for (auto& p : reread["reply"]["processes"]) p["cpu_percent"] = 0;
            for (auto& p : body["reply"]["processes"]) p["cpu_percent"] = 0;
        }
        if (reread != body) {
            std::fprintf(stderr, "las salidas difieren en %s\n", c.name);
            return 1;
        }
        std::printf("%-24s %9zu bytes\n", c.name, ours.size());
    }
    for (const auto& c : cases()) {
        // c refers to an element of the static vector, not to a copy, so &c is still valid when
        // the benchmarks run.
        benchmark::RegisterBenchmark((std::string("vd/") + c.name).c_str(), bm_vd, &c);
        benchmark::RegisterBenchmark((std::string("nlohmann/") + c.name).c_str(), bm_nlohmann, &c);
        benchmark::RegisterBenchmark((std::string("nlohmann_dump/") + c.name).c_str(),
                                     bm_nlohmann_dump, &c);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Passing a reporter replaces the default console one. rates() is filled by the time this
    // returns, so the table must come after it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-22s %9s %14s %7s %14s %7s\n", "reply", "vd MB/s", "nlohmann MB/s", "ratio",
                "dump-only MB/s", "ratio");
    for (const auto& c : cases()) {
        // A benchmark left out by a command-line filter has no entry; operator[] then adds 0, and
        // the tests for > 0 below print a ratio of 0 instead of dividing by it. 600 against 200
        // MB/s prints 3.00x.
        const double ours = rates()[std::string("vd/") + c.name] / 1e6;
        const double theirs = rates()[std::string("nlohmann/") + c.name] / 1e6;
        const double dump = rates()[std::string("nlohmann_dump/") + c.name] / 1e6;
        std::printf("%-22s %9.1f %14.1f %6.2fx %14.1f %6.2fx\n", c.name, ours, theirs,
                    theirs > 0 ? ours / theirs : 0.0, dump, dump > 0 ? ours / dump : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
