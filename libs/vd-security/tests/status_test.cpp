/*
 * Checks what op_status reports about engines, packs and the last scan, and how op_check_path
 * judges a typed path, on the fixture's temporary installation. The fixture builds the security
 * state from config at its first use and keeps it, so a test sets config.clamscan before calling
 * status(). The engine list is cached in that state while the pack counts, extras and progress are
 * read anew, so after a change the two can disagree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scan_fixture.hpp"
#include "vd/security/status.hpp"

namespace vd::security {
namespace {

namespace fs = std::filesystem;
using ipc::EngineInfo;

// Asks the scanner itself, so the expected text follows whatever version is installed. A run that
// gives no result fails the test and yields an empty string; the exit code is not looked at.
std::string first_line_of_version(const std::string& scanner) {
    const std::vector<std::string> argv{scanner, "--version"};
    auto run = platform::run_program(argv);
    EXPECT_TRUE(run);
    if (!run) return {};
    // Output without a newline is taken whole, since find then gives npos.
    std::string line = run->out.substr(0, run->out.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

class StatusTest : public test::ScanTest {
protected:
    ipc::SecurityStatus status(const StatusExtras& extras = {}) { return op_status(*state(), *site(), extras); }
    EngineInfo engine(const std::string& id) {
        // The range binds to a member of the returned temporary, which keeps the whole status
        // alive until the loop ends.
        for (auto& e : status().engines)
            if (e.id == id) return e;
        ADD_FAILURE() << "no engine " << id;
        return {};
    }
};

TEST_F(StatusTest, AFreshServiceReportsItsOwnEngineAndNoOthers) {
    config.clamscan = (tmp.path() / "no-existe").string();
    // A scanner in the engines folder does not count when the setting names another.
    fs::create_directories(engines() / "clamav");
    // put_script makes no folders itself, so the engines path has to exist before this line.
    put_script("data/engines/clamav/clamscan", "echo 'ClamAV 9'\n");
    const auto s = status();
    const std::string clamav_dir = (engines() / "clamav").string();
    EXPECT_EQ(s.engines, (std::vector<EngineInfo>{
                             {"veldrin", "Veldrin (reglas YARA y huellas)", true, "2 reglas · 0 huellas conocidas"},
                             {"clamav", "ClamAV", false, "No instalado. Para usarlo, copia ClamAV en " + clamav_dir},
                             {"defender", "Microsoft Defender", false, "No disponible en este equipo"},
                         }));
    EXPECT_FALSE(s.realtime_enabled);
    EXPECT_EQ(s.pack_version, std::nullopt);
    EXPECT_EQ(s.rules_loaded, 2u);
    EXPECT_EQ(s.hashes_loaded, 0u);
    EXPECT_EQ(s.quarantined, 0u);
    EXPECT_EQ(s.progress, ipc::ScanProgress{});
    EXPECT_TRUE(s.realtime_events.empty());
}

TEST_F(StatusTest, DebiansClamscanIsShownWithItsVersionLine) {
    ASSERT_TRUE(fs::exists(test::debian_clamscan)) << "clamav missing: run scripts/install-deps";
    config.clamscan = test::debian_clamscan;
    EXPECT_EQ(engine("clamav"), (EngineInfo{"clamav", "ClamAV", true,
                                            first_line_of_version(test::debian_clamscan) +
                                                " · sin base de firmas (clamav-db)"}));
}

TEST_F(StatusTest, WithADatabaseFolderTheVersionLineStandsAlone) {
    // Outer blanks, a second line and exit code 3 must leave no trace: the detail is the trimmed
    // first line alone.
    config.clamscan = put_script("clamscan", "echo '  ClamAV 1.2.3/27000/hoy  '\necho segunda\nexit 3\n");
    // A folder holding one empty file is enough to take the suffix away; no signatures are needed.
    put_clamav_db("vacia.hdb", "");
    EXPECT_EQ(engine("clamav").detail, "ClamAV 1.2.3/27000/hoy");
}

TEST_F(StatusTest, AScannerThatSaysNothingIsJustInstalled) {
    // With no version line to show, the word instalado takes its place, and the absent database
    // folder still adds its suffix.
    config.clamscan = put_script("clamscan", "exit 0\n");
    EXPECT_EQ(engine("clamav").detail, "instalado · sin base de firmas (clamav-db)");
}

TEST_F(StatusTest, TheEngineListIsBuiltOnceAMinute) {
    const fs::path count = tmp.path() / "veces";
    // Each run of the script appends one line to this file, so its content counts the runs: two
    // status() calls must leave a single x.
    config.clamscan = put_script("clamscan", "echo x >> '" + count.string() + "'\necho 'ClamAV 1'\n");
    const auto first = status();
    const auto second = status();
    EXPECT_EQ(first.engines, second.engines);
    std::ifstream in(count);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "x\n");
}

TEST_F(StatusTest, PackAndExtrasAreReadAfreshAtEveryCall) {
    (void)status();  // fills the engine-list cache
    // The rule never matches and the hash belongs to no test file, as only the counts matter: 2 +
    // 1 gives 3 rules, 0 + 1 gives 1 hash.
    auto token = test::make_token(test::pack_payload(4, "rule Uno { condition: false }",
                                                     "[[\"" + std::string(64, 'a') + "\",\"Malo\"]]"));
    ASSERT_TRUE(install_security_pack(*state(), token));
    StatusExtras extras;
    extras.realtime_enabled = true;
    extras.quarantined = 3;
    extras.realtime_events.push_back({"id", "C:\\x", "T", "veldrin", std::nullopt, 1, 2, ipc::DetectionState::detected});
    const auto s = status(extras);
    EXPECT_EQ(s.pack_version, 4u);
    EXPECT_EQ(s.rules_loaded, 3u);
    EXPECT_EQ(s.hashes_loaded, 1u);
    EXPECT_TRUE(s.realtime_enabled);
    EXPECT_EQ(s.quarantined, 3u);
    EXPECT_EQ(s.realtime_events, extras.realtime_events);
    // The list itself is the cached one until it is a minute old.
    EXPECT_EQ(s.engines.at(0).detail, "2 reglas · 0 huellas conocidas");
    // Dropping the cache stands in for the minute passing; the next call rebuilds the list and its
    // text catches up with the pack.
    state()->engine_list_cache.reset();
    EXPECT_EQ(status().engines.at(0).detail, "3 reglas · 1 huellas conocidas · paquete v4");
}

TEST_F(StatusTest, DefenderIsAvailableOnlyWhenSomethingAnswersIt) {
    // No file is put on the drive: an entry in the runner that site() shares is what makes the
    // engine available, even with a default answer.
    runner->add_builtin("C:\\Program Files\\Windows Defender\\MpCmdRun.exe",
                        [](std::span<const std::string>) { return platform::RunOutput{}; });
    EXPECT_EQ(engine("defender"), (EngineInfo{"defender", "Microsoft Defender", true,
                                              "Se usa para analizar; Veldrin decide qué hacer con lo que encuentra"}));
}

TEST_F(StatusTest, TheProgressOfTheLastScanIsCopied) {
    put("Datos/eicar.com", test::eicar());
    const auto done = scan(ipc::ScanKind::custom, "C:\\Datos");
    EXPECT_EQ(status().progress, done);
    EXPECT_EQ(status().progress.detections.size(), 1u);
}

TEST_F(StatusTest, CheckPathTellsWhyAPathCannotBeScanned) {
    put("Datos/Informe.txt", "x");
    fs::create_directories(drive / "Vacia");
    // The link leads to a good folder, yet both the link and a file reached through it must come
    // out as "other".
    fs::create_directory_symlink(drive / "Datos", drive / "Enlace");
    ASSERT_EQ(::mkfifo((drive / "tuberia").c_str(), 0600), 0);
    const std::string relative = "La ruta debe ser completa (por ejemplo C:\\Carpeta o D:\\Archivo.zip), no relativa.";
    const std::string missing = "Esa ruta no existe. Si es una unidad externa o de red, comprueba que está conectada.";
    const std::string not_normal = "Esa ruta no es una carpeta ni un archivo normal.";
    struct Case {
        std::string text;
        ipc::PathInfo info;
    };
    using P = ipc::PathInfo;
    // Outer blanks and quotes go, the rest comes back as typed: c:/datos/ keeps its spelling and
    // still finds Datos. A folder sets the flags true, true, false, true and a file true, false,
    // true, true; a link or pipe sets the first alone. An unmapped drive, a network share and a
    // path below a file all read as missing.
    const std::vector<Case> cases{
        {"", P{"", false, false, false, false, "Escribe o elige la ruta de una carpeta o archivo.", "not_absolute"}},
        {" \"\" ", P{"", false, false, false, false, "Escribe o elige la ruta de una carpeta o archivo.", "not_absolute"}},
        {"C:Datos", P{"C:Datos", false, false, false, false, relative, "not_absolute"}},
        {"\\Datos", P{"\\Datos", false, false, false, false, relative, "not_absolute"}},
        {"Datos", P{"Datos", false, false, false, false, relative, "not_absolute"}},
        {"C:\\Nada", P{"C:\\Nada", false, false, false, false, missing, "not_found"}},
        {"Z:\\Datos", P{"Z:\\Datos", false, false, false, false, missing, "not_found"}},
        {"\\\\servidor\\recurso\\x", P{"\\\\servidor\\recurso\\x", false, false, false, false, missing, "not_found"}},
        {"C:\\Datos\\Informe.txt\\x", P{"C:\\Datos\\Informe.txt\\x", false, false, false, false, missing, "not_found"}},
        {"C:\\", P{"C:\\", true, true, false, true, std::nullopt, std::nullopt}},
        {" \"c:/datos/\" ", P{"c:/datos/", true, true, false, true, std::nullopt, std::nullopt}},
        {"C:\\Vacia", P{"C:\\Vacia", true, true, false, true, std::nullopt, std::nullopt}},
        {"\"C:\\DATOS\\informe.TXT\"", P{"C:\\DATOS\\informe.TXT", true, false, true, true, std::nullopt, std::nullopt}},
        {"\\\\?\\C:\\Datos", P{"\\\\?\\C:\\Datos", true, true, false, true, std::nullopt, std::nullopt}},
        {"C:\\Enlace", P{"C:\\Enlace", true, false, false, false, not_normal, "other"}},
        {"C:\\Enlace\\Informe.txt", P{"C:\\Enlace\\Informe.txt", true, false, false, false, not_normal, "other"}},
        {"C:\\tuberia", P{"C:\\tuberia", true, false, false, false, not_normal, "other"}},
    };
    for (const Case& c : cases) EXPECT_EQ(op_check_path(*site(), c.text), c.info) << c.text;
}

}  // namespace
}  // namespace vd::security
