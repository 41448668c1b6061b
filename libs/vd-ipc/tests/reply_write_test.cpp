// The exact text of every reply variant and nested kind.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vd/ipc/codec.hpp"

namespace vd::ipc {
namespace {

struct Golden {
    Reply reply;
    std::string text;
};

void expect_goldens(const std::vector<Golden>& goldens) {
    for (const auto& g : goldens) {
        std::string out;
        write_reply(g.reply, out);
        EXPECT_EQ(out, g.text);
    }
}

TEST(ReplyWrite, PlainVariantsAndErrors) {
    expect_goldens({
        {Reply{Reply::Pong{}}, R"({"type":"pong"})"},
        {Reply{Reply::Done{}}, R"({"type":"done"})"},
        {error_reply(vd::ErrorCode::not_found, "No se encontró el registro."),
         R"({"type":"error","code":"not_found","message":"No se encontró el registro."})"},
        {Reply{Reply::Error{"", ""}}, R"({"type":"error","code":"","message":""})"},
        {security_unavailable_reply(),
         R"({"type":"error","code":"security_unavailable","message":"Veldrin Seguridad no se pudo iniciar en este equipo."})"},
        // Quotes, backslashes, named and other control characters; no other escaping.
        {Reply{Reply::Error{"x", "a\"b\\c\nd\te\x01" "f/á ñ €\x7f\x1b\b\f\r"}},
         "{\"type\":\"error\",\"code\":\"x\",\"message\":\"a\\\"b\\\\c\\nd\\te\\u0001f/á ñ €\x7f\\u001b\\b\\f\\r\"}"},
        {Reply{ServiceStatus{"0.1.0", 42, true}},
         R"({"type":"status","version":"0.1.0","uptime_secs":42,"elevated":true})"},
        {Reply{SupportReply{R"({"tickets":[]})", "https://soporte.example"}},
         R"({"type":"support","json":"{\"tickets\":[]}","server":"https://soporte.example"})"},
        {Reply{ManageState{{false, true, 7}, {}, {}}},
         R"({"type":"manage","settings":{"remote_enabled":false,"auto_clean":true,"auto_days":7},"next_auto":null,"log":[]})"},
        {Reply{ManageState{{true, true, 30}, 1766000000, {{1765990000, "clean", true, "Hecho"}}}},
         R"({"type":"manage","settings":{"remote_enabled":true,"auto_clean":true,"auto_days":30},"next_auto":1766000000,"log":[{"at":1765990000,"kind":"clean","ok":true,"detail":"Hecho"}]})"},
        {Reply{ServerStatus{false, {}, "none", {}, "not_configured", "Sin servidor.", {}, 1766000000}},
         R"({"type":"server","configured":false,"url":null,"source":"none","reachable":null,"kind":"not_configured","message":"Sin servidor.","latency_ms":null,"checked_at":1766000000})"},
        {Reply{ServerStatus{true, "https://s.example", "env", true, "ok", "Conectado.", 35, 9}},
         R"({"type":"server","configured":true,"url":"https://s.example","source":"env","reachable":true,"kind":"ok","message":"Conectado.","latency_ms":35,"checked_at":9})"},
    });
}

TEST(ReplyWrite, AboutCarriesAllNineteenKeys) {
    AboutInfo bare;
    bare.app_version = "0.1.0";
    bare.service_version = "0.1.0";
    bare.service_started = 1766000000;
    AboutInfo full{"PC-ANA", "Windows 11 Pro", "10.0", "22631", "x86_64", "ana", "Intel i5",
                   8, 17179869184ull, 8589934592ull,
                   {{"C:\\", "NTFS", 512, 128, false}, {"E:\\", {}, 64, 60, true}},
                   "0.1.0", "0.1.0", 1766000000, true, false,
                   {{"security", "ok", "Listo"}}, 3600, 1765996400};
    expect_goldens({
        {Reply{bare},
         R"({"type":"about","device_name":null,"os_name":null,"os_version":null,"os_build":null,"arch":null,"user":null,"cpu":null,"cpu_cores":null,"mem_total":null,"mem_available":null,"drives":[],"app_version":"0.1.0","service_version":"0.1.0","service_started":1766000000,"elevated":false,"portable":false,"services":[],"system_uptime_secs":null,"boot_time":null})"},
        {Reply{full},
         R"({"type":"about","device_name":"PC-ANA","os_name":"Windows 11 Pro","os_version":"10.0","os_build":"22631","arch":"x86_64","user":"ana","cpu":"Intel i5","cpu_cores":8,"mem_total":17179869184,"mem_available":8589934592,"drives":[{"mount":"C:\\","fs":"NTFS","total":512,"free":128,"removable":false},{"mount":"E:\\","fs":null,"total":64,"free":60,"removable":true}],"app_version":"0.1.0","service_version":"0.1.0","service_started":1766000000,"elevated":true,"portable":false,"services":[{"name":"security","state":"ok","detail":"Listo"}],"system_uptime_secs":3600,"boot_time":1765996400})"},
    });
}

TEST(ReplyWrite, History) {
    OpRecord running{"1766000000-00ff00ff00ff00ff", 1766000000, {}, "clean", "Limpieza de archivos",
                     "running", "", {}, {}};
    OpRecord failed{"1766000000-0123456789abcdef", 1766000000, 1766000010, "security",
                    "Análisis rápido", "failed", "Falló", "sin acceso", "C:\\"};
    expect_goldens({
        {Reply{HistoryReply{OpPage{}}}, R"({"type":"history","kind":"page","total":0,"entries":[]})"},
        {Reply{HistoryReply{OpPage{7, {running}}}},
         R"({"type":"history","kind":"page","total":7,"entries":[{"id":"1766000000-00ff00ff00ff00ff","start":1766000000,"end":null,"section":"clean","action":"Limpieza de archivos","status":"running","summary":"","error":null,"target":null}]})"},
        {Reply{HistoryReply{failed}},
         R"({"type":"history","kind":"one","id":"1766000000-0123456789abcdef","start":1766000000,"end":1766000010,"section":"security","action":"Análisis rápido","status":"failed","summary":"Falló","error":"sin acceso","target":"C:\\"})"},
        {Reply{HistoryReply{HistoryReply::Done{}}}, R"({"type":"history","kind":"done"})"},
    });
}

TEST(ReplyWrite, OpRecordLine) {
    OpRecord running{"1-0000000000000000", 1, {}, "clean", "Limpieza", "running", "", {}, {}};
    std::string line;
    write_op_record(running, line);
    EXPECT_EQ(line,
              R"({"id":"1-0000000000000000","start":1,"end":null,"section":"clean","action":"Limpieza","status":"running","summary":"","error":null,"target":null})");
    auto back = read_op_record(line);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, running);
    auto bad = read_op_record(R"({"id":"x","start":1})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "missing field `section` at line 1 column 20");
}

TEST(ReplyWrite, CleaningAndOptimisation) {
    CleanCategory temp{"temp", "Temporales", "Archivos temporales", CleanTier::basic, true, 3, 4096,
                       1, {"C:\\Temp"}, {"C:\\Temp\\a.tmp"}};
    CleanCategory dumps{"dumps", "Volcados", "Volcados de memoria", CleanTier::deep, true, 0, 0, 0,
                        {}, {}};
    SystemSummary summary{12.5f, 4, 8000, 6000, 2000, 100, 3600, 120,
                          {{"C:\\", 500, 100}}, {},
                          {{"temp", Severity::warn, "Hay temporales.", SuggestionAction{SuggestionAction::Apply{}}},
                           {"disk", Severity::info, "Disco casi lleno.", SuggestionAction{SuggestionAction::Goto{"clean"}}},
                           {"ok", Severity::info, "Todo bien.", {}}}};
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

TEST(ReplyWrite, CpuPercentFloatRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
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
        EXPECT_EQ(out, R"({"type":"process_list","processes":[{"pid":1,"start_time":2,"name":"p","memory":3,"cpu_percent":)" +
                           text + R"(,"protected":false}]})")
            << value;
    }
}

TEST(ReplyWrite, Security) {
    ScanProgress idle;
    idle.stage = "Inactivo";
    Detection found{"d1", "C:\\x.exe", "EICAR", "yara", {}, 68, 1766000000, DetectionState::detected};
    Detection moved{"d2", "C:\\y.exe", "Troyano", "clamav", "ab12", 1, 2, DetectionState::quarantined};
    Detection stuck{"d3", "C:\\z.exe", "Gusano", "hash", {}, 1, 2, DetectionState::failed};
    ScanProgress running{ScanState::running, ScanKind::custom, 1766000000, {}, 10, 2048,
                         "Analizando", "C:\\Users", {found}, {}};
    SecurityStatus status{{{"yara", "Reglas", true, "12 reglas"}}, true, {}, 12, 300, 1, running,
                          {moved, stuck}};
    const std::string idle_progress =
        R"({"state":"idle","kind":null,"started_at":null,"finished_at":null,"files_scanned":0,"bytes_scanned":0,"stage":"Inactivo","current":null,"detections":[],"message":null})";
    expect_goldens({
        {Reply{SecurityReply{SecurityStatus{{}, false, {}, 0, 0, 0, idle, {}}}},
         R"({"type":"security","kind":"status","engines":[],"realtime_enabled":false,"pack_version":null,"rules_loaded":0,"hashes_loaded":0,"quarantined":0,"progress":)" +
             idle_progress + R"(,"realtime_events":[]})"},
        {Reply{SecurityReply{status}},
         R"({"type":"security","kind":"status","engines":[{"id":"yara","name":"Reglas","available":true,"detail":"12 reglas"}],"realtime_enabled":true,"pack_version":null,"rules_loaded":12,"hashes_loaded":300,"quarantined":1,"progress":{"state":"running","kind":"custom","started_at":1766000000,"finished_at":null,"files_scanned":10,"bytes_scanned":2048,"stage":"Analizando","current":"C:\\Users","detections":[{"id":"d1","path":"C:\\x.exe","threat":"EICAR","engine":"yara","sha256":null,"size":68,"detected_at":1766000000,"state":"detected"}],"message":null},"realtime_events":[{"id":"d2","path":"C:\\y.exe","threat":"Troyano","engine":"clamav","sha256":"ab12","size":1,"detected_at":2,"state":"quarantined"},{"id":"d3","path":"C:\\z.exe","threat":"Gusano","engine":"hash","sha256":null,"size":1,"detected_at":2,"state":"failed"}]})"},
        {Reply{SecurityReply{PathInfo{"C:\\no", false, false, false, false, "No existe.", "missing"}}},
         R"({"type":"security","kind":"path_info","path":"C:\\no","exists":false,"is_dir":false,"is_file":false,"readable":false,"problem":"No existe.","problem_kind":"missing"})"},
        {Reply{SecurityReply{QuarantineResult{{"d1"}, {{"d2", "En uso"}}}}},
         R"({"type":"security","kind":"quarantined","done":["d1"],"failed":[{"id":"d2","reason":"En uso"}]})"},
        {Reply{SecurityReply{SecurityReply::QuarantineList{{{"q1", "C:\\x.exe", "EICAR", "yara", 68, 5}}}}},
         R"({"type":"security","kind":"quarantine_list","items":[{"id":"q1","original_path":"C:\\x.exe","threat":"EICAR","engine":"yara","size":68,"quarantined_at":5}]})"},
        {Reply{SecurityReply{SecurityReply::Exclusions{}}},
         R"({"type":"security","kind":"exclusions","paths":[]})"},
        {Reply{SecurityReply{SecurityReply::History{{{5, "quarantine", "C:\\x.exe", "EICAR", "yara", "scan"}}}}},
         R"({"type":"security","kind":"history","entries":[{"at":5,"action":"quarantine","path":"C:\\x.exe","threat":"EICAR","engine":"yara","source":"scan"}]})"},
        {Reply{SecurityReply{UpdateResult{false, {}, "Sin novedades."}}},
         R"({"type":"security","kind":"updated","updated":false,"version":null,"message":"Sin novedades."})"},
        {Reply{SecurityReply{UpdateResult{true, 20261218, "Actualizado."}}},
         R"({"type":"security","kind":"updated","updated":true,"version":20261218,"message":"Actualizado."})"},
        {Reply{SecurityReply{SecurityReply::Done{}}}, R"({"type":"security","kind":"done"})"},
    });
}

TEST(ReplyWrite, Recovery) {
    RestoreSummary summary{"E:\\rescate", {{"r1", "E:\\rescate\\a.jpg", 100}}, {{"r2", "Dañado"}}, 100};
    const std::string summary_text =
        R"("dest":"E:\\rescate","files":[{"id":"r1","path":"E:\\rescate\\a.jpg","size":100}],"failed":[{"id":"r2","reason":"Dañado"}],"bytes":100)";
    expect_goldens({
        {Reply{RecoverReply{RecoverReply::Volumes{{{"C", "Sistema", "NTFS", 512, 128, "fixed"}}}}},
         R"({"type":"recover","kind":"volumes","items":[{"letter":"C","label":"Sistema","fs":"NTFS","total":512,"free":128,"kind":"fixed"}]})"},
        {Reply{RecoverReply{RecoverReply::Disks{{{0, 512110190592ull}}}}},
         R"({"type":"recover","kind":"disks","items":[{"number":0,"size":512110190592}]})"},
        {Reply{RecoverReply{RecoverReply::Bin{{{"$R1", "a.txt", "C:\\a.txt", 5, {}, false},
                                               {"$R2", "viejo", "C:\\viejo", 0, -86400, true}}}}},
         R"({"type":"recover","kind":"bin","items":[{"id":"$R1","name":"a.txt","original_path":"C:\\a.txt","size":5,"deleted":null,"is_dir":false},{"id":"$R2","name":"viejo","original_path":"C:\\viejo","size":0,"deleted":-86400,"is_dir":true}]})"},
        {Reply{RecoverReply{summary}}, R"({"type":"recover","kind":"restored",)" + summary_text + "}"},
        {Reply{RecoverReply{RecoverStatus{}}},
         R"({"type":"recover","kind":"status","phase":"idle","mode":null,"source_label":"","done":0,"total":0,"found":0,"message":"","restore":null,"notes":[]})"},
        {Reply{RecoverReply{RecoverStatus{RecoverPhase::done, RecoverMode::deep, "Disco 0", 10, 10, 3,
                                          "Listo", summary, {"Aviso"}}}},
         R"({"type":"recover","kind":"status","phase":"done","mode":"deep","source_label":"Disco 0","done":10,"total":10,"found":3,"message":"Listo","restore":{)" +
             summary_text + R"(},"notes":["Aviso"]})"},
        {Reply{RecoverReply{RecoverReply::Results{1, {{"m1", "a.jpg", "C:\\a.jpg", 9, -1, "good", 255, "Imágenes", {}}}}}},
         R"({"type":"recover","kind":"results","total":1,"items":[{"id":"m1","name":"a.jpg","path":"C:\\a.jpg","size":9,"mtime":-1,"health":"good","intact_pct":255,"category":"Imágenes","note":null}]})"},
        {Reply{RecoverReply{RecoverReply::Partitions{{{1048576, 2048, "NTFS", false, true, "Partición 1"}}}}},
         R"({"type":"recover","kind":"partitions","items":[{"offset":1048576,"size":2048,"fs":"NTFS","in_table":false,"from_backup":true,"name":"Partición 1"}]})"},
        {Reply{RecoverReply{PreviewDto{"text", "hola", ""}}},
         R"({"type":"recover","kind":"preview","format":"text","data":"hola","note":""})"},
        {Reply{RecoverReply{RecoverReply::Done{}}}, R"({"type":"recover","kind":"done"})"},
    });
}

TEST(ReplyWrite, Uninstall) {
    expect_goldens({
        {Reply{UninstallReply{UninstallReply::Apps{{{"hklm:foo", "Foo", "Foo SA", "1.0", {}, {}, {},
                                                     "machine", true, false}}}}},
         R"({"type":"uninstall","kind":"apps","items":[{"id":"hklm:foo","name":"Foo","publisher":"Foo SA","version":"1.0","install_location":null,"size_kb":null,"install_date":null,"scope":"machine","has_uninstaller":true,"has_quiet":false}]})"},
        {Reply{UninstallReply{CommandDto{"Foo", "C:\\Foo\\unins.exe", "/S"}}},
         R"({"type":"uninstall","kind":"command","app_name":"Foo","program":"C:\\Foo\\unins.exe","args":"/S"})"},
        {Reply{UninstallReply{LeftoversDto{"Foo", false, {{"l1", "registry_value", "HKCU\\Software\\Foo", {}, "high", 0, "Registro", "Clave del programa"}}}}},
         R"({"type":"uninstall","kind":"leftovers","app_name":"Foo","still_installed":false,"items":[{"id":"l1","kind":"registry_value","target":"HKCU\\Software\\Foo","value_name":null,"confidence":"high","size":0,"category":"Registro","why":"Clave del programa"}]})"},
        {Reply{UninstallReply{RemoveSummary{{"l1"}, {}, 0, {}}}},
         R"({"type":"uninstall","kind":"removed","removed":["l1"],"failed":[],"bytes_freed":0,"registry_backup_dir":null})"},
        {Reply{UninstallReply{RemoveSummary{{}, {{"l2", "C:\\Foo", "En uso"}}, 10, "C:\\data\\registry-backups\\1"}}},
         R"({"type":"uninstall","kind":"removed","removed":[],"failed":[{"id":"l2","target":"C:\\Foo","reason":"En uso"}],"bytes_freed":10,"registry_backup_dir":"C:\\data\\registry-backups\\1"})"},
    });
}

TEST(ReplyWrite, Response) {
    EXPECT_EQ(response_text(7, Reply{Reply::Pong{}}), R"({"id":7,"reply":{"type":"pong"}})");
    EXPECT_EQ(response_text(18446744073709551615ull, Reply{Reply::Done{}}),
              R"({"id":18446744073709551615,"reply":{"type":"done"}})");
    EXPECT_EQ(response_text(0, error_reply(vd::ErrorCode::bad_request, "missing field `id` at line 1 column 2")),
              R"({"id":0,"reply":{"type":"error","code":"bad_request","message":"missing field `id` at line 1 column 2"}})");
    // Appends to what the buffer holds.
    std::string out = "x";
    write_response(1, Reply{Reply::Pong{}}, out);
    EXPECT_EQ(out, R"(x{"id":1,"reply":{"type":"pong"}})");
}

TEST(RequestWrite, DesktopFormReadsBack) {
    const std::vector<std::pair<Request, std::string>> cases = {
        {Request{1, Call{Call::Ping{}}}, R"({"id":1,"call":{"method":"ping"}})"},
        {Request{2, Call{Call::CleanRun{{"temp"}}}},
         R"({"id":2,"call":{"method":"clean_run","params":{"categories":["temp"]}}})"},
        {Request{3, Call{SecurityCall{SecurityCall::ScanStart{ScanKind::custom, "C:\\"}}}},
         R"({"id":3,"call":{"method":"security","params":{"op":"scan_start","kind":"custom","path":"C:\\"}}})"},
        {Request{4, Call{ManageCall{ManageCall::RunNow{}}}},
         R"({"id":4,"call":{"method":"manage","params":{"op":"run_now"}}})"},
        {Request{5, Call{Call::AdvancedApply{AdvancedAction{AdvancedAction::SetHibernation{true}}}}},
         R"({"id":5,"call":{"method":"advanced_apply","params":{"action":{"action":"set_hibernation","enabled":true}}}})"},
    };
    for (const auto& [request, text] : cases) {
        std::string out;
        write_request(request, out);
        EXPECT_EQ(out, text);
        auto back = read_request(out);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, request);
    }
}

}  // namespace
}  // namespace vd::ipc
