// Read speed of 1 MiB bodies: a request-like call whose sub-call is buffered
// before it is interpreted, and a list of records read straight from the
// text; writing the same records. nlohmann::json runs the same texts in the
// same process; the ratios are printed at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ratio_reporter.hpp"
#include "vd/json/json.hpp"

namespace sample {

struct Restore {
    std::vector<std::string> ids;
    std::string dest;
    bool allow_same_drive = false;
};
// A default Call holds Status, the first alternative. The order of the alternatives is the order
// of the names in DescribeUnion below, so a new one has to be added at the same position in both.
struct Call {
    struct Status {};
    std::variant<Status, Restore> value;
};
struct Request {
    std::uint64_t id = 0;
    Call call;
};

// NlohmannWriteRecords spells out the same nine members by hand. A member added here must also go
// into Describe<Record> and into that function, or the two writers no longer do the same work.
struct Record {
    std::string id;
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
    std::string section;
    std::string action;
    std::string status;
    std::optional<std::string> error;
    std::uint32_t files = 0;
    float cpu_percent = 0;
};
struct Page {
    std::uint64_t total = 0;
    std::vector<Record> entries;
};

}  // namespace sample

namespace vd::json {
// The specializations live in the library's namespace, as the language requires, and must be seen
// before the first read or write of these types further down. Each one pairs a JSON key with the
// member that holds its value.
template <>
struct Describe<sample::Restore> {
    using T = sample::Restore;
    static constexpr std::string_view name = "struct variant Call::Restore";
    static constexpr auto fields = json::fields(field("ids", &T::ids), field("dest", &T::dest),
                                                defaulted("allow_same_drive", &T::allow_same_drive));
};
// With an internal tag, "op" sits in the same object as the alternative's own fields, as in
// {"op":"restore","ids":[...],"dest":"..."}. Which struct the fields belong to is known only once
// the tag has been seen, which is why this body exercises the buffered path.
template <>
struct DescribeUnion<sample::Call> {
    static constexpr std::string_view name = "internally tagged enum Call";
    static constexpr std::string_view tag = "op";
    static constexpr std::array<std::string_view, 2> names{"status", "restore"};
};
template <>
struct Describe<sample::Request> {
    using T = sample::Request;
    static constexpr std::string_view name = "struct Request";
    static constexpr auto fields = json::fields(field("id", &T::id), field("call", &T::call));
};
template <>
struct Describe<sample::Record> {
    using T = sample::Record;
    static constexpr std::string_view name = "struct Record";
    static constexpr auto fields = json::fields(
        field("id", &T::id), field("start", &T::start), field("end", &T::end),
        field("section", &T::section), field("action", &T::action), field("status", &T::status),
        field("error", &T::error), field("files", &T::files), field("cpu_percent", &T::cpu_percent));
};
template <>
struct Describe<sample::Page> {
    using T = sample::Page;
    static constexpr std::string_view name = "struct Page";
    static constexpr auto fields = json::fields(field("total", &T::total), field("entries", &T::entries));
};
}  // namespace vd::json

