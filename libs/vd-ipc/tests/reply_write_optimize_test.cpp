// The exact text of the cleaning and optimisation replies.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "reply_goldens.hpp"
#include "vd/ipc/codec.hpp"

namespace vd::ipc {
namespace {

using testing::expect_goldens;

// Builds cleaning, optimisation, startup, process and power replies in memory and compares what
// the writer makes of them with literal JSON. The replies are filled by position, so a reordered
// struct field shows up as a value under the wrong key. Absent optionals come out as null and
// empty lists as [], with their keys kept. A second test puts a range of floats through one
// process entry to pin how `cpu_percent` is formatted.
TEST(ReplyWrite, CleaningAndOptimisation) {
    // The counts 3, 4096 and 1 land in `files`, `bytes` and `skipped_recent`. A path holds single
    // backslashes in memory; the writer doubles them, which the raw strings below show literally.
    CleanCategory temp{"temp", "Temporales", "Archivos temporales", CleanTier::basic, true, 3, 4096,
                       1, {"C:\\Temp"}, {"C:\\Temp\\a.tmp"}};
    CleanCategory dumps{"dumps", "Volcados", "Volcados de memoria", CleanTier::deep, true, 0, 0, 0,
                        {}, {}};
    // The empty braces after the disk list are `startup_enabled`, written as null. The three
    // suggestions cover each shape of `action` tested here: a kind alone, a kind with its `page`,
    // and no action, which becomes null.
    SystemSummary summary{12.5f, 4, 8000, 6000, 2000, 100, 3600, 120,
                          {{"C:\\", 500, 100}}, {},
                          {{"temp", Severity::warn, "Hay temporales.", SuggestionAction{SuggestionAction::Apply{}}},
                           {"disk", Severity::info, "Disco casi lleno.", SuggestionAction{SuggestionAction::Goto{"clean"}}},
                           {"ok", Severity::info, "Todo bien.", {}}}};
    // Large integers must be written digit for digit: the start time 133500000000000000 is above
    // 2^53, so a detour through a double could change it, and 6442450944 does not fit in 32 bits.
    // A NaN load becomes null while the rest of its process entry is written as usual.
    // `target_exists` and `hibernation_enabled` have three states, so null and false must stay
    // distinct.
    expect_goldens({
        {Reply{CleanScan{{temp, dumps}}},
         R"({"type":"clean_scan","categories":[{"id":"temp","label":"Temporales","description":"Archivos temporales","tier":"basic","allowed":true,"files":3,"bytes":4096,"skipped_recent":1,"locations":["C:\\Temp"],"examples":["C:\\Temp\\a.tmp"]},{"id":"dumps","label":"Volcados","description":"Volcados de memoria","tier":"deep","allowed":true,"files":0,"bytes":0,"skipped_recent":0,"locations":[],"examples":[]}]})"},
        {Reply{CleanRunResult{{{"temp", "Temporales", 3, 4096, 1, 2, 0}}, 3, 4096}},
         R"({"type":"clean_run","outcomes":[{"id":"temp","label":"Temporales","files_deleted":3,"bytes_freed":4096,"skipped_recent":1,"locked":2,"failed":0}],"files_deleted":3,"bytes_freed":4096})"},
        {Reply{summary},
         R"({"type":"optimize_summary","cpu_percent":12.5,"cpu_cores":4,"mem_total":8000,"mem_used":6000,"swap_total":2000,"swap_used":100,"uptime_secs":3600,"process_count":120,"disks":[{"mount":"C:\\","total":500,"free":100}],"startup_enabled":null,"recommendations":[{"id":"temp","severity":"warn","text":"Hay temporales.","action":{"kind":"apply"}},{"id":"disk","severity":"info","text":"Disco casi lleno.","action":{"kind":"goto","page":"clean"}},{"id":"ok","severity":"info","text":"Todo bien.","action":null}]})"},
        {Reply{OptimizeReport{{{"clean_temp", true, "Hecho"}, {"hibernate", false, "Sin permiso"}}, 4096}},
         R"({"type":"optimize_report","items":[{"id":"clean_temp","ok":true,"detail":"Hecho"},{"id":"hibernate","ok":false,"detail":"Sin permiso"}],"freed_bytes":4096})"},
        {Reply{StartupList{{{"hklm:run:x", "X", "x.exe", StartupScope::machine, "HKLM Run", true, {}},
                            {"hkcu:run:y", "Y", "y.exe /q", StartupScope::user, "HKCU Run", false, true}}}},
         R"({"type":"startup_list","entries":[{"id":"hklm:run:x","name":"X","command":"x.exe","scope":"machine","source":"HKLM Run","enabled":true,"target_exists":null},{"id":"hkcu:run:y","name":"Y","command":"y.exe /q","scope":"user","source":"HKCU Run","enabled":false,"target_exists":true}]})"},
        {Reply{ProcessList{{{4, 0, "System", 0, 0.0f, true},
                            {1234, 133500000000000000ull, "app.exe", 1048576, 100.0f, false},
                            {77, 1, "x", 2, std::numeric_limits<float>::quiet_NaN(), false}}}},
         R"({"type":"process_list","processes":[{"pid":4,"start_time":0,"name":"System","memory":0,"cpu_percent":0.0,"protected":true},{"pid":1234,"start_time":133500000000000000,"name":"app.exe","memory":1048576,"cpu_percent":100.0,"protected":false},{"pid":77,"start_time":1,"name":"x","memory":2,"cpu_percent":null,"protected":false}]})"},
        {Reply{AdvancedState{}},
         R"({"type":"advanced_state","power_plans":[],"hibernation_enabled":null,"hiberfil_bytes":null})"},
        {Reply{AdvancedState{{{"381b4222", "Equilibrado", true}}, false, 6442450944ull}},
         R"({"type":"advanced_state","power_plans":[{"guid":"381b4222","name":"Equilibrado","active":true}],"hibernation_enabled":false,"hiberfil_bytes":6442450944})"},
    });
}

// Pins the number text of a 32-bit float: the shortest digits that read back as the same float, so
// 0.1f gives 0.1 and not the longer expansion it would have as a double. JSON has no NaN or
// infinity, so those become null.
TEST(ReplyWrite, CpuPercentFloatRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Whole values keep a trailing `.0`, and negative zero keeps its sign. The pairs around the
    // switch to exponent form matter most: 1e-6 is still 0.000001 but 1e-7 is 1e-7, and 1e12 is
    // written out in full while 1.5e13 becomes 1.5e+13, with an explicit plus sign.
    const std::vector<std::pair<float, std::string>> cases = {
        {0.0f, "0.0"},          {-0.0f, "-0.0"},        {12.5f, "12.5"},
        {100.0f, "100.0"},      {7.25f, "7.25"},        {0.000125f, "0.000125"},
        {0.1f, "0.1"},          {1.0f / 3.0f, "0.33333334"}, {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},        {2.5e-7f, "2.5e-7"},    {1e12f, "1000000000000.0"},
        {1.5e13f, "1.5e+13"},   {1e20f, "1e+20"},       {-3.75f, "-3.75"},
        {nan, "null"},          {inf, "null"},          {-inf, "null"},
    };
    for (const auto& [value, text] : cases) {
        std::string out;
        write_reply(Reply{ProcessList{{{1, 2, "p", 3, value, false}}}}, out);
        // Only the number varies between the two fixed pieces of text, and the streamed value
        // tells which case failed.
        EXPECT_EQ(out, R"({"type":"process_list","processes":[{"pid":1,"start_time":2,"name":"p","memory":3,"cpu_percent":)" +
                           text + R"(,"protected":false}]})")
            << value;
    }
}

}  // namespace
}  // namespace vd::ipc
