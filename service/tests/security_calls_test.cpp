// The security call through the service: the status, path checks and scans
// with their operation records, exclusions, the event history, the update's
// failures, and the answer of every operation when security could not start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "calls/handlers.hpp"
#include "service_fixture.hpp"
#include "vd/security/history.hpp"

namespace vd::service {
namespace {

namespace fs = std::filesystem;
using ipc::Call;
using ipc::Reply;
using S = ipc::SecurityCall;
using Op = decltype(S::value);
using testing::ServiceFixture;

// Sends the operation through the fixture's ordinary call entry, wrapped as a SecurityCall inside
// a Call. The raw Reply comes back, so a test can compare a success or inspect an error in the
// same way.
Reply security(ServiceFixture& f, Op op) { return f.call(Call{S{std::move(op)}}); }

// The pointer looks into `reply` and is null for any other kind of answer, so the reply must stay
// alive while it is used, and tests assert non-null before reading through it.
const Reply::Error* error_of(const Reply& reply) { return std::get_if<Reply::Error>(&reply.value); }

// Unwraps two nested variants. A wrong kind of reply gives a marker string instead of a crash, so
// the failed comparison prints which layer did not match.
std::vector<std::string> exclusions_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    if (sec == nullptr) return {"<no security reply>"};
    const auto* ex = std::get_if<ipc::SecurityReply::Exclusions>(&sec->value);
    if (ex == nullptr) return {"<no exclusions>"};
    return ex->paths;
}

// One value per listed operation, with arguments that are just well-formed enough to build it. The
// list is kept by hand: an operation added to the call does not reach the unavailable test until
// it is added here.
std::vector<Op> every_op() {
    return {S::Status{},        S::CheckPath{"C:\\x"},       S::ScanStart{},
            S::ScanCancel{},    S::Quarantine{{"a"}},        S::QuarantineList{},
            S::Restore{"a"},    S::DeleteQuarantined{"a"},   S::ExclusionList{},
            S::ExclusionAdd{"C:\\x\\y"}, S::ExclusionRemove{"C:\\x\\y"}, S::History{},
            S::RealtimeSet{true}, S::Update{}};
}

TEST(SecurityCalls, EveryOperationIsUnavailableWhenTheFolderIsRefused) {
    // A security folder open to others is refused at start.
    ServiceFixture f(true, [](const fs::path& data) {
        // The folder must already exist with this mode when the service starts. The explicit chmod
        // is needed because the mode from create_directories depends on the umask; 0755 lets group
        // and others read and enter.
        fs::create_directories(data / "security");
        ::chmod((data / "security").c_str(), 0755);
    });
    // Only the security pointer is null; the state itself exists and the service still answers
    // About, where the failed start shows as a warning.
    ASSERT_EQ(f.state->security, nullptr);
    auto about = f.call({Call::About{}});
    ASSERT_TRUE(std::holds_alternative<ipc::AboutInfo>(about.value));
    // The check is by position, so a service item inserted before this one would shift it away
    // from index 2.
    EXPECT_EQ(std::get<ipc::AboutInfo>(about.value).services[2],
              (ipc::ServiceItem{"Seguridad", "warn", "No se pudo iniciar"}));
    for (auto& op : every_op()) {
        const auto index = op.index();
        auto reply = security(f, std::move(op));
        // The whole reply is compared, so code and text must be the same whatever the operation or
        // its arguments.
        EXPECT_EQ(reply, ipc::security_unavailable_reply()) << "op " << index;
    }
}

TEST(SecurityCalls, ExclusionsMatchAnySpellingAndRefuseWholeDrives) {
    // One service is used for the whole table. The cases are steps in order, and each expected
    // list depends on the additions and removals before it, so they cannot be reordered freely.
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    // With `refusal` set, `paths` is not looked at; with it null, the reply must carry exactly
    // `paths`.
    struct Case {
        Op op;
        std::vector<std::string> paths;  // the list answered
        const char* refusal;             // or the bad_request text
    };
    const char* not_specific = "indica una carpeta o archivo concreto con su ruta completa (no una unidad entera)";
    std::vector<Case> cases = {
        {S::ExclusionList{}, {}, nullptr},
        {S::ExclusionAdd{"  C:\\Users\\Ana\\Juegos  "}, {"C:\\Users\\Ana\\Juegos"}, nullptr},
        {S::ExclusionAdd{"c:\\USERS\\ana\\juegos\\"}, {"C:\\Users\\Ana\\Juegos"}, nullptr},
        {S::ExclusionAdd{"D:\\Datos"}, {"C:\\Users\\Ana\\Juegos", "D:\\Datos"}, nullptr},
        {S::ExclusionAdd{"C:\\"}, {}, "no se puede excluir una unidad entera"},
        {S::ExclusionAdd{"Juegos"}, {}, not_specific},
        {S::ExclusionAdd{"C:"}, {}, not_specific},
        {S::ExclusionRemove{"C:\\Nada"}, {"C:\\Users\\Ana\\Juegos", "D:\\Datos"}, nullptr},
        {S::ExclusionRemove{"C:\\users\\ANA\\JUEGOS"}, {"D:\\Datos"}, nullptr},
        {S::ExclusionList{}, {"D:\\Datos"}, nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The operation is copied, not moved, so the table stays intact for the checks that
        // follow.
        auto reply = security(f, cases[i].op);
        if (cases[i].refusal) {
            ASSERT_NE(error_of(reply), nullptr) << "case " << i;
            EXPECT_EQ(error_of(reply)->code, "bad_request") << "case " << i;
            EXPECT_EQ(error_of(reply)->message, cases[i].refusal) << "case " << i;
        } else {
            EXPECT_EQ(exclusions_of(reply), cases[i].paths) << "case " << i;
        }
    }
    // Exclusion changes are not operations the history keeps.
    EXPECT_TRUE(f.state->history->snapshot().empty());
}

TEST(SecurityCalls, HistoryAnswersTheNewestEntryFirst) {
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    // The events are written straight into the security folder, with no scan involved, so the test
    // covers just how the call reads them back.
    auto& folder = f.state->security->folder();
    security::append_security_history(folder, "detected", "C:\\a.exe", "Veldrin.EICAR", "veldrin", "scan");
    security::append_security_history(folder, "quarantined", "C:\\a.exe", "Veldrin.EICAR", "veldrin", "user");
    auto reply = security(f, S::History{});
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    ASSERT_NE(sec, nullptr);
    const auto* history = std::get_if<ipc::SecurityReply::History>(&sec->value);
    ASSERT_NE(history, nullptr);
    ASSERT_EQ(history->entries.size(), 2u);
    // The entry appended last, "quarantined", must come at index 0.
    EXPECT_EQ(history->entries[0].action, "quarantined");
    EXPECT_EQ(history->entries[1].action, "detected");
    // Security events and operation records are two separate histories: adding to the first and
    // reading it leaves the second empty.
    EXPECT_TRUE(f.state->history->snapshot().empty());
}

TEST(SecurityCalls, UpdateWithoutAServerFailsAndIsRecorded) {
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    auto reply = security(f, S::Update{});
    ASSERT_NE(error_of(reply), nullptr);
    EXPECT_EQ(error_of(reply)->code, "server_not_configured");
    // A failed update must not leave a pack version behind in the engine.
    EXPECT_EQ(f.state->security->engine()->pack_version(), std::nullopt);
    auto recs = f.state->history->snapshot();
    // The update gets its record even though it fails at once.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].action, "Actualización de firmas de seguridad");
    EXPECT_EQ(recs[0].section, "security");
    EXPECT_EQ(recs[0].status, "failed");
    // The record keeps the same text the caller received, so both places give one reason.
    EXPECT_EQ(recs[0].error, error_of(reply)->message);
}

// ---- status, path checks and scans ------------------------------------------------

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The scan test expects a file with this text to be reported as Veldrin.Test_Sample, so it has to
// stay in step with the loaded rules.
const std::string kSample = "VELDRIN-TEST-SAMPLE-HARMLESS-V1";

// Binary mode keeps the bytes exactly as given. The stream is a temporary, closed at the end of
// the statement, so the file is complete when this returns.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Null both for an error reply and for a security reply of another kind. The result points into
// `reply`.
const ipc::SecurityStatus* status_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    return sec ? std::get_if<ipc::SecurityStatus>(&sec->value) : nullptr;
}

// Polls the status until `done` holds for it; the bound only stops a hang.
ipc::SecurityStatus wait_status(ServiceFixture& f, const std::function<bool(const ipc::SecurityStatus&)>& done) {
    // The steady clock keeps the bound right if the system time changes. When time runs out the
    // last status is returned as it is, and the caller's own check on the state is what fails.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        auto reply = security(f, S::Status{});
        const auto* status = status_of(reply);
        // Polling again would not help against a reply of the wrong kind, so the failure is noted
        // and a default status ends the wait at once.
        if (status == nullptr) {
            ADD_FAILURE() << "status did not answer a status";
            return {};
        }
        // Returned by copy, since `status` points into a reply that dies with this turn of the
        // loop.
        if (done(*status) || std::chrono::steady_clock::now() > bound) return *status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
// Builds the fixture's setup hook. The closure owns its copy of the path, so the caller's string
// may be gone when the hook runs.
std::function<void(ServiceSetup&)> with_clamscan(std::string program) {
    return [program = std::move(program)](ServiceSetup& setup) { setup.clamscan = program; };
}

// Finished, cancelled and any other non-running state count alike, so tests check which one it was
// afterwards. Waiting on this right after ScanStart relies on the state being running by the time
// that call answers.
bool scan_ended(const ipc::SecurityStatus& s) { return s.progress.state != ipc::ScanState::running; }

// Finds the nth record with that title, counting from 0, or null if there are fewer. The pointer
// goes into `records` and is invalid once that vector is reassigned.
const ipc::OpRecord* record_titled(const std::vector<ipc::OpRecord>& records, std::string_view action,
                                   std::size_t nth = 0) {
    // `nth` drops only on a title match, because && stops earlier otherwise. With nth = 1 the
    // first match compares 1 with 0 and leaves 0; the second match then compares equal and is
    // returned.
    for (const auto& r : records)
        if (r.action == action && nth-- == 0) return &r;
    return nullptr;
}

TEST(SecurityCalls, StatusListsTheEnginesWithoutClamavOrDefender) {
    // A path that does not exist keeps the result the same on machines where ClamAV is installed.
    ServiceFixture f(with_clamscan("/nonexistent/clamscan"));
    ASSERT_NE(f.state->security, nullptr);
    auto reply = security(f, S::Status{});
    const auto* status = status_of(reply);
    ASSERT_NE(status, nullptr);
    // Order and texts are both part of the comparison. The ClamAV hint contains the fixture's data
    // folder, so it has to be built at run time.
    const std::vector<ipc::EngineInfo> engines{
        {"veldrin", "Veldrin (reglas YARA y huellas)", true, "2 reglas · 0 huellas conocidas"},
        {"clamav", "ClamAV", false,
         "No instalado. Para usarlo, copia ClamAV en " + (f.data_dir() / "engines" / "clamav").string()},
        {"defender", "Microsoft Defender", false, "No disponible en este equipo"},
    };
    EXPECT_EQ(status->engines, engines);
    EXPECT_EQ(status->progress, ipc::ScanProgress{});
    EXPECT_EQ(status->pack_version, std::nullopt);
    // Must agree with the "2 reglas" in the engine text above. The rules are loaded even though no
    // pack version is reported.
    EXPECT_EQ(status->rules_loaded, 2u);
    EXPECT_TRUE(f.state->history->snapshot().empty());
}

TEST(SecurityCalls, CheckPathAnswersWhatTheTypedPathIs) {
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    // drive_c() is the host folder that the calls see as C:\, so this file is C:\Datos\a.txt to
    // the service.
    write_text(f.drive_c() / "Datos" / "a.txt", "hola");
    struct Case {
        std::string typed;
        ipc::PathInfo info;
    };
    // Blanks and quotes around the typed text are removed, but its letter case is kept:
    // C:\datos\A.TXT is found as a.txt and still answered as typed. The empty text and the
    // relative C:Datos share the code not_absolute and differ in their message.
    const std::vector<Case> cases = {
        {"", {"", false, false, false, false, "Escribe o elige la ruta de una carpeta o archivo.", "not_absolute"}},
        {"C:Datos",
         {"C:Datos", false, false, false, false,
          "La ruta debe ser completa (por ejemplo C:\\Carpeta o D:\\Archivo.zip), no relativa.", "not_absolute"}},
        {"C:\\Nada",
         {"C:\\Nada", false, false, false, false,
          "Esa ruta no existe. Si es una unidad externa o de red, comprueba que está conectada.", "not_found"}},
        {"  \"C:\\Datos\"  ", {"C:\\Datos", true, true, false, true, std::nullopt, std::nullopt}},
        {"C:\\datos\\A.TXT", {"C:\\datos\\A.TXT", true, false, true, true, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto reply = security(f, S::CheckPath{c.typed});
        // A path that cannot be used is still an ordinary security reply with its reason inside,
        // not an error reply.
        EXPECT_EQ(reply, Reply{ipc::SecurityReply{c.info}}) << c.typed;
    }
    EXPECT_TRUE(f.state->history->snapshot().empty());
}

TEST(SecurityCalls, ACustomScanEndsFinishedAndClosesItsRecord) {
    ServiceFixture f(with_clamscan("/nonexistent/clamscan"));
    ASSERT_NE(f.state->security, nullptr);
    const fs::path root = f.drive_c() / "Datos";
    write_text(root / "eicar.com", kEicar);
    write_text(root / "sub" / "muestra.bin", kSample);
    write_text(root / "sub" / "limpio.txt", "nada que ver");

    // Done means the scan was accepted, not that it is over; the work goes on in another thread,
    // hence the wait.
    ASSERT_EQ(security(f, S::ScanStart{ipc::ScanKind::custom, "C:\\Datos"}), Reply{Reply::Done{}});
    const auto end = wait_status(f, scan_ended);
    EXPECT_EQ(end.progress.state, ipc::ScanState::finished);
    EXPECT_EQ(end.progress.kind, ipc::ScanKind::custom);
    // Counts the clean file and the two in the subfolder, not just the files with a detection.
    EXPECT_EQ(end.progress.files_scanned, 3u);
    EXPECT_EQ(end.progress.stage, "");
    EXPECT_EQ(end.progress.message, std::nullopt);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& d : end.progress.detections) found.emplace_back(d.path, d.threat);
    // Sorted so the check does not depend on the order in which the folder is walked.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                         {"C:\\Datos\\eicar.com", "Veldrin.EICAR_Test_File"},
                         {"C:\\Datos\\sub\\muestra.bin", "Veldrin.Test_Sample"}}));

