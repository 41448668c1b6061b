/*
 * Checks size texts, the limits and wording of the recommendations, the figures of a summary and
 * the tasks that gather them. Startup counts and the hibernation file are collected from an
 * installation first; a sample of the machine is then combined with them into the summary and its
 * recommendations. The rule tests start from a sample that triggers nothing and change only what a
 * case needs. An input left empty means unknown and yields no recommendation.
 */
#include "vd/optimize/summary.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "vd/test/installation.hpp"

namespace vd::optimize {
namespace {

constexpr std::uint64_t MiB = 1'048'576;
constexpr std::uint64_t GiB = 1'073'741'824;

TEST(FormatSize, MegabytesBelowAGigabyteThenOneDecimalWithComma) {
    // Megabytes are cut, not rounded: one byte less than 1 MiB is 0 MB, and one byte less than 1
    // GiB is 1023 MB. Gigabytes are rounded to one decimal, so the largest value, just under
    // 17179869184 GiB, shows as that number. There is no larger unit: 1.5 TiB is 1536,0 GB.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 MB"},
        {MiB - 1, "0 MB"},
        {MiB, "1 MB"},
        {GiB - 1, "1023 MB"},
        {GiB, "1,0 GB"},
        {1'610'612'736, "1,5 GB"},
        {6 * GiB, "6,0 GB"},
        {GiB * 1024 * 3 / 2, "1536,0 GB"},
        {UINT64_MAX, "17179869184,0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

// A machine that triggers nothing.
MachineSample quiet_machine() {
    MachineSample m;
    m.cpu_cores = 4;
    m.mem_total = 1000;
    m.mem_used = 500;
    m.process_count = 10;
    // A disk is given as mount, total and free bytes, so half of this one is free, far from the
    // limit of 10 %. Memory is at 50 %, also well below its limit.
    m.disks = {{"C:\\", 1000, 500}};
    m.uptime_ms = 1000;
    return m;
}

ipc::SuggestionAction apply() { return {ipc::SuggestionAction::Apply{}}; }
ipc::SuggestionAction go_to(std::string page) { return {ipc::SuggestionAction::Goto{std::move(page)}}; }

TEST(Recommendations, EachRuleAtItsBoundary) {
    using ipc::Severity;
    struct Case {
        std::string label;
        // Receives the quiet sample and empty inputs and changes only what its case is about.
        std::function<void(MachineSample&, SummaryInputs&)> set;
        std::vector<ipc::Recommendation> expected;
    };
    // The limits differ in whether the exact value counts. 200 MiB of temporary files, 85 % of
    // memory and 6 GiB of hibernation file trigger their rule, while 10 % free, 12 startup
    // programs and 14 days do not. Texts may look as if the limit were met: 9.99 % free is shown
    // as 10 %. The uptime limit is 14 * 86400 = 1209600 seconds, so 1209601000 ms is one second
    // over.
    const std::vector<Case> cases = {
        {"nothing", [](auto&, auto&) {}, {}},
        {"one broken entry",
         [](auto&, auto& in) { in.broken_startup = 1; },
         {{"disable_broken_startup", Severity::warn,
           "1 programa de inicio apunta a un archivo que ya no existe. Desactivarlo no tiene ningún efecto negativo.",
           apply()}}},
        {"three broken entries",
         [](auto&, auto& in) { in.broken_startup = 3; },
         {{"disable_broken_startup", Severity::warn,
           "3 programas de inicio apuntan a un archivo que ya no existe. Desactivarlos no tiene ningún efecto "
           "negativo.",
           apply()}}},
        {"no broken entry", [](auto&, auto& in) { in.broken_startup = 0; }, {}},
        {"200 MiB of temporary files",
         [](auto&, auto& in) { in.temp_bytes = 209'715'200; },
         {{"clean_temp", Severity::info,
           "Hay 200 MB de archivos temporales que Windows puede volver a generar. Se respetan los que están en uso.",
           apply()}}},
        {"one byte less", [](auto&, auto& in) { in.temp_bytes = 209'715'199; }, {}},
        {"exactly 10 % free", [](auto& m, auto&) { m.disks = {{"C:\\", 10000, 1000}}; }, {}},
        {"9.99 % free",
         [](auto& m, auto&) { m.disks = {{"C:\\", 100 * GiB, 999 * GiB / 100}}; },
         {{"low_disk_C:\\", Severity::warn, "La unidad C:\\ tiene solo 10 % libre (9 GB). Conviene liberar espacio.",
           go_to("clean")}}},
        {"an empty disk is not judged", [](auto& m, auto&) { m.disks = {{"D:\\", 0, 0}}; }, {}},
        {"85 % memory",
         [](auto& m, auto&) { m.mem_used = 850; },
         {{"high_memory", Severity::warn, "La memoria está al 85 %.", go_to("optimize:processes")}}},
        {"84.9 % memory", [](auto& m, auto&) { m.mem_used = 849; }, {}},
        {"no memory figure", [](auto& m, auto&) { m.mem_total = 0; m.mem_used = 0; }, {}},
        {"memory with the largest processes",
         [](auto& m, auto& in) {
             // The quiet sample has a total of 1000, so 990 gives 99 %. The processes are named in
             // the order given, with their sizes in the same format as above.
             m.mem_used = 990;
             in.top_processes = {{"chrome", 2 * GiB}, {"code", 700 * MiB}};
         },
         {{"high_memory", Severity::warn, "La memoria está al 99 %. Los que más usan: chrome (2,0 GB), code (700 MB).",
           go_to("optimize:processes")}}},
        {"13 startup programs",
         [](auto&, auto& in) { in.startup_enabled = 13; },
         {{"many_startup", Severity::info,
           "Hay 13 programas que arrancan con Windows. Desactivar los que no uses acorta el inicio.",
           go_to("optimize:startup")}}},
        {"12 startup programs", [](auto&, auto& in) { in.startup_enabled = 12; }, {}},
        {"hibernation file of exactly 6 GiB",
         [](auto&, auto& in) { in.hiberfil_bytes = 6 * GiB; },
         {{"big_hiberfil", Severity::info,
           "El archivo de hibernación ocupa 6,0 GB. Si no hibernas nunca, puedes liberarlo (también desactiva el "
           "Inicio rápido).",
           go_to("optimize:advanced")}}},
        {"one byte less than 6 GiB", [](auto&, auto& in) { in.hiberfil_bytes = 6 * GiB - 1; }, {}},
        {"14 days and 1 second up",
         [](auto& m, auto&) { m.uptime_ms = 1'209'601'000; },
         {{"long_uptime", Severity::info,
           "El equipo lleva 14 días sin reiniciarse. Reiniciar aplica actualizaciones pendientes y libera recursos.",
           std::nullopt}}},
        {"exactly 14 days up", [](auto& m, auto&) { m.uptime_ms = 1'209'600'000; }, {}},
    };
    for (const Case& c : cases) {
        MachineSample m = quiet_machine();
        // Made anew for each case, so nothing set by one case reaches the next.
        SummaryInputs in;
        c.set(m, in);
        EXPECT_EQ(recommendations(m, in), c.expected) << c.label;
    }
}

TEST(Recommendations, InRuleOrderWithOneEntryPerFullDisk) {
    MachineSample m = quiet_machine();
    // C has 5 % free and E has 1 %, both under the limit, while D with 50 % gets no entry. The
    // figures after it cross their limits too: memory is at 90 %, and two billion milliseconds are
    // about 23 days.
    m.disks = {{"C:\\", 100, 5}, {"D:\\", 100, 50}, {"E:\\", 100, 1}};
    m.mem_used = 900;
    m.uptime_ms = 2'000'000'000;
    SummaryInputs in;
    in.broken_startup = 2;
    in.temp_bytes = GiB;
    in.startup_enabled = 20;
    in.hiberfil_bytes = 8 * GiB;
    std::vector<std::string> ids;
    for (const auto& r : recommendations(m, in)) ids.push_back(r.id);
    // The mount is part of the id, which keeps the entries of two full disks apart.
    EXPECT_EQ(ids, (std::vector<std::string>{"disable_broken_startup", "clean_temp", "low_disk_C:\\", "low_disk_E:\\",
                                             "high_memory", "many_startup", "big_hiberfil", "long_uptime"}));
}

TEST(Summary, FiguresComeFromTheSampleAndTheInputs) {
    MachineSample m = quiet_machine();
    m.cpu_percent = std::nanf("");
    // Cut to whole seconds: 5999 ms is 5, not 6.
    m.uptime_ms = 5999;
    m.swap_total = 10;
    m.swap_used = 3;
    SummaryInputs in;
    auto s = build_summary(m, in);
    EXPECT_EQ(s.cpu_percent, 0.0f) << "a load that is not a number is reported as 0";
    EXPECT_EQ(s.uptime_secs, 5u);
    // An empty value says that the number is unknown, which a reader must be able to tell from a
    // real count of 0.
    EXPECT_EQ(s.startup_enabled, std::nullopt) << "a failed startup listing";
    EXPECT_EQ(s.swap_total, 10u);
    EXPECT_EQ(s.swap_used, 3u);
    EXPECT_EQ(s.disks, m.disks);
    in.startup_enabled = 7;
    EXPECT_EQ(build_summary(m, in).startup_enabled, 7u);
}

// The inputs of the first stage, from a fixture installation.
class SummaryInputsTask : public ::testing::Test {
protected:
    vd::test::InstallationBuilder fixture;
    Installation& inst = fixture.installation();

    void SetUp() override {
        inst.env().set("SystemRoot", "C:\\Windows");
        inst.env().set("SystemDrive", "C:");
    }
    void write(const std::string& rel, std::size_t size, int age_seconds = 0) {
        const std::string path = fixture.host(rel);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream is closed at the end of this statement, so no late write can change
        // the file time set below.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        // utimes expects the access time first and the modification time second; both are set to
        // the current time less the given age.
        struct timeval times[2];
        ::gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= age_seconds;
        times[1] = times[0];
        ::utimes(path.c_str(), times);
    }
};

TEST_F(SummaryInputsTask, CountsStartupEntriesAndMeasuresTheHibernationFile) {
    const std::string run = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    fixture.set(vd::test::InstallationBuilder::hklm(run), platform::RegValue::sz("Gone", "C:\\Missing\\gone.exe"));
    // The argument -x must be cut off before the file is looked up, otherwise this entry would
    // count as broken too.
    fixture.set(vd::test::InstallationBuilder::hklm(run), platform::RegValue::sz("Here", "C:\\Tools\\here.exe -x"));
    write("Tools/here.exe", 1);
    write("hiberfil.sys", 1234);
    const TopProcesses top = {{"chrome", 99}};

    SummaryInputs in = summary_inputs_task(inst, top);
    // A broken entry is still an enabled one, so Gone is counted here and again among the broken.
    EXPECT_EQ(in.startup_enabled, 2u);
    EXPECT_EQ(in.broken_startup, 1u);
    EXPECT_EQ(in.temp_bytes, std::nullopt) << "cleaning measures the temporary files";
    EXPECT_EQ(in.hiberfil_bytes, 1234u);
    EXPECT_EQ(in.top_processes, top);
}

TEST_F(SummaryInputsTask, NothingToCountGivesZeroesAndNoHibernationFile) {
    SummaryInputs in = summary_inputs_task(inst, {});
    // The listing worked and found nothing, so the counts are 0 rather than empty. A missing
    // hibernation file, in contrast, has no size at all.
    EXPECT_EQ(in.startup_enabled, 0u);
    EXPECT_EQ(in.broken_startup, 0u);
    EXPECT_EQ(in.hiberfil_bytes, std::nullopt);
}

TEST(SystemSummary, FirstSummaryHasNoLargestProcessesAndDropsItsTableReference) {
    auto drives = platform::DriveMap::parse("C=/");
    ASSERT_TRUE(drives);
    auto table = std::make_shared<ProcessTable>(*drives);
    // A weak pointer does not keep the table alive, so it can show whether the task has let go of
    // it.
    std::weak_ptr<ProcessTable> weak = table;
    EXPECT_TRUE(top_memory_processes(*table).empty());
    SummaryInputs in;
    // Taken before the task samples the table for the first time, so the list is still empty and
    // stays so in the inputs.
    in.top_processes = top_memory_processes(*table);
    // The move hands over the only owning reference. If the task kept a copy after returning, the
    // check below would fail.
    auto summary = optimize_summary_task(in, std::move(table));
    EXPECT_TRUE(weak.expired());
    EXPECT_GT(summary.process_count, 0u);
    EXPECT_EQ(summary.disks.size(), 1u);
    // Whether the memory rule fires depends on the machine running the test, so only the part
    // naming processes is ruled out, not the recommendation itself.
    for (const auto& r : summary.recommendations)
        EXPECT_EQ(r.text.find("Los que más usan"), std::string::npos) << r.text;
}

}  // namespace
}  // namespace vd::optimize
