/*
 * Tests the check of a single file and the merging of hits into a scan's findings. The file tests
 * write content into a temporary folder, compile an engine from the built-in rules plus a rule or
 * hash of their own, and compare the outcome, with the sha256sum program as an independent
 * reference for digests. The merging tests feed hits by hand into a ScanStatus and read back a
 * copy of its findings, so they need no engine.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "signing.hpp"
#include "vd/platform/runner.hpp"
#include "vd/security/scan.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::security {
namespace {

namespace fs = std::filesystem;

// The two pieces have 28 and 40 characters, 68 bytes together; the escaped backslash counts as
// one. The whole string does not appear in one piece in this source.
std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// The digest sha256sum(1) gives for a file: the reference for every hash here.
std::string sha256sum(const fs::path& path) {
    const std::vector<std::string> argv{"sha256sum", path.string()};
    auto run = platform::run_program(argv);
    EXPECT_TRUE(run);
    // The program prints 64 hex digits followed by the file name, and only the digits are kept. If
    // it cannot be run, the test is marked as failed and an empty string is returned.
    return run ? run->out.substr(0, 64) : std::string();
}

// Compiles the built-in rules together with the given ones, so the standard test files stay
// detectable. A rule named Grande is reported as "Veldrin.Grande".
EnginePtr engine_with(std::string_view rules, HashMap hashes = {}) {
    const std::string_view texts[] = {builtin_rules_text(), rules};
    auto engine = compile_rule_sources(texts, std::move(hashes), 7);
    EXPECT_TRUE(engine) << engine.error().message;
    // A compile error has already failed the test; falling back to the built-in engine lets
    // callers dereference the result without a null check.
    return engine ? *engine : builtin_scan_engine();
}

class ScanFileTest : public ::testing::Test {
protected:
    // With an empty folder path, put would write into the current directory, so the test stops
    // here instead.
    void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }
    fs::path put(const std::string& name, const std::string& bytes) {
        const auto path = tmp.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A sparse file of `size` bytes (nothing but zeros).
    fs::path sized(const std::string& name, std::uint64_t size) {
        const auto path = tmp.path() / name;
        std::ofstream(path, std::ios::binary).close();
        // Growing an empty file leaves a hole that reads as zeros, so files of 256 MiB can be made
        // without writing their content.
        fs::resize_file(path, size);
        return path;
    }
    // Passes the file's real size. Tests that need a size that differs from the disk call
    // FileScanner themselves.
    ScanOutcome scan(const ScanEngine& engine, const fs::path& path, bool filter) {
        return scan_one_file(engine, path.string(), fs::file_size(path), filter);
    }
    vd::test::TempDir tmp;
};

// Sizes from 1 to 268,435,456 bytes (256 MiB) are accepted, both ends included. With the filter
// on, files up to 65,536 bytes are read whatever their name, and larger ones only with a listed
// extension.
TEST(ScanWants, SizeWindowAndExtensionFilter) {
    struct Case {
        const char* name;
        std::uint64_t size;
        bool filter;
        bool read;
    };
    // The names pin how an extension is found: the last dot decides (backup.tar.gz counts as gz),
    // a leading dot starts a name and not an extension (.exe has none, .setup.exe has one), and
    // bytes that are not ASCII letters must compare without trouble.
    const Case cases[] = {
        {"a.exe", 0, false, false},
        {"a.exe", 1, true, true},
        {"a.bin", 268'435'456, false, true},
        {"a.exe", 268'435'457, false, false},
        {"a.exe", 268'435'457, true, false},
        {"photo.JPG", 70'000, true, false},
        {"photo.JPG", 70'000, false, true},
        {"SETUP.EXE", 70'000, true, true},
        {"notes.txt", 65'536, true, true},
        {"notes.txt", 65'537, true, false},
        {"noextension", 1 << 20, true, false},
        {".exe", 1 << 20, true, false},
        {".setup.exe", 1 << 20, true, true},
        {"backup.tar.gz", 1 << 20, true, false},
        {"report.docm", 1 << 20, true, true},
        {"script.PS1", 1 << 20, true, true},
        {"name.", 1 << 20, true, false},
        {"..", 1 << 20, true, false},
        {"", 1 << 20, true, false},
        {"a.ex\xff", 1 << 20, true, false},
        {"a.\xc3\x89XE", 1 << 20, true, false},  // only A-Z are folded: É is no E
    };
    for (const Case& c : cases) EXPECT_EQ(scan_wants(c.name, c.size, c.filter), c.read) << c.name << " " << c.size;
    // Pins the length of the list, so adding or removing an extension means changing this number
    // too.
    EXPECT_EQ(SCAN_EXTENSIONS.size(), 34u);
}

TEST_F(ScanFileTest, TestFilesAreDetectedWithTheirHash) {
    auto engine = builtin_scan_engine();
    const auto e = put("eicar.com", eicar());
    const auto s = put("muestra.txt", "VELDRIN-TEST-SAMPLE-HARMLESS-V1\r\n");
    const auto clean = put("limpio.txt", "nada que ver\n");
    // The filter is on, but these files are far below 65,536 bytes, so the .txt files are read as
    // well.
    EXPECT_EQ(scan(*engine, e, true), (ScanOutcome{ScanOutcome::Detected, "Veldrin.EICAR_Test_File", sha256sum(e)}));
    EXPECT_EQ(scan(*engine, s, true), (ScanOutcome{ScanOutcome::Detected, "Veldrin.Test_Sample", sha256sum(s)}));
    EXPECT_EQ(scan(*engine, clean, true).kind, ScanOutcome::Clean);
}

TEST_F(ScanFileTest, PackHashesNameFilesTheRulesMiss) {
    const auto bad = put("malo.bin", "contenido conocido y malo");
    const auto both = put("ambos.com", eicar());
    // The map goes from the digest in hex to the threat name. That name is reported as it stands,
    // without the "Veldrin." prefix that rule names get.
    HashMap hashes{{sha256sum(bad), "Troyano.Conocido"}, {sha256sum(both), "Otro.Nombre"}};
    auto engine = engine_with("", hashes);
    EXPECT_EQ(scan(*engine, bad, false), (ScanOutcome{ScanOutcome::Detected, "Troyano.Conocido", sha256sum(bad)}));
    // The rules speak first: a file both match keeps the rule's name.
    EXPECT_EQ(scan(*engine, both, false).threat, "Veldrin.EICAR_Test_File");
    EXPECT_EQ(scan(*engine, put("otro.bin", "otra cosa"), false).kind, ScanOutcome::Clean);
}

TEST_F(ScanFileTest, TheWholeSizeWindowIsRead) {
    // A rule that needs the file's last byte proves the whole content was read.
    auto engine = engine_with("rule Grande { condition: filesize == 268435456 and uint8(268435455) == 0 }");
    EXPECT_EQ(scan(*engine, sized("limite.dat", 268'435'456), true).kind, ScanOutcome::Skipped);  // filter: .dat
    EXPECT_EQ(scan(*engine, sized("limite.dat", 268'435'456), false).threat, "Veldrin.Grande");
    // One byte over the window; with the filter off, only the size can be the reason for skipping
    // it.
    EXPECT_EQ(scan(*engine, sized("grande.exe", 268'435'457), false).kind, ScanOutcome::Skipped);
    EXPECT_EQ(scan(*engine, sized("vacio.exe", 0), false).kind, ScanOutcome::Skipped);
}

TEST_F(ScanFileTest, WhatCannotBeReadIsAnError) {
    auto engine = builtin_scan_engine();
    FileScanner scanner(*engine);
    // The size of 10 is made up: it lies inside the size window, so the scanner goes on to open
    // the path and the failure comes from there.
    EXPECT_EQ(scanner.scan_path((tmp.path() / "no-existe.exe").string(), 10, false).kind, ScanOutcome::Error);
    // A FIFO reported with a size (swapped in after the walk saw a file) is never read.
    const auto fifo = tmp.path() / "tuberia.exe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test instead of giving an error.
    EXPECT_EQ(scanner.scan_path(fifo.string(), 10, false).kind, ScanOutcome::Error);
    // A link is not followed, even to a detectable file.
    const auto target = put("eicar.com", eicar());
    fs::create_symlink(target, tmp.path() / "enlace.com");
    // 68 is the real size of the link's target, so a size mismatch cannot be what causes the
    // error.
    EXPECT_EQ(scanner.scan_path((tmp.path() / "enlace.com").string(), 68, false).kind, ScanOutcome::Error);
}

TEST_F(ScanFileTest, ACancelledScanStopsReadingALargeFile) {
    auto engine = engine_with("rule Final { strings: $a = \"FINAL-MALO\" condition: $a }");
    // 67,108,864 filler bytes come before the marker, so finding it proves that an uncancelled
    // scan reads to the very end.
    std::string big(64u << 20, 'x');
    big += "FINAL-MALO";
    const auto path = put("grande.bin", big);
    std::atomic<bool> cancel{false};
    // The scanner keeps the address of the flag, so a change made after construction takes effect,
    // and the flag must outlive the scanner.
    FileScanner scanner(*engine, &cancel);
    EXPECT_EQ(scanner.scan_path(path.string(), big.size(), false).threat, "Veldrin.Final");
    cancel = true;
    // A scan cut short gives Error and not Clean, because the unread part could still hold a
    // threat, as it does here.
    EXPECT_EQ(scanner.scan_path(path.string(), big.size(), false).kind, ScanOutcome::Error);
}

TEST_F(ScanFileTest, OneScannerServesManyFilesOfEverySize) {
    // The reused buffer must never leak one file's bytes into the next.
    auto engine = engine_with("rule Cola { strings: $a = \"COLA-MALA\" condition: $a }");
    FileScanner scanner(*engine);
    // The marker follows 20,971,520 filler bytes and the next file has only five bytes. If bytes
    // left from the first scan were matched again, the small file would be reported as
    // Veldrin.Cola.
    const auto big = put("a.bin", std::string(20u << 20, 'y') + "COLA-MALA");
    const auto small = put("b.bin", "corto");
    EXPECT_EQ(scanner.scan_path(big.string(), fs::file_size(big), false).threat, "Veldrin.Cola");
    EXPECT_EQ(scanner.scan_path(small.string(), fs::file_size(small), false).kind, ScanOutcome::Clean);
    EXPECT_EQ(scanner.scan_path(big.string(), fs::file_size(big), false).threat, "Veldrin.Cola");
}

TEST(DetectionId, IsTheStartOfTheDigestOfPathAndThreat) {
    // sha256("C:\\x\\eicar.com\nVeldrin.EICAR_Test_File"), first 16 bytes.
    vd::test::TempDir tmp;
    const auto file = tmp.path() / "texto";
    // The digest covers the path, one newline and the threat name, with no newline at the end;
    // adding one would change the id.
    std::ofstream(file, std::ios::binary) << "C:\\x\\eicar.com\nVeldrin.EICAR_Test_File";
    const std::string id = detection_id("C:\\x\\eicar.com", "Veldrin.EICAR_Test_File");
    // 16 bytes of digest are 32 hex characters, hence the cut at 32.
    EXPECT_EQ(id, sha256sum(file).substr(0, 32));
    EXPECT_EQ(id.size(), 32u);
    // Only the case of one folder letter differs: the path enters the digest as written, without
    // folding.
    EXPECT_NE(id, detection_id("C:\\X\\eicar.com", "Veldrin.EICAR_Test_File"));
}

TEST(AddFinding, MergesEnginesOnOnePathAndKeepsTheFirstHit) {
    ScanStatus status;
    const std::string sha(64, 'a');
    // The first hit on a path sets its threat, id and size. Later hits add their engine's name if
    // it is not listed yet and supply a hash if none is known, so for C:\a.exe the second clamav
    // hit changes nothing and the size stays 68.
    add_finding(status, "C:\\a.exe", "Veldrin.EICAR_Test_File", "veldrin", sha, 68);
    add_finding(status, "C:\\a.exe", "ClamAV.Eicar-Signature", "clamav", std::nullopt, 0);
    add_finding(status, "C:\\a.exe", "ClamAV.Otra", "clamav", std::nullopt, 0);
    add_finding(status, "C:\\A.exe", "ClamAV.Eicar-Signature", "clamav", std::nullopt, 70);
    add_finding(status, "C:\\b.exe", "Defender.X", "defender", std::nullopt, 5);
    // This hit comes second for C:\b.exe: it leaves the name Defender.X in place but brings the
    // hash that the first hit lacked.
    add_finding(status, "C:\\b.exe", "Veldrin.Y", "veldrin", sha, 5);
    add_finding(status, "C:\\b.exe", "ClamAV.Z", "clamav", std::nullopt, 5);
    const auto found = clone_findings(status);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].engine, "veldrin, clamav");
    EXPECT_EQ(found[0].threat, "Veldrin.EICAR_Test_File");
    EXPECT_EQ(found[0].id, detection_id("C:\\a.exe", "Veldrin.EICAR_Test_File"));
    EXPECT_EQ(found[0].sha256, sha);
    EXPECT_EQ(found[0].size, 68u);
    EXPECT_EQ(found[0].state, ipc::DetectionState::detected);
    // Only a lower bound, enough to catch a time that was left at zero.
    EXPECT_GT(found[0].detected_at, 1'700'000'000u);
    EXPECT_EQ(found[1].path, "C:\\A.exe");  // paths compare byte for byte
    EXPECT_EQ(found[1].sha256, std::nullopt);
    EXPECT_EQ(found[2].engine, "defender, veldrin, clamav");
    EXPECT_EQ(found[2].threat, "Defender.X");
    EXPECT_EQ(found[2].sha256, sha);  // a missing hash is filled in by a later engine
}

TEST(AddFinding, AnEngineIdIsMatchedWholeNotAsAPrefix) {
    ScanStatus status;
    // The longer id goes first on purpose: a plain text search for "clamav" would find it inside
    // "clamav2" and leave the second engine out.
    add_finding(status, "C:\\a.exe", "T", "clamav2", std::nullopt, 1);
    add_finding(status, "C:\\a.exe", "T", "clamav", std::nullopt, 1);
    EXPECT_EQ(clone_findings(status)[0].engine, "clamav2, clamav");
}

TEST(AddExternalFindings, ErrorsBecomeNotesAndExcludedHitsAreDropped) {
    vd::test::TempDir tmp;
    std::ofstream(tmp.path() / "malo.exe") << "12345";
    auto drives = platform::DriveMap::from_list({{'C', tmp.path().string(), platform::DriveType::fixed}});
    ASSERT_TRUE(drives);
    ScanStatus status;
    std::vector<std::string> notes;
    // The exclusion is written "C:\Juegos" and the hit below "c:\juegos\x.exe": exclusions ignore
    // case, whereas findings are merged by the exact bytes of the path.
    const ExclusionKeys exclusions(std::vector<std::string>{"C:\\Juegos"});
    add_external_findings(exclusions, status, notes, "ClamAV", "clamav", EngineResult(vd::fail(std::string("sin base"))),
                          *drives);
    const EngineResult hits(std::vector<EngineHit>{{"C:\\malo.exe", "ClamAV.Malo"},
                                                   {"c:\\juegos\\x.exe", "ClamAV.Juego"},
                                                   {"C:\\no-existe.exe", "ClamAV.Fantasma"}});
    add_external_findings(exclusions, status, notes, "ClamAV", "clamav", hits, *drives);
    // A failed engine run leaves one note, made of the display name and the error text, and no
    // finding. The later run with hits adds no note.
    EXPECT_EQ(notes, std::vector<std::string>{"ClamAV: sin base"});
    const auto found = clone_findings(status);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, "C:\\malo.exe");
    // The hit carries no size; the drive map leads to the file on disk, whose five bytes are
    // counted.
    EXPECT_EQ(found[0].size, 5u);
    EXPECT_EQ(found[0].engine, "clamav");
    EXPECT_EQ(found[0].sha256, std::nullopt);
    EXPECT_EQ(found[1].size, 0u);  // cannot be examined: size 0
}

}  // namespace
}  // namespace vd::security