    // The record is closed by the scan thread, which may still be finishing.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<ipc::OpRecord> records;
    // The progress can say finished before the record is closed. The loop ends when there is no
    // record, when it is no longer running, or at the bound; the comma expression yields the
    // thread and then gives true to go round again.
    do {
        records = f.state->history->snapshot();
    } while (!records.empty() && records[0].status == "running" && std::chrono::steady_clock::now() < bound &&
             (std::this_thread::yield(), true));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].action, "Análisis de una ruta");
    // The target is the last part of C:\Datos, not the full path.
    EXPECT_EQ(records[0].target, "Datos");
    EXPECT_EQ(records[0].status, "completed");
    EXPECT_EQ(records[0].summary, "3 archivos analizados, 2 amenaza(s) detectada(s)");

    auto history = security(f, S::History{});
    const auto* sec = std::get_if<ipc::SecurityReply>(&history.value);
    ASSERT_NE(sec, nullptr);
    const auto& entries = std::get<ipc::SecurityReply::History>(sec->value).entries;
    // One event per detection, and none for the clean file. Both share the same action, source and
    // engine, so their order does not matter here.
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.action, "detected");
        EXPECT_EQ(e.source, "scan");
        EXPECT_EQ(e.engine, "veldrin");
    }
}

TEST(SecurityCalls, RefusedScansAnswerTheirReasonAndEndFailed) {
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    struct Case {
        S::ScanStart call;
        std::string code;
        std::string message;
    };
    // The quick scan is given a path this test never creates, yet must answer nothing_to_scan and
    // not not_found: the path counts only for a custom scan.
    const std::vector<Case> cases = {
        {{ipc::ScanKind::custom, std::nullopt}, "not_absolute", "Escribe o elige la ruta de una carpeta o archivo."},
        {{ipc::ScanKind::custom, "C:\\No\\Existe"},
         "not_found",
         "Esa ruta no existe. Si es una unidad externa o de red, comprueba que está conectada."},
        // The fixture's drive has neither profiles nor a Windows folder.
        {{ipc::ScanKind::quick, "C:\\ignorada"}, "nothing_to_scan", "no hay carpetas que analizar en este equipo"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto reply = security(f, cases[i].call);
        ASSERT_NE(error_of(reply), nullptr) << "case " << i;
        EXPECT_EQ(error_of(reply)->code, cases[i].code) << "case " << i;
        EXPECT_EQ(error_of(reply)->message, cases[i].message) << "case " << i;
    }
    auto records = f.state->history->snapshot();
    // A scan refused before it starts still leaves its own record, closed as failed.
    ASSERT_EQ(records.size(), cases.size());
    for (const auto& r : records) EXPECT_EQ(r.status, "failed") << r.action;
    // A refusal leaves the status as it was.
    EXPECT_EQ(status_of(security(f, S::Status{}))->progress, ipc::ScanProgress{});
}

// A scanner that runs until it is stopped, leaving its process id where the
// test can see that it has started.
fs::path write_endless_scanner(const fs::path& dir) {
    // Asked for --version, the script answers and exits, so it passes for a working scanner; any
    // other call runs on. The process id is written to a temporary name and then renamed, so the
    // test never reads a half-written file. The exec keeps that same id for the sleep, which makes
    // it the process to look for after the cancel.
    const fs::path program = dir / "clamscan-endless";
    write_text(program, "#!/bin/sh\n"
                        "[ \"$1\" = --version ] && { echo 'ClamAV 0.0.0/prueba'; exit 0; }\n"
                        "echo $$ > \"" + (dir / "scanner.pid").string() + ".tmp\"\n"
                        "mv \"" + (dir / "scanner.pid").string() + ".tmp\" \"" + (dir / "scanner.pid").string() + "\"\n"
                        "exec sleep 3600\n");
    // A file made through ofstream has no execute permission, and the service must be able to run
    // this one.
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

TEST(SecurityCalls, ASecondScanIsBusyAndCancelStopsTheRunningEngine) {
    // Declared before the fixture, so it is destroyed after it and the script's folder outlives
    // the service that uses it.
    vd::test::TempDir tools("vd-scan-tools");
    const fs::path scanner = write_endless_scanner(tools.path());
    ServiceFixture f(with_clamscan(scanner.string()));
    ASSERT_NE(f.state->security, nullptr);
    write_text(f.drive_c() / "Datos" / "a.txt", "hola");

    ASSERT_EQ(security(f, S::ScanStart{ipc::ScanKind::custom, "C:\\Datos"}), Reply{Reply::Done{}});
    // Also stops if the scan ends early, so a scanner that fails to run shows up in the next check
    // instead of using up the whole wait.
    const auto in_engine = wait_status(f, [](const ipc::SecurityStatus& s) {
        return s.progress.stage == "ClamAV analizando…" || scan_ended(s);
    });
    ASSERT_EQ(in_engine.progress.state, ipc::ScanState::running);
    EXPECT_EQ(in_engine.progress.files_scanned, 1u);

    auto busy = security(f, S::ScanStart{ipc::ScanKind::custom, "C:\\Datos"});
    ASSERT_NE(error_of(busy), nullptr);
    EXPECT_EQ(error_of(busy)->code, "busy");
    EXPECT_EQ(error_of(busy)->message, "ya hay un análisis en marcha");
    // The refused start must not disturb the scan already in progress.
    EXPECT_EQ(status_of(security(f, S::Status{}))->progress.state, ipc::ScanState::running);

    // Cancel once the scanner is really running.
    const fs::path pid_path = tools.path() / "scanner.pid";
    // The stage text alone does not prove the script has got as far as writing its id, so the file
    // is waited for as well.
    const auto started_bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(pid_path) && std::chrono::steady_clock::now() < started_bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(pid_path));
    ASSERT_EQ(security(f, S::ScanCancel{}), Reply{Reply::Done{}});
    const auto end = wait_status(f, scan_ended);
    EXPECT_EQ(end.progress.state, ipc::ScanState::cancelled);

    // The scanner was ended, not left running.
    std::ifstream pid_file(pid_path);
    pid_t pid = 0;
    ASSERT_TRUE(pid_file >> pid);
    // Signal 0 delivers nothing and just tests whether the process exists. An ended child that
    // nobody has waited for still counts as existing, so this also needs the service to have
    // reaped it.
    EXPECT_NE(::kill(pid, 0), 0);

    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const ipc::OpRecord* first = nullptr;
    std::vector<ipc::OpRecord> records;
    do {
        // Reassigning `records` invalidates the old `first`, so it is looked up again on every
        // turn and stays valid after the loop.
        records = f.state->history->snapshot();
        first = record_titled(records, "Análisis de una ruta", 0);
    } while (first && first->status == "running" && std::chrono::steady_clock::now() < bound &&
             (std::this_thread::yield(), true));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->status, "cancelled");
    // A cancelled scan keeps the counts it had reached, here the one file done before the ClamAV
    // stage.
    EXPECT_EQ(first->summary, "1 archivos analizados, 0 amenaza(s) detectada(s)");
    // The start refused as busy has the same title and is the second match; it is recorded as
    // failed, like other refused scans.
    const auto* second = record_titled(records, "Análisis de una ruta", 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->status, "failed");

    // A cancel with nothing running is no error.
    ASSERT_EQ(security(f, S::ScanCancel{}), Reply{Reply::Done{}});
}

