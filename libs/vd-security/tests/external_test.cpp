/*
 * Checks the bridge to two outside scanners, ClamAV and Microsoft Defender: finding them, running
 * them and turning their output into pairs of path and threat name. The parsers get literal
 * output, Defender is played by a built-in registered with the runner, and ClamAV runs as the
 * installed clamscan or as a small shell script in its place. A ClamAV run takes roots that pair a
 * Windows path with a host path, hands over the host paths and maps the hits back through the same
 * roots.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vd/platform/runner.hpp"
#include "vd/security/external.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::security {

// GoogleTest finds this by argument-dependent lookup, which searches the namespace of EngineHit
// but not an unnamed one inside it. Moved below into the unnamed namespace, it would no longer be
// picked up and failures would print raw bytes.
void PrintTo(const EngineHit& hit, std::ostream* os) { *os << "{" << hit.path << " | " << hit.threat << "}"; }

namespace {

namespace fs = std::filesystem;

// Several tests below need this program installed; they run it for real or expect detection to
// accept it.
const std::string debian_clamscan = "/usr/bin/clamscan";
// Serves both as the path find_defender must come up with and as the key under which the built-in
// is registered, so the two must match exactly.
const std::string defender_path = "C:\\Program Files\\Windows Defender\\MpCmdRun.exe";

using Hits = std::vector<EngineHit>;

TEST(ClamscanOutput, LinesEndingInFoundGiveAPathAndAThreat) {
    struct Case {
        std::string line;
        std::optional<EngineHit> hit;
    };
    // The path ends at the last ": ", which keeps "/mnt/c/a: b.txt" whole, and the name is trimmed
    // before it gets its "ClamAV." prefix. FOUND must be in capitals, stand apart from the name
    // and end the line, trailing white space aside. Without a ": " there is no hit, even if the
    // line ends in FOUND.
    const std::vector<Case> cases{
        {"/mnt/c/x.exe: Win.Test.EICAR_HDB-1 FOUND", EngineHit{"/mnt/c/x.exe", "ClamAV.Win.Test.EICAR_HDB-1"}},
        {"/mnt/c/x.exe: Eicar FOUND  \t", EngineHit{"/mnt/c/x.exe", "ClamAV.Eicar"}},
        {"/mnt/c/a: b.txt: Nombre FOUND", EngineHit{"/mnt/c/a: b.txt", "ClamAV.Nombre"}},
        {"/mnt/c/x.exe:  Con espacios  FOUND", EngineHit{"/mnt/c/x.exe", "ClamAV.Con espacios"}},
        {"/mnt/c/x.exe: EicarFOUND", std::nullopt},
        {"/mnt/c/x.exe: Eicar found", std::nullopt},
        {"/mnt/c/x.exe: OK", std::nullopt},
        {"/mnt/c/x.exe Eicar FOUND", std::nullopt},
        {" FOUND", std::nullopt},
        {"", std::nullopt},
        {"LibClamAV Error: cli_loaddbdir: No supported database files found", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_clamscan_line(c.line), c.hit) << c.line;
}

TEST(ClamscanOutput, EveryLineOfTheOutputIsRead) {
    // Mixes the awkward cases: a CRLF line end, bytes that are not UTF-8, and a last line without
    // a line feed, which must still count. Noise between hits is skipped and the order of the hits
    // is kept.
    const std::string output =
        "basura sin sentido\r\n/a/b: Uno FOUND\r\n\xff\xfe ruido\n/a/c: Dos FOUND\n/a/d: OK\n/a/e: Tres FOUND";
    EXPECT_EQ(parse_clamscan_output(output),
              (Hits{{"/a/b", "ClamAV.Uno"}, {"/a/c", "ClamAV.Dos"}, {"/a/e", "ClamAV.Tres"}}));
    EXPECT_TRUE(parse_clamscan_output("").empty());
}

TEST(ClamscanOutput, HostPathsTurnBackIntoTheRootsWindowsSpelling) {
    auto drives = platform::DriveMap::from_list({{'C', "/mnt/win", platform::DriveType::fixed},
                                                 {'E', "/media/usb", platform::DriveType::removable}});
    ASSERT_TRUE(drives);
    // The second field is the host folder as it is on disk, the first the spelling the caller
    // asked for; they may differ in case, as in Ana and ana.
    const std::vector<ExternalRoot> roots{{"C:\\Users\\Ana\\Downloads", "/mnt/win/Users/ana/downloads"},
                                          {"C:\\", "/mnt/win"},
                                          {"C:\\Users\\Ana\\Downloads\\solo.exe", "/mnt/win/Users/ana/downloads/solo.exe"}};
    const std::pair<std::string, std::string> cases[] = {
        {"/mnt/win/Users/ana/downloads/x/y.exe", "C:\\Users\\Ana\\Downloads\\x\\y.exe"},
        {"/mnt/win/Users/ana/downloads/solo.exe", "C:\\Users\\Ana\\Downloads\\solo.exe"},
        {"/mnt/win/Windows/a.dll", "C:\\Windows\\a.dll"},
        {"/mnt/win/Users/ana/downloads2/z.exe", "C:\\Users\\ana\\downloads2\\z.exe"},
        {"/media/usb/q.exe", "E:\\q.exe"},
        {"/otro/sitio.exe", "/otro/sitio.exe"},
    };
    for (const auto& [host, windows] : cases) EXPECT_EQ(clamav_path_to_windows(host, roots, *drives), windows) << host;
}

TEST(DefenderOutput, ThreatThenFileLinesGivePairs) {
    struct Case {
        const char* what;
        std::string output;
        Hits hits;
    };
    // A threat stays pending over any number of file lines, so Uno names both the zip and the
    // member inside it. An empty "Threat:" does not clear it: C:\c still gets Dos. The markers
    // "file:_" and "_file:_" are cut from the front of a path. The root passed in is used when a
    // threat is named but no file follows.
    const std::vector<Case> cases{
        {"threat then file",
         "Scanning C:\\x...\nThreat                  : Virus:DOS/EICAR_Test_File\n    file                 : "
         "C:\\x\\eicar.com\n",
         {{"C:\\x\\eicar.com", "Defender.Virus:DOS/EICAR_Test_File"}}},
        {"key in any case, spaces around the colon",
         "  THREAT :  Troyano  \r\n FiLe :  _file:_C:\\y.exe  \r\n",
         {{"C:\\y.exe", "Defender.Troyano"}}},
        {"container files",
         "Threat: Uno\ncontainerfile: file:_C:\\z.zip\nfile: C:\\z.zip->a.exe\n",
         {{"C:\\z.zip", "Defender.Uno"}, {"C:\\z.zip->a.exe", "Defender.Uno"}}},
        {"a later threat replaces the pending one",
         "Threat: Uno\nfile: C:\\a\nThreat: Dos\nfile: C:\\b\nThreat:\nfile: C:\\c\n",
         {{"C:\\a", "Defender.Uno"}, {"C:\\b", "Defender.Dos"}, {"C:\\c", "Defender.Dos"}}},
        {"a file before any threat is ignored", "file: C:\\a\nnada\n", {}},
        {"a threat without a file names the root", "Threat: Solo\n", {{"C:\\raiz", "Defender.Solo"}}},
        {"nothing found", "Scan finished.\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_defender_output(c.output, "C:\\raiz"), c.hits) << c.what;
}

// Defender answered in-process: no program exists here, so its runs go through a built-in.
TEST(RunDefender, ExitCodesDecideBetweenHitsAndAnError) {
    struct Case {
        int exit_code;
        std::string output;
        EngineResult result;
    };
    // Codes 0 and 2 are both results. With 0 the output alone decides; with 2 something was found,
    // so if the output names nothing the root itself is reported with a fixed text. Any other code
    // is an error that drops the hits already printed, as in the case with code 1.
    const std::vector<Case> cases{
        {0, "", Hits{}},
        {0, "Threat: A\nfile: C:\\r\\a.exe\n", Hits{{"C:\\r\\a.exe", "Defender.A"}}},
        {2, "", Hits{{"C:\\r", "Defender.amenaza detectada"}}},
        {2, "Threat: B\nfile: C:\\r\\b.exe\n", Hits{{"C:\\r\\b.exe", "Defender.B"}}},
        {1, "Threat: C\nfile: C:\\r\\c.exe\n", vd::fail(std::string("Microsoft Defender terminó con error 1"))},
        {-5, "", vd::fail(std::string("Microsoft Defender terminó con error -5"))},
    };
    for (const Case& c : cases) {
        platform::Runner runner;
        std::vector<std::string> seen;
        // Records the arguments and plays back the case's code and output. They are copied into
        // seen because a span only views the caller's strings, and the check comes after the run
        // has returned.
        runner.add_builtin(defender_path, [&](std::span<const std::string> args) {
            seen.assign(args.begin(), args.end());
            platform::RunOutput out;
            out.exit_code = c.exit_code;
            out.out = c.output;
            return out;
        });
        const std::atomic<bool> cancel{false};
        const auto result = run_defender(runner, defender_path, "C:\\r", cancel);
        // A mismatch is reported here; the two lines after it compare contents only when both
        // sides hold the same kind, so neither reads a value or an error that is not there.
        EXPECT_EQ(result.has_value(), c.result.has_value()) << c.exit_code;
        if (result && c.result) EXPECT_EQ(*result, *c.result) << c.exit_code;
        if (!result && !c.result) EXPECT_EQ(result.error(), c.result.error());
        // The order counts: the root must directly follow -File.
        EXPECT_EQ(seen, (std::vector<std::string>{"-Scan", "-ScanType", "3", "-DisableRemediation", "-File", "C:\\r"}));
    }
}

TEST(FindDefender, PresentOnlyWhereSomethingCanRunIt) {
    platform::Runner runner;
    // With no built-in registered and no such program on the machine, even the default path is not
    // reported.
    EXPECT_EQ(find_defender(runner, std::nullopt), std::nullopt);
    runner.add_builtin(defender_path, [](std::span<const std::string>) { return platform::RunOutput{}; });
    EXPECT_EQ(find_defender(runner, std::nullopt), defender_path);
    // The optional argument stands for the program folder, to which the rest of the path is added.
    // D:\Programas therefore leads to a path with no built-in behind it, and there is no return to
    // the default, unlike the case of bytes that are not text.
    EXPECT_EQ(find_defender(runner, std::string("C:\\Program Files")), defender_path);
    EXPECT_EQ(find_defender(runner, std::string("D:\\Programas")), std::nullopt);
    EXPECT_EQ(find_defender(runner, std::string("\xff")), defender_path);  // not text: the default
}

// Lays out a private engines folder whose owner and modes the tests control. Detection looks at
// the modes of the parent folder too, so data is made here with a known mode and belongs to the
// layout.
class ClamavTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        data = tmp.mkdir("data");
        ::chmod(tmp.path().c_str(), 0755);
        ::chmod(data.c_str(), 0755);
        // Only the path is set; the folder does not exist until lay_out_engines or a test creates
        // it.
        engines = data / "engines";
    }
    // engines/clamav/clamscan, a script saying its version, and clamav-db.
    void lay_out_engines() {
        fs::create_directories(engines / "clamav");
        fs::create_directories(engines / "clamav-db");
        std::ofstream(scanner()) << "#!/bin/sh\necho 'ClamAV 0.0'\n";
        std::ofstream(engines / "clamav-db" / "a.hdb") << "";
        // Modes are set outright, because those given at creation depend on the umask of whoever
        // runs the tests, and a group-writable folder would make detection refuse the layout.
        for (const fs::path& p : {engines, engines / "clamav", engines / "clamav-db"}) ::chmod(p.c_str(), 0755);
        ::chmod(scanner().c_str(), 0755);
        ::chmod((engines / "clamav-db" / "a.hdb").c_str(), 0644);
    }
    fs::path scanner() const { return engines / "clamav" / "clamscan"; }
    std::optional<ClamavLocation> detect(std::optional<std::string> setting = std::nullopt) {
        // The id passed is that of the test process, which owns everything the fixture creates.
        return detect_clamav(engines.string(), setting, ::geteuid());
    }
    vd::test::TempDir tmp;
    fs::path data;
    fs::path engines;
};

TEST_F(ClamavTest, FoundInTheEnginesFolderWithItsDatabase) {
    lay_out_engines();
    EXPECT_EQ(detect(), (ClamavLocation{scanner().string(), (engines / "clamav-db").string()}));
    // The database is optional: without its folder the scanner is still found, with nullopt in the
    // second field.
    fs::remove_all(engines / "clamav-db");
    EXPECT_EQ(detect(), (ClamavLocation{scanner().string(), std::nullopt}));
    EXPECT_EQ(clamav_folder(engines.string()), (engines / "clamav").string());
}

TEST_F(ClamavTest, TheSettingIsUsedAsItStandsAndNeverFallsBack) {
    lay_out_engines();
    // A valid scanner lies in the engines folder, so nullopt here proves that a bad setting is not
    // replaced by it. An empty string counts as a setting too; just nullopt means that none was
    // given.
    EXPECT_EQ(detect((tmp.path() / "no-existe").string()), std::nullopt);
    EXPECT_EQ(detect(tmp.path().string()), std::nullopt);  // a folder is no scanner
    EXPECT_EQ(detect(std::string()), std::nullopt);
    // The setting replaces the scanner alone; the database still comes from the engines folder.
    EXPECT_EQ(detect(debian_clamscan), (ClamavLocation{debian_clamscan, (engines / "clamav-db").string()}));
}

TEST_F(ClamavTest, WhatOthersCouldChangeIsNeverRun) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture and get the folder
        // as their argument.
        void (*spoil)(const fs::path& engines);
        bool scanner_found;
        bool database_found;
    };
    // Scanner and database are judged apart: spoiling one leaves the other usable, while a loose
    // mode on the engines folder or its parent rules out both. In 0775 and 0666 it is the write
    // bit for group or others that counts.
    const Case cases[] = {
        {"all in order", [](const fs::path&) {}, true, true},
        {"scanner writable by the group",
         [](const fs::path& e) { ::chmod((e / "clamav" / "clamscan").c_str(), 0775); }, false, true},
        {"clamav folder writable by everyone", [](const fs::path& e) { ::chmod((e / "clamav").c_str(), 0777); },
         false, true},
        {"engines folder writable by the group",
         [](const fs::path& e) { ::chmod(e.c_str(), 0775); }, false, false},
        {"data directory writable by everyone",
         [](const fs::path& e) { ::chmod(e.parent_path().c_str(), 0777); }, false, false},
        {"scanner is a link",
         [](const fs::path& e) {
             // The real file keeps its content and mode, so the link is the one thing left to
             // refuse.
             fs::rename(e / "clamav" / "clamscan", e / "clamav" / "real");
             fs::create_symlink(e / "clamav" / "real", e / "clamav" / "clamscan");
         },
         false, true},
        {"clamav folder is a link",
         [](const fs::path& e) {
             // The renamed folder stays inside engines, so the clean-up before the next case
             // removes it as well.
             fs::rename(e / "clamav", e / "otro");
             fs::create_symlink(e / "otro", e / "clamav");
         },
         false, true},
        {"a database file writable by everyone",
         [](const fs::path& e) { ::chmod((e / "clamav-db" / "a.hdb").c_str(), 0666); }, true, false},
        {"a database file that is a link",
         [](const fs::path& e) { fs::create_symlink("/etc/passwd", e / "clamav-db" / "b.hdb"); }, true, false},
        {"database folder is a link",
         [](const fs::path& e) {
             fs::rename(e / "clamav-db", e / "db-real");
             fs::create_symlink(e / "db-real", e / "clamav-db");
         },
         true, false},
    };
    for (const Case& c : cases) {
        // Each case starts afresh, as the one before may have left links or loose modes.
        // remove_all deletes a link and not its target, so /etc/passwd is not touched.
        fs::remove_all(engines);
        fs::remove_all(data / "otro");
        ::chmod(data.c_str(), 0755);
        lay_out_engines();
        c.spoil(engines);
        auto found = detect();
        EXPECT_EQ(found.has_value(), c.scanner_found) << c.what;
        // The database obeys the same rule for a scanner from the setting.
        auto with_setting = detect(debian_clamscan);
        // Must hold in every case, since the scanner from the setting lies outside the spoiled
        // tree; the next line also dereferences it.
        ASSERT_TRUE(with_setting) << c.what;
        EXPECT_EQ(with_setting->database.has_value(), c.database_found) << c.what;
    }
}

// Adds what a real scan needs: a folder standing for drive C:, the map that says so, and a runner.
// The signature database is made per test, from files the test has just written.
class RunClamscanTest : public ClamavTest {
protected:
    void SetUp() override {
        ClamavTest::SetUp();
        drive = tmp.mkdir("c");
        auto map = platform::DriveMap::from_list({{'C', drive.string(), platform::DriveType::fixed}});
        ASSERT_TRUE(map);
        drives = std::move(*map);
        ASSERT_TRUE(fs::exists(debian_clamscan)) << "clamav missing: run scripts/install-deps";
    }
    // A signature database of one MD5 hash signature, as sigtool writes it.
    void database_for(const fs::path& file, const std::string& name) {
        fs::create_directories(engines / "clamav-db");
        const std::vector<std::string> argv{"sigtool", "--md5", file.string()};
        auto run = platform::run_program(argv);
        // A fatal assertion leaves just this helper; the calling test goes on, with the failure
        // recorded.
        ASSERT_TRUE(run && run->exit_code == 0);
        // "md5:size:file name": the name sigtool gave is replaced.
        const std::size_t second = run->out.find(':', run->out.find(':') + 1);
        // Keeps everything up to and including the second colon. For the 27-byte malo.bin,
        // "<md5>:27:malo.bin" becomes "<md5>:27:Prueba-Malo".
        const std::string line = run->out.substr(0, second + 1) + name + "\n";
        // Appending lets a test call this more than once and gather several signatures in one
        // file.
        std::ofstream(engines / "clamav-db" / "prueba.hdb", std::ios::app) << line;
    }
    EngineResult run(const ClamavLocation& location, std::vector<ExternalRoot> roots) {
        // Stays false, so no run here is cancelled.
        const std::atomic<bool> cancel{false};
        return run_clamscan(runner, location, roots, cancel, drives);
    }
    fs::path drive;
    platform::DriveMap drives;
    platform::Runner runner;
};

TEST_F(RunClamscanTest, HitsOfTheRealScannerComeBackAsWindowsPaths) {
    fs::create_directories(drive / "Datos" / "sub");
    std::ofstream(drive / "Datos" / "sub" / "malo.bin") << "contenido malo para clamav\n";
    // The ": " in the name checks with real output that the path is split from the threat at the
    // last one.
    std::ofstream(drive / "Datos" / "a: b.bin") << "otro contenido malo\n";
    std::ofstream(drive / "Datos" / "bueno.txt") << "nada\n";
    database_for(drive / "Datos" / "sub" / "malo.bin", "Prueba-Malo");
    database_for(drive / "Datos" / "a: b.bin", "Prueba-Dos");
    auto location = detect(debian_clamscan);
    ASSERT_TRUE(location && location->database);
    // The root is given as C:\datos while the folder on disk is Datos; the hits must carry the
    // spelling of the root.
    auto result = run(*location, {{"C:\\datos", (drive / "Datos").string()}});
    ASSERT_TRUE(result) << result.error();
    // The order in which clamscan walks a folder is not fixed, so the hits are sorted before
    // comparing.
    std::sort(result->begin(), result->end(), [](auto& a, auto& b) { return a.path < b.path; });
    // ClamAV itself adds .UNOFFICIAL to names that come from databases other than its own.
    // bueno.txt has no signature and must not appear.
    EXPECT_EQ(*result, (Hits{{"C:\\datos\\a: b.bin", "ClamAV.Prueba-Dos.UNOFFICIAL"},
                             {"C:\\datos\\sub\\malo.bin", "ClamAV.Prueba-Malo.UNOFFICIAL"}}));
}

TEST_F(RunClamscanTest, LinksAreNotFollowed) {
    fs::create_directories(drive / "Datos");
    fs::create_directories(tmp.path() / "fuera");
    std::ofstream(tmp.path() / "fuera" / "malo.bin") << "contenido malo para clamav\n";
    // The signature fits the file outside the root, so following either the folder link or the
    // file link would produce a hit and fail the test.
    database_for(tmp.path() / "fuera" / "malo.bin", "Prueba-Malo");
    fs::create_directory_symlink(tmp.path() / "fuera", drive / "Datos" / "enlace");
    fs::create_symlink(tmp.path() / "fuera" / "malo.bin", drive / "Datos" / "malo.lnk");
    auto location = detect(debian_clamscan);
    ASSERT_TRUE(location);
    auto result = run(*location, {{"C:\\Datos", (drive / "Datos").string()}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->empty());
}

TEST_F(RunClamscanTest, FailuresOfTheScannerBecomeErrorTexts) {
    const std::atomic<bool> cancel{false};
    struct Case {
        const char* what;
        std::string script;
        EngineResult result;
    };
    // Codes 0 and 1 give the hits in the output; the others here give an error with the code and
    // the trimmed text of the scanner, which is empty if it printed nothing. A script killed by
    // signal 9 shows up as 128 + 9 = 137. The path /h lies under neither the root nor the drive,
    // so it comes back as printed.
    const std::vector<Case> cases{
        {"garbage with exit 0", "printf 'x\\0y FOUND\\n%s\\n' \"$*\"\nexit 0", Hits{}},
        {"hits with exit 1", "echo '/h: Uno FOUND'\nexit 1", Hits{{"/h", "ClamAV.Uno"}}},
        {"exit 2 drops its hits", "echo '/h: Uno FOUND'\necho '  ERROR: algo falló  ' >&2\nexit 2",
         vd::fail(std::string("ClamAV terminó con error 2: ERROR: algo falló"))},
        {"no output", "exit 57", vd::fail(std::string("ClamAV terminó con error 57: "))},
        {"killed by a signal", "kill -9 $$", vd::fail(std::string("ClamAV terminó con error 137: "))},
    };
    for (const Case& c : cases) {
        const fs::path script = tmp.path() / "clamscan.sh";
        // The stream must be closed before the script runs, since Linux can refuse to execute a
        // file that is open for writing; being a temporary, it closes at the end of this
        // statement.
        std::ofstream(script) << "#!/bin/sh\n" << c.script << "\n";
        ::chmod(script.c_str(), 0755);
        const auto result = run_clamscan(runner, ClamavLocation{script.string(), std::nullopt},
                                         std::vector<ExternalRoot>{{"C:\\", drive.string()}}, cancel, drives);
        ASSERT_EQ(result.has_value(), c.result.has_value()) << c.what;
        if (result) EXPECT_EQ(*result, *c.result) << c.what;
        else EXPECT_EQ(result.error(), c.result.error()) << c.what;
    }
    auto missing = run_clamscan(runner, ClamavLocation{(tmp.path() / "no-existe").string(), std::nullopt},
                                std::vector<ExternalRoot>{{"C:\\", drive.string()}}, cancel, drives);
    ASSERT_FALSE(missing);
    // A scanner that cannot be started gives the system's error, 2 for a missing file, and no exit
    // code.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST_F(RunClamscanTest, ARealDatabaseErrorIsReportedWithTheScannersLastLine) {
    fs::create_directories(engines / "clamav-db");
    // The line has no colon-separated fields, so clamscan rejects the database while loading it.
    std::ofstream(engines / "clamav-db" / "roto.hdb") << "esto no es una firma\n";
    auto location = detect(debian_clamscan);
    ASSERT_TRUE(location && location->database);
    auto result = run(*location, {{"C:\\", drive.string()}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("ClamAV terminó con error 2: ")) << result.error();
    // Longer than the bare prefix means that some text of the scanner follows; its wording is left
    // open, as it belongs to clamscan.
    EXPECT_GT(result.error().size(), std::string_view("ClamAV terminó con error 2: ").size());
}

TEST_F(RunClamscanTest, TheArgumentsFollowTheFixedOrder) {
    const fs::path script = tmp.path() / "args.sh";
    const fs::path seen = tmp.path() / "args.txt";
    // Writes one argument per line to args.txt, so both the order and the exact text can be
    // compared.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << seen.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    const std::atomic<bool> cancel{false};
    // A root whose host path holds a line feed is never handed over: every
    // path clamscan prints is then one line.
    auto result = run_clamscan(
        runner, ClamavLocation{script.string(), "/db"},
        std::vector<ExternalRoot>{{"C:\\a", "/x/a"}, {"C:\\c%0Ad", "/x/c\nd"}, {"C:\\-b", "/x/-b"}}, cancel, drives);
    ASSERT_TRUE(result);
    std::ifstream in(seen);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // Each exclude pattern is itself a line feed, hence the blank line after it: one line end from
    // the argument, one from echo. "--" closes the options before the roots, which keep their
    // order, with /x/c\nd left out.
    EXPECT_EQ(all,
              "-r\n--infected\n--no-summary\n--follow-dir-symlinks=0\n--follow-file-symlinks=0\n--cross-fs=no\n"
              "--exclude-dir=\n\n--exclude=\n\n--database=/db\n--\n/x/a\n/x/-b\n");

    // With no root left clamscan does not run (it would scan its working folder).
    fs::remove(seen);
    auto none = run_clamscan(runner, ClamavLocation{script.string(), "/db"},
                             std::vector<ExternalRoot>{{"C:\\c%0Ad", "/x/c\nd"}}, cancel, drives);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(seen));
}

TEST(RunExternalEngine, OutputIsMergedCappedAndDecoded) {
    platform::Runner runner;
    const std::atomic<bool> cancel{false};
    // The byte \377 is not valid UTF-8, the second command writes to stderr, and the zeros push
    // the total to 5,000,008 bytes, past the limit.
    const std::vector<std::string> argv{"/bin/sh", "-c", "printf 'a\\377b\\n'; echo err >&2; head -c 5000000 /dev/zero"};
    auto run = run_external_engine(runner, argv, cancel, std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error();
    // Code 0 shows that head could write all its bytes: output past the limit is dropped without
    // stopping the program.
    EXPECT_EQ(run->exit_code, 0);
    // The literal is split because a hexadecimal escape takes in all hex digits that follow, and
    // the b would join \xBD.
    EXPECT_TRUE(run->output.starts_with("a\xEF\xBF\xBD" "b\nerr\n"));
    EXPECT_EQ(run->output.size(), external_output_limit + 2);  // the replacement is 3 bytes for 1
    const std::vector<std::string> missing{"/no/existe"};
    EXPECT_FALSE(run_external_engine(runner, missing, cancel, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace vd::security