namespace {

// 1,048,576 bytes. Only the request is grown towards this size; the record page is sized by its
// number of entries.
constexpr std::size_t body_size = 1 << 20;

const std::string& request_body() {
    static const std::string body = [] {
        sample::Request r{1, {sample::Restore{{}, "D:\\Recuperados\\caché", false}}};
        // A reference into the variant inside r, so growing ids grows the request itself. It stays
        // valid because the variant keeps holding Restore.
        auto& ids = std::get<sample::Restore>(r.call.value).ids;
        // The size is measured by serializing the whole request, which is slow, so ids are added
        // 64 at a time between measurements. The loop ends at 1,048,512 bytes or more, and the
        // last batch may carry the body somewhat past that.
        while (vd::json::to_string(r).size() < body_size - 64)
            for (int k = 0; k < 64; ++k)
                ids.push_back("mft-" + std::to_string(ids.size()) + "-C:\\Users\\ana\\Documents\\informe \"" +
                              std::to_string(ids.size() % 97) + "\".docx");
        return vd::json::to_string(r);
    }();
    return body;
}

// Depends on nothing but the loop index, so each call returns equal records: the text that is read
// and the pages that both writers start from have the same content.
sample::Page make_page() {
    sample::Page page;
    for (std::size_t i = 0; page.entries.size() < 4000; ++i) {
        sample::Record r;
        r.id = "1766000000-" + std::to_string(1000000000000000 + i);
        r.start = 1766000000 + i;
        // Empty when i is a multiple of 3, which gives 1,334 of the 4,000 records no end.
        if (i % 3) r.end = r.start + 12;
        r.section = "clean";
        r.action = "Limpieza de archivos temporales en C:\\Users\\ana\\AppData\\Local\\Temp";
        r.status = "completed";
        // Set on every fifth record, 800 in all. Its quotes and tab must be escaped in JSON, so
        // the readers and writers cannot treat it as plain text.
        if (i % 5 == 0) r.error = "no se pudo eliminar \"desktop.ini\":\tacceso denegado";
        r.files = static_cast<std::uint32_t>(i * 7);
        r.cpu_percent = static_cast<float>(i % 1000) / 37.0f;
        page.entries.push_back(std::move(r));
    }
    return page;
}

const std::string& page_body() {
    static const std::string body = vd::json::to_string(make_page());
    return body;
}

void VdReadRequest(benchmark::State& state) {
    const std::string& body = request_body();
    for (auto _ : state) {
        auto r = vd::json::read<sample::Request>(body);
        // The result is checked on each pass, so a body that no longer matches the descriptions
        // shows up as an error and not as a fast time.
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(VdReadRequest)->Unit(benchmark::kMillisecond);

void NlohmannParseRequest(benchmark::State& state) {
    const std::string& body = request_body();
    for (auto _ : state) {
        // Stops at the generic tree and does not fill a sample::Request, so the library above is
        // timed doing the further step into typed members. Freeing the tree at the end of each
        // pass is timed too, as freeing r is there.
        auto j = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(NlohmannParseRequest)->Unit(benchmark::kMillisecond);

void VdReadRecords(benchmark::State& state) {
    const std::string& body = page_body();
    for (auto _ : state) {
        auto r = vd::json::read<sample::Page>(body);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(VdReadRecords)->Unit(benchmark::kMillisecond);

void NlohmannParseRecords(benchmark::State& state) {
    const std::string& body = page_body();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(NlohmannParseRecords)->Unit(benchmark::kMillisecond);

void VdWriteRecords(benchmark::State& state) {
    const sample::Page page = make_page();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new string on each pass, so the allocations made while it grows far beyond the 128
        // reserved bytes are part of the measured time.
        std::string out;
        out.reserve(128);
        vd::json::write(out, page);
        // Kept outside the loop because the throughput below needs the output size after the
        // string is gone. Each pass writes the same page, so the last size stands for them all.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(VdWriteRecords)->Unit(benchmark::kMillisecond);

void NlohmannWriteRecords(benchmark::State& state) {
    const sample::Page page = make_page();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Building the tree is inside the timed loop on purpose of comparison: both writers start
        // from the structs and end with text. The explicit array() keeps an empty page as [] where
        // a default value would be null.
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& r : page.entries) {
            nlohmann::json o;
            o["id"] = r.id;
            o["start"] = r.start;
            // Both branches must be json for the conditional to compile. An empty optional becomes
            // an explicit null, so the key is present in each object.
            o["end"] = r.end ? nlohmann::json(*r.end) : nlohmann::json(nullptr);
            o["section"] = r.section;
            o["action"] = r.action;
            o["status"] = r.status;
            o["error"] = r.error ? nlohmann::json(*r.error) : nlohmann::json(nullptr);
            o["files"] = r.files;
            // nlohmann::json stores this float as a double and prints enough digits for a double,
            // so its text can be longer. Each writer's throughput therefore uses the size of its
            // own output.
            o["cpu_percent"] = r.cpu_percent;
            entries.push_back(std::move(o));
        }
        nlohmann::json j;
        j["total"] = page.total;
        // Moved so that the tree of 4,000 objects is not copied within the measured time.
        j["entries"] = std::move(entries);
        std::string out = j.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(NlohmannWriteRecords)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vd::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time of nlohmann::json over ours, hence theirs as the first argument: 12 ms against 4 ms
    // prints 3.00x. The names passed below must match the registered function names exactly.
    auto ratio = [&](const char* label, const char* ours, const char* theirs) {
        if (auto r = reporter.ratio(theirs, ours)) std::printf("%-44s %.2fx nlohmann::json\n", label, *r);
    };
    // Asking for the sizes builds a body that no benchmark has used yet, for instance when a
    // filter on the command line left its benchmarks out.
    std::printf("body sizes: request %zu bytes, records %zu bytes\n", request_body().size(), page_body().size());
    ratio("read request (sub-call buffered, then read):", "VdReadRequest", "NlohmannParseRequest");
    ratio("read records into structs vs parse to DOM:", "VdReadRecords", "NlohmannParseRecords");
    ratio("write records:", "VdWriteRecords", "NlohmannWriteRecords");
    benchmark::Shutdown();
    return 0;
}