TEST(SecurityCalls, QuarantineOperationsAnswerAndAreRecorded) {
    ServiceFixture f;
    ASSERT_NE(f.state->security, nullptr);
    EXPECT_EQ(security(f, S::QuarantineList{}),
              Reply{ipc::SecurityReply{ipc::SecurityReply::QuarantineList{}}});
    // An unknown detection does not turn the call into an error: the reply lists the id with its
    // reason, beside an empty first list.
    const ipc::QuarantineResult not_listed{{}, {{"d1", "esa detección ya no está en la lista; vuelve a analizar"}}};
    EXPECT_EQ(security(f, S::Quarantine{{"d1"}}), Reply{ipc::SecurityReply{not_listed}});
    struct Refusal {
        Op op;
        std::string message;
    };
    // "ABC" is refused for its form, while 32 times 'a' is an acceptable identifier that matches
    // nothing stored, so the two reach different checks.
    for (auto& r : std::vector<Refusal>{{S::Restore{"ABC"}, "identificador no válido"},
                                        {S::Restore{std::string(32, 'a')}, "no existe en la cuarentena"},
                                        {S::DeleteQuarantined{std::string(32, 'a')}, "no existe en la cuarentena"}}) {
        auto reply = security(f, std::move(r.op));
        ASSERT_NE(error_of(reply), nullptr) << r.message;
        EXPECT_EQ(error_of(reply)->code, "bad_request");
        EXPECT_EQ(error_of(reply)->message, r.message);
    }
    auto recs = f.state->history->snapshot();
    // One quarantine, two restores and one deletion make four; listing the quarantine adds no
    // record.
    ASSERT_EQ(recs.size(), 4u);
    std::vector<std::string> actions;
    for (const auto& r : recs) actions.push_back(r.action);
    // Titles are searched for in any order. The two restores share one, so three titles cover the
    // four records.
    for (const char* title : {"Cuarentena de 1 elemento(s)", "Restauración desde la cuarentena",
                              "Eliminación definitiva de la cuarentena"})
        EXPECT_NE(std::find(actions.begin(), actions.end(), title), actions.end()) << title;
}

}  // namespace
}  // namespace vd::service
