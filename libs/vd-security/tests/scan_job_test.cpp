/*
 * Runs whole scans over files laid on a temporary drive and checks the progress, detections,
 * history lines and end report they leave. Tests lay files down with `put`, then either call
 * `scan` and judge its result or `start` a scan, hold it at a gate and act on it midway. A hook
 * called on the scan thread for each file counts files, runs a test's own code and can block, all
 * through one shared probe object. That object must be in place before a scan begins and stay
 * until it has ended. The later fixture adds ClamAV, real or scripted, and a Defender answered
 * in-process, to check how their findings merge with the built-in ones.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "scan_fixture.hpp"
#include "scan_probe.hpp"
#include "vd/security/history.hpp"
#include "vd/security/quarantine.hpp"
#include "vd/security/settings.hpp"

namespace vd::security {
namespace {

using ipc::ScanKind;
using ipc::ScanState;
using test::eicar;
using test::Gate;
using test::test_sample;
namespace fs = std::filesystem;

// The digest sha256sum(1) gives: the reference for the recorded hashes.
std::string sha256sum(const fs::path& path) {
    const std::vector<std::string> argv{"sha256sum", path.string()};
    auto run = platform::run_program(argv);
    EXPECT_TRUE(run);
    // The tool prints 64 hex digits and then the file name, so the first 64 characters are the
    // digest. A failed run gives an empty string, which makes the caller's comparison fail instead
    // of reading an empty result.
    return run ? run->out.substr(0, 64) : std::string();
}

// Keyed by path, so two detections of one path collapse into the last one. Tests that must rule
// out duplicates compare `detections.size()` as well.
std::map<std::string, std::string> threats_by_path(const ipc::ScanProgress& p) {
    std::map<std::string, std::string> out;
    for (const auto& d : p.detections) out[d.path] = d.threat;
    return out;
}

// The scan thread's probe reaches the test through these.
struct Probe {
    // Atomic because the scan thread increments it while the test thread may read it.
    std::atomic<int> files{0};
    // Counts from 1: `files` is incremented before the comparison, so 3 blocks the scan at its
    // third file and 0 matches none.
    std::atomic<int> hold_at{0};  // 0: never
    Gate gate;
    // Runs on the scan thread, so set it before the scan starts, and keep whatever it captures by
    // reference alive until the scan has ended.
    std::function<void(std::string_view)> at_each;
};
// The hook receives just a path and has no way to know the fixture, so it finds the running test's
// state here. Null outside a test.
Probe* probe = nullptr;

// Called when a file's turn comes, before it is read, so `at_each` can still change the file or
// cancel the scan. The count is kept in `n` and the hold comes last: a test woken by the gate sees
// the file counted and `at_each` done.
void probe_hook(std::string_view path) {
    const int n = ++probe->files;
    if (probe->at_each) probe->at_each(path);
    if (n == probe->hold_at.load()) probe->gate.wait_here();
}

class ScanJobTest : public test::ScanTest {
protected:
    // The pointer is set before the hook is registered, so the hook cannot run against a null
    // `probe`.
    void SetUp() override {
        ScanTest::SetUp();
        probe = &probe_state;
        detail::set_scan_file_probe(probe_hook);
    }
    void TearDown() override {
        // A scan held by a test that failed is let go before the fixture goes.
        probe_state.gate.release();
        // Waiting comes after the release above, since a scan still blocked in the hook could not
        // end. Without a state there is no scan to wait for.
        if (state()) EXPECT_TRUE(wait_scan_end());
        // The hook goes once no scan is running, and the pointer after the hook. In the other
        // order a scan thread could dereference null.
        detail::set_scan_file_probe(nullptr);
        probe = nullptr;
    }
    // The assertion returns from this helper alone: the test is marked failed but its body goes
    // on.
    void exclude(const std::string& path) { ASSERT_TRUE(add_exclusion(state()->folder(), path)); }
    // Google Test builds a new fixture object for each test, so counts, gate and callback start
    // fresh.
    Probe probe_state;
};

TEST_F(ScanJobTest, ACustomScanFindsExactlyWhatTheRulesGive) {
    // The test string is 68 bytes long. With 59 spaces added the file has 127 bytes and is still
    // reported; with 60 it has 128 and is not. A leading space also rules it out, while the other
    // sample is still found with a line end after it.
    const std::map<std::string, std::string> files{
        {"Datos\\eicar.com", eicar()},
        {"Datos\\eicar-127.txt", eicar() + std::string(127 - 68, ' ')},
        {"Datos\\eicar-128.txt", eicar() + std::string(128 - 68, ' ')},
        {"Datos\\desplazado.txt", " " + eicar()},
        {"Datos\\sub\\muestra.txt", test_sample},
        {"Datos\\sub\\muestra-crlf.txt", test_sample + "\r\n"},
        {"Datos\\sub\\hondo\\limpio.exe", "MZ nada"},
        {"Datos\\vacio.exe", ""},
    };
    std::uint64_t bytes = 0;
    for (const auto& [rel, content] : files) {
        // Keys are written the Windows way; the host file system needs forward slashes to create
        // real subfolders.
        std::string host = rel;
        std::replace(host.begin(), host.end(), '\\', '/');
        put(host, content);
        bytes += content.size();
    }
    // The blanks and quotes around the path are part of the check: the scan has to strip both
    // before it uses the path.
    const auto p = scan(ScanKind::custom, "  \"C:\\Datos\"  ");
    EXPECT_EQ(p.state, ScanState::finished);
    EXPECT_EQ(p.kind, ScanKind::custom);
    // All eight files count, including the empty one and those without a threat.
    EXPECT_EQ(p.files_scanned, files.size());
    EXPECT_EQ(p.bytes_scanned, bytes);
    EXPECT_EQ(p.stage, "");
    EXPECT_EQ(p.current, std::nullopt);
    EXPECT_EQ(p.message, std::nullopt);
    ASSERT_TRUE(p.started_at && p.finished_at);
    // Equal times are accepted, as so short a scan may start and end within one clock step.
    EXPECT_LE(*p.started_at, *p.finished_at);
    // Comparing the whole map catches extra findings as well as missing ones: the 128-byte,
    // shifted, harmless and empty files must all be absent.
    EXPECT_EQ(threats_by_path(p), (std::map<std::string, std::string>{
                                      {"C:\\Datos\\eicar.com", "Veldrin.EICAR_Test_File"},
                                      {"C:\\Datos\\eicar-127.txt", "Veldrin.EICAR_Test_File"},
                                      {"C:\\Datos\\sub\\muestra.txt", "Veldrin.Test_Sample"},
                                      {"C:\\Datos\\sub\\muestra-crlf.txt", "Veldrin.Test_Sample"},
                                  }));
    for (const auto& d : p.detections) {
        // Dropping the three characters of `C:\` leaves the path relative to the temporary drive
        // folder, so each recorded hash and size is checked against the real file.
        std::string host = d.path.substr(3);
        std::replace(host.begin(), host.end(), '\\', '/');
        EXPECT_EQ(d.sha256, sha256sum(drive / host)) << d.path;
        EXPECT_EQ(d.engine, "veldrin");
        EXPECT_EQ(d.id, detection_id(d.path, d.threat));
        EXPECT_EQ(d.size, fs::file_size(drive / host));
    }
    // One "detected" line per detection in the event history, and the end reported once.
    const auto history = read_security_history(state()->folder());
    ASSERT_EQ(history.size(), 4u);
    for (const auto& h : history) {
        EXPECT_EQ(h.action, "detected");
        EXPECT_EQ(h.source, "scan");
        // `at` throws for a path that was not detected, so a history line for some other file
        // fails the test too.
        EXPECT_EQ(threats_by_path(p).at(h.path), h.threat);
    }
    EXPECT_EQ(ends->taken(), (std::vector<ScanEnd>{
                                 {"completed", "8 archivos analizados, 4 amenaza(s) detectada(s)", std::nullopt}}));
}

// The path is matched without regard to case although the host file is spelled otherwise. The
// neighbouring file holds the same content, so a count of 1 shows that the folder around the named
// file was not walked.
TEST_F(ScanJobTest, ACustomPathNamingAFileScansThatFile) {
    put("Descargas/eicar.com", eicar());
    put("Descargas/otro.com", eicar());
    const auto p = scan(ScanKind::custom, "c:\\descargas\\EICAR.COM");
    EXPECT_EQ(p.files_scanned, 1u);
    ASSERT_EQ(p.detections.size(), 1u);
    EXPECT_EQ(p.detections[0].path, "c:\\descargas\\EICAR.COM");  // as the user wrote it
}

TEST_F(ScanJobTest, TheFilterOfQuickAndFullScansLeavesLargeDataFilesOut) {
    // A pack rule that matches any file over 64 KiB shows which ones were read.
    auto token = test::make_token(test::pack_payload(1, "rule Grande { condition: filesize > 65536 }"));
    ASSERT_TRUE(install_security_pack(*state(), token));
    // Both files have 70,000 bytes, over the rule's 65,536, so either one is reported if it is
    // read. The image missing from the full scan shows that it was skipped, and the capital `EXE`
    // shows that the extension is compared without regard to case.
    put("Datos/foto.jpg", std::string(70'000, 'x'));
    put("Datos/setup.EXE", std::string(70'000, 'x'));
    const auto full = scan(ScanKind::full);
    EXPECT_EQ(threats_by_path(full), (std::map<std::string, std::string>{{"C:\\Datos\\setup.EXE", "Veldrin.Grande"}}));
    EXPECT_EQ(full.files_scanned, 2u);  // counted, read or not
    // A custom scan applies no such filter, so the image is now read and reported as well.
    const auto custom = scan(ScanKind::custom, "C:\\Datos");
    EXPECT_EQ(custom.detections.size(), 2u);
}

TEST_F(ScanJobTest, LinksAndMountPointsAreNeverFollowed) {
    // Holds a file that would be detected, so following any of the links below would show up as a
    // finding.
    const fs::path outside = tmp.mkdir("fuera");
    std::ofstream(outside / "eicar.com") << eicar();
    put("Datos/limpio.txt", "nada");
    fs::create_directory_symlink(outside, drive / "Datos" / "enlace");
    fs::create_symlink(outside / "eicar.com", drive / "Datos" / "eicar.com");
    fs::create_directory_symlink(outside, drive / "Raiz-enlace");
    const auto p = scan(ScanKind::custom, "C:\\Datos");
    EXPECT_TRUE(p.detections.empty());
    // Just the plain text file counts: the two links beside it are neither read nor counted.
    EXPECT_EQ(p.files_scanned, 1u);
    // A root that is a link is refused before any thread starts.
    auto refused = start(ScanKind::custom, std::string("C:\\Raiz-enlace"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, vd::ErrorCode::path_other);
    EXPECT_EQ(refused.error().message, "Esa ruta no es una carpeta ni un archivo normal.");

    const fs::path mnt = drive / "Datos" / "montaje";
    fs::create_directories(mnt);
    // Mounting needs privileges. Without them the test is skipped from here on, after the link
    // checks have already run.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "mount not permitted";
    std::ofstream(mnt / "eicar.com") << eicar();
    // The result is taken while the tmpfs is mounted and judged after it has been detached, so the
    // mount does not outlast the check.
    const auto mounted = scan(ScanKind::full);
    ::umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_TRUE(mounted.detections.empty());
}

TEST_F(ScanJobTest, ExclusionsAreObeyed) {
    put("Datos/eicar.com", eicar());
    put("Datos/Juegos/eicar.com", eicar());
    put("Otros/eicar.com", eicar());
    // Written in another case and with forward slashes on purpose: both forms have to match the
    // folder as scanned, and the exclusion covers the files under it.
    exclude("c:/datos/JUEGOS");
    exclude("C:\\Otros");
    const auto p = scan(ScanKind::full);
    EXPECT_EQ(threats_by_path(p), (std::map<std::string, std::string>{{"C:\\Datos\\eicar.com", "Veldrin.EICAR_Test_File"}}));
    // Excluded files are left out of the count too, not just out of the findings.
    EXPECT_EQ(p.files_scanned, 1u);
    // Naming an excluded folder directly is not an error: the scan starts, finds nothing to read
    // and finishes with zero files.
    const auto excluded_root = scan(ScanKind::custom, "C:\\Otros");
    EXPECT_EQ(excluded_root.files_scanned, 0u);
    EXPECT_EQ(excluded_root.state, ScanState::finished);
}

TEST_F(ScanJobTest, QuickScanRootsAreTheProfilesExposedFolders) {
    fs::create_directories(tmp.path() / "fuera");
    // Folders that must give no root are mixed in: `Default`, `All Users` and `Default User` are
    // passed over, the last one even in capitals.
    for (const char* rel : {"Users/ana/Downloads", "Users/ana/AppData/Local/Temp", "Users/Default/Downloads",
                            "Users/All Users/Desktop", "Users/DEFAULT USER/Desktop", "Users/bob/Desktop",
                            "Users/bob/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup",
                            "Windows/Temp"})
        fs::create_directories(drive / rel);
    // A plain file among the profiles, which must not be taken for one.
    std::ofstream(drive / "Users" / "desktop.ini") << "x";
    // The link's target is empty, so this profile offers none of the exposed folders and adds no
    // root.
    fs::create_directory_symlink(tmp.path() / "fuera", drive / "Users" / "carl");
    std::vector<std::string> roots = quick_scan_roots(*site());
    // The listing order of the users folder is the file system's: compare per profile.
    std::sort(roots.begin(), roots.end());
    EXPECT_EQ(roots, (std::vector<std::string>{
                         "C:\\Users\\ana\\AppData\\Local\\Temp",
                         "C:\\Users\\ana\\Downloads",
                         "C:\\Users\\bob\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
                         "C:\\Users\\bob\\Desktop",
                         "C:\\Windows\\Temp",
                     }));
    // Taken from a fresh, unsorted call, as sorting would hide the order: the system's temporary
    // folder comes after those of the profiles.
    EXPECT_EQ(quick_scan_roots(*site()).back(), "C:\\Windows\\Temp");
}

TEST_F(ScanJobTest, AQuickScanWalksItsRootsButNotLinksAmongThem) {
    const fs::path outside = tmp.mkdir("fuera");
    std::ofstream(outside / "eicar.com") << eicar();
    put("Users/ana/Desktop/eicar.com", eicar());
    put("Users/ana/Documents/eicar.com", eicar());  // not a quick-scan folder
    fs::create_directories(drive / "Users" / "ana");
    fs::create_directory_symlink(outside, drive / "Users" / "ana" / "Downloads");
    put("Windows/Temp/sub/muestra.txt", test_sample);
    ASSERT_EQ(quick_scan_roots(*site()).size(), 3u);  // the linked Downloads is a root, never walked
    const auto p = scan(ScanKind::quick);
    // The file under Documents and the one behind the linked Downloads are both missing, while a
    // subfolder of a root is walked.
    EXPECT_EQ(threats_by_path(p), (std::map<std::string, std::string>{
                                      {"C:\\Users\\ana\\Desktop\\eicar.com", "Veldrin.EICAR_Test_File"},
                                      {"C:\\Windows\\Temp\\sub\\muestra.txt", "Veldrin.Test_Sample"}}));
    EXPECT_EQ(p.kind, ScanKind::quick);
}

TEST_F(ScanJobTest, RefusalsLeaveTheStatusUntouched) {
    struct Case {
        ScanKind kind;
        std::optional<std::string> path;
        vd::ErrorCode code;
        std::string message;
    };
    using enum vd::ErrorCode;
    // Quotes around blanks count as no path at all, and `C:Datos` is relative to the drive's
    // current folder, so it is refused as incomplete. The last case relies on the drive being
    // empty.
    const std::vector<Case> cases{
        {ScanKind::custom, std::nullopt, not_absolute, "Escribe o elige la ruta de una carpeta o archivo."},
        {ScanKind::custom, "\"  \"", not_absolute, "Escribe o elige la ruta de una carpeta o archivo."},
        {ScanKind::custom, "C:Datos", not_absolute,
         "La ruta debe ser completa (por ejemplo C:\\Carpeta o D:\\Archivo.zip), no relativa."},
        {ScanKind::custom, "C:\\no-existe", not_found,
         "Esa ruta no existe. Si es una unidad externa o de red, comprueba que está conectada."},
        // No profile folder and no Windows Temp: nothing for a quick scan.
        {ScanKind::quick, std::nullopt, nothing_to_scan, "no hay carpetas que analizar en este equipo"},
    };
    for (const Case& c : cases) {
        auto refused = start(c.kind, c.path);
        ASSERT_FALSE(refused) << vd::wire_name(c.code);
        EXPECT_EQ(refused.error(), (vd::Error{c.code, c.message}));
        // Equality with a default-constructed progress shows that a refused start leaves no kind,
        // stage or start time behind.
        EXPECT_EQ(progress(), ipc::ScanProgress{});
        // A flag left set by a refusal would make the next start answer busy.
        EXPECT_FALSE(state()->scan_running.load());
    }
    // No scan started, so no end may be reported either.
    EXPECT_TRUE(ends->taken().empty());
}

TEST_F(ScanJobTest, AFullScanWithoutFixedDrivesScansTheUsersFolder) {
    put("Users/ana/eicar.com", eicar());
    put("Otros/eicar.com", eicar());
    // A copy is changed so that the fixture's own site keeps its drive for the last check.
    auto custom = std::make_shared<ScanSite>(*site());
    custom->drive_roots.clear();
    // No scan runs here; just the choice of roots is checked. Without fixed drives it falls back
    // to the users folder, without that folder as well the list is empty, and with a drive it is
    // the drive alone.
    EXPECT_EQ(scan_roots(*custom, ScanKind::full, {}), std::vector<std::string>{"C:\\Users"});
    custom->users_folder.reset();
    EXPECT_TRUE(scan_roots(*custom, ScanKind::full, {}).empty());
    EXPECT_EQ(scan_roots(*site(), ScanKind::full, {}), std::vector<std::string>{"C:\\"});
}

TEST_F(ScanJobTest, APathSentWithAQuickScanIsIgnored) {
    put("Users/ana/Desktop/eicar.com", eicar());
    put("Datos/eicar.com", eicar());
    // The operation is called directly, with a path in a quick request. One finding in total shows
    // that the path neither replaced the usual roots nor was added to them.
    ASSERT_TRUE(op_scan_start(state(), site(), {ScanKind::quick, std::string("C:\\Datos")}, nullptr));
    ASSERT_TRUE(wait_scan_end());
    EXPECT_EQ(threats_by_path(progress()).count("C:\\Users\\ana\\Desktop\\eicar.com"), 1u);
    EXPECT_EQ(progress().detections.size(), 1u);
}

TEST_F(ScanJobTest, TheScanRunsOnItsOwnNamedThread) {
    put("Datos/a.txt", "a");
    // Written by the scan thread and read after `scan` has returned, when that thread no longer
    // calls the hook.
    std::string name;
    probe_state.at_each = [&](std::string_view) {
        char buf[32] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        name = buf;
    };
    scan(ScanKind::custom, "C:\\Datos");
    EXPECT_EQ(name, "veldrin-scan");
}

TEST_F(ScanJobTest, CurrentShowsEveryTwentyFifthFile) {
    // The hook runs before a file is handled, so the value published for the 25th file can first
    // be seen at the 26th.
    for (int i = 0; i < 26; ++i) put("Datos/f" + std::to_string(i) + ".txt", "x");
    std::vector<std::optional<std::string>> seen;  // `current` before each file
    std::vector<std::string> paths;
    probe_state.at_each = [&](std::string_view path) {
        // The progress is shared between the scan thread and its readers, so even the hook reads
        // it under its lock.
        std::lock_guard g(state()->scan_status()->lock);
        seen.push_back(state()->scan_status()->progress.current);
        paths.emplace_back(path);
    };
    scan(ScanKind::custom, "C:\\Datos");
    ASSERT_EQ(seen.size(), 26u);
    // Indexes 0 to 24 are the first 25 files: nothing has been published when any of them begins.
    // At index 25 the value is `paths[24]`, the 25th file.
    for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(seen[i], std::nullopt) << i;
    EXPECT_EQ(seen[25], paths[24]);
}

TEST_F(ScanJobTest, CancelStopsTheWalkAfterTheCurrentFile) {
    for (int i = 0; i < 10; ++i) put("Datos/f" + std::to_string(i) + ".txt", "x");
    put("Datos/z/eicar.com", eicar());
    // Blocks the scan at the third of eleven files, so the checks up to the release cannot race
    // with its end.
    probe_state.hold_at = 3;
    ASSERT_TRUE(start(ScanKind::custom, std::string("C:\\Datos")));
    ASSERT_TRUE(probe_state.gate.wait_reached());
    EXPECT_EQ(progress().state, ScanState::running);
    EXPECT_EQ(progress().stage, "Analizando archivos");
    // A second start during the scan is refused and leaves the running one alone.
    ASSERT_TRUE(op_scan_start(state(), site(), {ScanKind::custom, std::string("C:\\Datos")}, nullptr).error().code ==
                vd::ErrorCode::busy);
    // Requested while the third file is held. That file is still finished and counted, and the
    // fourth is not begun, hence the 3 in both counters.
    op_scan_cancel(*state());
    probe_state.gate.release();
    ASSERT_TRUE(wait_scan_end());
    const auto p = progress();
    EXPECT_EQ(p.state, ScanState::cancelled);
    EXPECT_EQ(p.files_scanned, 3u);
    EXPECT_EQ(probe_state.files.load(), 3);
    EXPECT_EQ(ends->taken().size(), 1u);
    EXPECT_EQ(ends->taken()[0].status, "cancelled");
    // The threat count is taken from the result because the folder's listing order decides whether
    // `z/eicar.com` was among the three files reached.
    EXPECT_EQ(ends->taken()[0].summary, fmt::format("3 archivos analizados, {} amenaza(s) detectada(s)",
                                                    p.detections.size()));
}

TEST_F(ScanJobTest, ManyFilesInManyFoldersAreEachCountedOnceWithTheirFindings) {
    // More files than the walk keeps in flight, threats spread among them:
    // every file is counted once, every threat found once.
    std::map<std::string, std::string> want;
    std::uint64_t bytes = 0;
    int files = 0;
    for (const char* root : {"Datos", "Otros"}) {
        for (int i = 0; i < 180; ++i) {
            // The remainders by 7 and 3 spread the 180 files of each root over 21 innermost
            // folders.
            const std::string rel = fmt::format("{}/d{}/e{}/f{}.com", root, i % 7, i % 3, i);
            // Numbers 0, 17, up to 170 carry the threat: 11 in each root, 22 in all. The others
            // have sizes from 137 to 6,723 bytes, so a file lost or counted twice also shifts the
            // byte total.
            const std::string body = i % 17 == 0 ? eicar() : std::string(100 + i * 37, static_cast<char>('a' + i % 26));
            put(rel, body);
            bytes += body.size();
            ++files;
            if (i % 17 == 0) {
                std::string win = "C:\\" + rel;
                std::replace(win.begin(), win.end(), '/', '\\');
                want[win] = "Veldrin.EICAR_Test_File";
            }
        }
    }
    EXPECT_EQ(scan(ScanKind::custom, "C:\\Datos").files_scanned, 180u);
    const auto p = scan(ScanKind::full);
    EXPECT_EQ(p.state, ScanState::finished);
    EXPECT_EQ(p.files_scanned, static_cast<std::uint64_t>(files));
    EXPECT_EQ(p.bytes_scanned, bytes);
    EXPECT_EQ(threats_by_path(p), want);
    // The map above hides repeats of a path; comparing the sizes shows that no threat was listed
    // twice.
    EXPECT_EQ(p.detections.size(), want.size());
}

// Between the listing and the read a file may go, or be swapped for a link
// to something outside the tree: neither stops the scan, and the link is
// never read through.
TEST_F(ScanJobTest, FilesThatVanishOrAreSwappedMidScanAreLeftOut) {
    put("Datos/a.txt", "x");
    put("Datos/eicar.com", eicar());
    put("Datos/se-va.com", eicar());
    // Harmless when listed. A finding under this name could come just from reading through the
    // link put in its place.
    put("Datos/cambiado.com", "limpio");
    const fs::path outside = put("Fuera/eicar.com", eicar());
    // The hook runs after the folder was listed and before the file is opened, which is exactly
    // the gap this test needs.
    probe_state.at_each = [&](std::string_view path) {
        // The scan reports Windows paths; the part after the last backslash is the file name,
        // which is then looked up in the host folder.
        const fs::path host = drive / "Datos" / std::string(path.substr(path.rfind('\\') + 1));
        if (path.ends_with("se-va.com")) fs::remove(host);
        if (path.ends_with("cambiado.com")) {
            fs::remove(host);
            fs::create_symlink(outside, host);
        }
    };
    const auto p = scan(ScanKind::custom, "C:\\Datos");
    EXPECT_EQ(p.state, ScanState::finished);
    // The removed and the swapped file still count: a file is counted when its turn comes, whether
    // or not it could be read.
    EXPECT_EQ(p.files_scanned, 4u);
    EXPECT_EQ(threats_by_path(p),
              (std::map<std::string, std::string>{{"C:\\Datos\\eicar.com", "Veldrin.EICAR_Test_File"}}));
}

TEST_F(ScanJobTest, AFileThatCannotBeReadIsCountedAndLeftOut) {
    // Permission bits do not stop root from reading, so the file below would be detected.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    put("Datos/eicar.com", eicar());
    const fs::path closed = put("Datos/cerrado.com", eicar());
    fs::permissions(closed, fs::perms::none);
    const auto p = scan(ScanKind::custom, "C:\\Datos");
    fs::permissions(closed, fs::perms(0600));
    EXPECT_EQ(p.state, ScanState::finished);
    EXPECT_EQ(p.files_scanned, 2u);
    EXPECT_EQ(threats_by_path(p),
              (std::map<std::string, std::string>{{"C:\\Datos\\eicar.com", "Veldrin.EICAR_Test_File"}}));
}

TEST_F(ScanJobTest, CancelStopsInsideTheReadOfALargeFile) {
    auto token = test::make_token(test::pack_payload(1, "rule Cola { strings: $a = \"COLA-MALA\" condition: $a }"));
    ASSERT_TRUE(install_security_pack(*state(), token));
    // The text the rule looks for sits behind 48 MiB of filler, so it is found only if the file is
    // read to its end.
    put("Datos/grande.bin", std::string(48u << 20, 'x') + "COLA-MALA");
    // The cancel comes from the scan thread itself, just before the read. The file is still
    // counted, and the empty list shows that the read was cut short.
    probe_state.at_each = [&](std::string_view) { cancel_security_scan(*state()); };
    const auto p = scan(ScanKind::custom, "C:\\Datos");
    EXPECT_EQ(p.state, ScanState::cancelled);
    EXPECT_EQ(p.files_scanned, 1u);
    EXPECT_TRUE(p.detections.empty());
}

// A request remembered from an idle moment would end the next scan as cancelled. Both such moments
// are tried: before any scan and after one has finished.
TEST_F(ScanJobTest, ALateCancelDoesNotStopTheNextScan) {
    put("Datos/eicar.com", eicar());
    op_scan_cancel(*state());  // no scan running: nothing happens
    EXPECT_EQ(scan(ScanKind::custom, "C:\\Datos").state, ScanState::finished);
    op_scan_cancel(*state());  // after the end
    const auto again = scan(ScanKind::custom, "C:\\Datos");
    EXPECT_EQ(again.state, ScanState::finished);
    EXPECT_EQ(again.detections.size(), 1u);  // the new scan starts with an empty list
}

TEST_F(ScanJobTest, AStartIsRefusedUntilTheEndHasBeenReported) {
    put("Datos/eicar.com", eicar());
    // Captured by reference in the end callback, so it has to outlive the report; the wait near
    // the end of the test sees to that.
    Gate in_report;
    // Started directly rather than through the fixture's `start`, so that the test can supply an
    // end callback that blocks.
    ASSERT_TRUE(start_security_scan(state(), site(), ScanKind::custom, std::string("C:\\Datos"),
                                    [&](const ScanEnd&) { in_report.wait_here(); }));
    ASSERT_TRUE(in_report.wait_reached());
    const auto finished = progress();
    // The state already reads finished while the report is still being delivered, so a reader of
    // the progress can see the end before a new start is accepted.
    EXPECT_EQ(finished.state, ScanState::finished);
    auto refused = start(ScanKind::custom, std::string("C:\\Datos"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (vd::Error{vd::ErrorCode::busy, "ya hay un análisis en marcha"}));
    // The refused start must not clear the result of the scan that has just finished.
    EXPECT_EQ(progress(), finished);
    in_report.release();
    ASSERT_TRUE(wait_scan_end());
    // With the report delivered a start succeeds again. This scan is left running and `TearDown`
    // waits for it.
    EXPECT_TRUE(start(ScanKind::custom, std::string("C:\\Datos")));
}

// --- external engines in a scan ---------------------------------------------------------

class ScanEnginesTest : public ScanJobTest {
protected:
    void SetUp() override {
        ScanJobTest::SetUp();
        // A fatal failure in `SetUp` keeps the test body from running, including in the tests that
        // use just Defender.
        ASSERT_TRUE(fs::exists(test::debian_clamscan)) << "clamav missing: run scripts/install-deps";
    }
    // One MD5 hash signature per file, in the data directory's clamav-db.
    void clamav_finds(const fs::path& file, const std::string& name) {
        const std::vector<std::string> argv{"md5sum", file.string()};
        auto run = platform::run_program(argv);
        ASSERT_TRUE(run && run->exit_code == 0);
        // A ClamAV `.hdb` line is the MD5 digest, the file size and the signature name, joined by
        // colons. The digest is the first 32 characters that `md5sum` prints, and the size must
        // match too.
        put_clamav_db("prueba.hdb", run->out.substr(0, 32) + ":" + std::to_string(fs::file_size(file)) + ":" + name +
                                        "\n");
    }
    // Defender answered in-process, recording the roots it was given.
    std::shared_ptr<std::vector<std::string>> add_defender(std::string output, int exit_code) {
        // Shared because the registered answer keeps its own copy of the pointer: the scan thread
        // appends to the same list that the test reads afterwards.
        auto roots = std::make_shared<std::vector<std::string>>();
        runner->add_builtin("C:\\Program Files\\Windows Defender\\MpCmdRun.exe",
                            [=](std::span<const std::string> args) {
                                // The path to scan is taken as the last argument, so each call
                                // adds one root, in the order of the calls.
                                roots->push_back(args.back());
                                platform::RunOutput out;
                                out.exit_code = exit_code;
                                out.out = output;
                                return out;
                            });
        return roots;
    }
};

TEST_F(ScanEnginesTest, AFileFoundByBothEnginesCarriesBothIds) {
    config.clamscan = test::debian_clamscan;
    const auto e = put("Datos/eicar.com", eicar());
    const auto only = put("Datos/sub/solo-clamav.bin", "esto solo lo conoce clamav\n");
    // The same bytes as the file above, so its signature matches here too. The absence of this
    // file from the result shows that exclusions also apply to what ClamAV finds.
    put("Datos/Excluido/tambien.bin", "esto solo lo conoce clamav\n");
    clamav_finds(e, "Eicar-Prueba");
    clamav_finds(only, "Solo-Prueba");
    exclude("C:\\Datos\\Excluido");
    const auto p = scan(ScanKind::custom, "C:\\Datos");
    EXPECT_EQ(p.state, ScanState::finished);
    EXPECT_EQ(p.message, std::nullopt);
    ASSERT_EQ(p.detections.size(), 2u);
    EXPECT_EQ(p.detections[0].path, "C:\\Datos\\eicar.com");
    // The engines' names are joined with the built-in one first, and its threat name is kept over
    // ClamAV's.
    EXPECT_EQ(p.detections[0].engine, "veldrin, clamav");
    EXPECT_EQ(p.detections[0].threat, "Veldrin.EICAR_Test_File");
    EXPECT_EQ(p.detections[0].sha256, sha256sum(e));
    EXPECT_EQ(p.detections[1].path, "C:\\Datos\\sub\\solo-clamav.bin");
    EXPECT_EQ(p.detections[1].engine, "clamav");
    // ClamAV adds `.UNOFFICIAL` to names from databases that it does not ship; the scan puts its
    // own prefix in front.
    EXPECT_EQ(p.detections[1].threat, "ClamAV.Solo-Prueba.UNOFFICIAL");
    // A file found by ClamAV alone has its size recorded but no hash.
    EXPECT_EQ(p.detections[1].sha256, std::nullopt);
    EXPECT_EQ(p.detections[1].size, fs::file_size(only));
    // The merged file leaves one history line.
    EXPECT_EQ(read_security_history(state()->folder()).size(), 2u);
}

TEST_F(ScanEnginesTest, AFailingClamavBecomesANoteAndTheScanStillFinishes) {
    // Stands in for a run that prints a hit and then fails: 2 is the exit code `clamscan` uses for
    // errors.
    config.clamscan = put_script("clamscan-roto", "echo '/x: Algo FOUND'\necho 'ERROR: base dañada' >&2\nexit 2\n");
    put("Datos/eicar.com", eicar());
    const auto p = scan(ScanKind::custom, "C:\\Datos");
    EXPECT_EQ(p.state, ScanState::finished);
    EXPECT_EQ(p.message, "ClamAV: ClamAV terminó con error 2: ERROR: base dañada");
    // The built-in finding survives the failure, and the hit printed for `/x` is not among the
    // results.
    EXPECT_EQ(p.detections.size(), 1u);
    EXPECT_EQ(ends->taken().at(0).status, "completed");
    // The failure appears in the message alone; the end is still reported as completed, without an
    // error.
    EXPECT_EQ(ends->taken().at(0).error, std::nullopt);
}

TEST_F(ScanEnginesTest, CancelEndsALongClamavRunAndDefenderNeverStarts) {
    // The script creates this file after printing its hit, so once it exists the output is already
    // written. It then turns into `sleep` through `exec`, leaving no shell in between for the
    // cancel to deal with.
    const std::string marker = (tmp.path() / "clamscan-corriendo").string();
    // Prints a hit, says it runs, then waits far longer than any test.
    config.clamscan = put_script("clamscan-lento", "echo \"$(echo \"$@\" | sed 's/.* -- //')/parcial.bin: Lento FOUND\"\n"
                                                   ": > '" + marker + "'\nexec sleep 600\n");
    // Registered to prove that it is not called: Defender's turn comes after ClamAV's, and the
    // cancel arrives before that.
    auto defender_roots = add_defender("", 0);
    // Harmless to the built-in rules, so the single finding at the end can come just from the
    // script.
    put("Datos/parcial.bin", "x");
    ASSERT_TRUE(start(ScanKind::custom, std::string("C:\\Datos")));
    // A bound on the wait, so a script that fails to start ends the test with a failure instead of
    // hanging it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(progress().stage, "ClamAV analizando…");
    EXPECT_EQ(progress().current, std::nullopt);
    op_scan_cancel(*state());
    ASSERT_TRUE(wait_scan_end());
    const auto p = progress();
    EXPECT_EQ(p.state, ScanState::cancelled);
    ASSERT_EQ(p.detections.size(), 1u);  // what it printed before the stop still counts
    EXPECT_EQ(p.detections[0].path, "C:\\Datos\\parcial.bin");
    EXPECT_EQ(p.detections[0].threat, "ClamAV.Lento");
    EXPECT_TRUE(defender_roots->empty());
    EXPECT_EQ(ends->taken().at(0).status, "cancelled");
}

TEST_F(ScanEnginesTest, DefenderScansEachExistingRootAndItsHitsMerge) {
    put("Users/ana/Desktop/eicar.com", eicar());
    fs::create_directories(drive / "Windows" / "Temp");
    // Exit code 2 together with a threat list is taken as a result, not as a failed run.
    auto roots = add_defender("Threat : Virus:DOS/EICAR_Test_File\nfile : C:\\Users\\ana\\Desktop\\eicar.com\n", 2);
    const auto p = scan(ScanKind::quick);
    // One call per root, and just for folders that exist: the profile has no Downloads, so none is
    // passed on.
    EXPECT_EQ(*roots, (std::vector<std::string>{"C:\\Users\\ana\\Desktop", "C:\\Windows\\Temp"}));
    // The same file found by both engines stays a single entry, credited to both.
    ASSERT_EQ(p.detections.size(), 1u);
    EXPECT_EQ(p.detections[0].engine, "veldrin, defender");
}

TEST_F(ScanEnginesTest, ExternalEnginesGetExcludedRootsButNeverLinkedOnes) {
    const fs::path outside = tmp.mkdir("fuera");
    std::ofstream(outside / "eicar.com") << eicar();
    fs::create_directories(drive / "Users" / "ana");
    fs::create_directory_symlink(outside, drive / "Users" / "ana" / "Downloads");
    fs::create_directories(drive / "Users" / "ana" / "Desktop");
    exclude("C:\\Users\\ana\\Desktop");
    auto roots = add_defender("Threat: X\nfile: C:\\Users\\ana\\Desktop\\a.exe\n", 2);
    const auto p = scan(ScanKind::quick);
    // The excluded Desktop is still handed to Defender, while the linked Downloads is not.
    EXPECT_EQ(*roots, (std::vector<std::string>{"C:\\Users\\ana\\Desktop"}));
    // Defender's hit lies under the exclusion and is dropped when the results are merged.
    EXPECT_TRUE(p.detections.empty());
    EXPECT_EQ(p.files_scanned, 0u);
}

TEST_F(ScanEnginesTest, AProfileBehindALinkLeadsNoEngineOutside) {
    config.clamscan = test::debian_clamscan;
    const fs::path outside = tmp.mkdir("fuera");
    fs::create_directories(outside / "Downloads");
    std::ofstream(outside / "Downloads" / "eicar.com") << eicar();
    // With this signature ClamAV would report the file if it were led through the link, so the
    // empty result means something.
    clamav_finds(outside / "Downloads" / "eicar.com", "Eicar-Prueba");
    fs::create_directories(drive / "Users");
    fs::create_directory_symlink(outside, drive / "Users" / "carl");
    put("Windows/Temp/limpio.txt", "nada");
    auto roots = add_defender("", 0);
    // Here the link is the profile folder and the Downloads inside it is a real folder, so looking
    // at the last part of the path alone would not reveal it.
    ASSERT_EQ(quick_scan_roots(*site()).size(), 2u);  // carl's Downloads counts as a root
    const auto p = scan(ScanKind::quick);
    EXPECT_TRUE(p.detections.empty());
    // Passing over the root leaves no note in the result.
    EXPECT_EQ(p.message, std::nullopt);
    EXPECT_EQ(*roots, std::vector<std::string>{"C:\\Windows\\Temp"});
}

}  // namespace
}  // namespace vd::security

namespace vd::security::test {
namespace {

// A user's own name that would read as "..\..": the detection and its
// quarantine are the file itself, never the root-only file the text leads to.
TEST_F(ScanJobTest, ANameHoldingABackslashIsQuarantinedByItsIdentity) {
    // The file the hostile name would lead to: from `C:\tmp\eve`, two steps up and then
    // `rootonly\precious.conf`.
    const fs::path precious = put("rootonly/precious.conf", "secreto");
    ::chmod((drive / "rootonly").c_str(), 0700);
    ::chmod(precious.c_str(), 0600);
    // On Linux a backslash is an ordinary character, so all that follows `eve/` is the name of one
    // single file.
    const fs::path hostile = put("tmp/eve/..\\..\\rootonly\\precious.conf", eicar());
    // When run as root the file is given to an unprivileged owner, to match a file that a user
    // created.
    if (::geteuid() == 0) ASSERT_EQ(::chown(hostile.c_str(), 65534, 65534), 0);
    const auto p = scan(ipc::ScanKind::custom, "C:\\tmp\\eve");
    ASSERT_EQ(p.detections.size(), 1u);
    // Backslashes inside the name are written as `%5C`, so each one left in the path is a real
    // separator.
    EXPECT_EQ(p.detections[0].path, "C:\\tmp\\eve\\..%5C..%5Crootonly%5Cprecious.conf");
    const auto result = quarantine_detection(*state(), site()->drives, {p.detections[0].id});
    EXPECT_EQ(result.done, std::vector<std::string>{p.detections[0].id});
    // The file itself has been moved away, and the one its name seems to point to keeps its
    // content.
    EXPECT_FALSE(fs::exists(hostile));
    std::ifstream in(precious);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secreto");
    const auto items = list_quarantine(state()->folder());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].original_path, p.detections[0].path);
}

// Detections come out in the walk's stack order: the entry listed last first.
TEST_F(ScanJobTest, DetectionsFollowTheWalksStackOrder) {
    for (const char* name : {"a.com", "b.com", "c.com", "d/e.com"}) put(std::string("Datos/") + name, eicar());
    std::vector<std::string> listed;
    // The listing order is up to the file system, so the test lists the folder itself and expects
    // that order reversed.
    for (const auto& e : fs::directory_iterator(drive / "Datos")) listed.push_back(e.path().filename().string());
    std::vector<std::string> expected;
    // A folder is entered when its turn comes, so `d\e.com` takes the place of `d` in the list
    // rather than coming after the plain files.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it)
        expected.push_back(*it == "d" ? "C:\\Datos\\d\\e.com" : "C:\\Datos\\" + *it);
    const auto p = scan(ipc::ScanKind::custom, "C:\\Datos");
    std::vector<std::string> got;
    for (const auto& d : p.detections) got.push_back(d.path);
    EXPECT_EQ(got, expected);
}

// A tree deeper than the walk goes is not left out silently: the result
// counts the folders it did not enter, and everything above them is scanned.
TEST_F(ScanJobTest, FoldersBeyondTheDepthLimitAreCountedInTheResult) {
    struct Case {
        std::vector<unsigned> chains;  // depth of each chain of folders below the root
        std::optional<std::string> message;
    };
    // A chain of 256 folders is walked whole. In one of 257 or 300 the folder at level 257 is not
    // entered and counts once, without those below it, so 300 gives 1 and not 44. Two chains of
    // 300 beside one of 100 give 2.
    const std::vector<Case> cases = {
        {{256}, std::nullopt},
        {{257}, "1 carpeta(s) a más de 256 niveles de profundidad no se analizaron"},
        {{300}, "1 carpeta(s) a más de 256 niveles de profundidad no se analizaron"},
        {{300, 300, 100}, "2 carpeta(s) a más de 256 niveles de profundidad no se analizaron"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Each case has its own root, so one scan does not see the folders of another.
        const std::string root = "Datos" + std::to_string(i);
        std::vector<std::string> expected;
        for (std::size_t k = 0; k < c.chains.size(); ++k) {
            // Chains in the same case get the folder names `d`, `e` and `f`, so they stay apart
            // below the root.
            const std::string folder(1, static_cast<char>('d' + k));
            const unsigned levels = c.chains[k];
            // The deepest folder that the walk enters: 256 for a chain of 300, and the chain's own
            // end for one of 100.
            const unsigned reached = std::min(levels, 256u);
            ASSERT_TRUE(make_folder_chain(drive / root, folder, levels,
                                          {{reached, "alcanzado.com", eicar()}, {levels, "fondo.com", eicar()}}));
            expected.push_back(chain_path("C:\\" + root, folder, reached) + "\\alcanzado.com");
            // In a chain of 300 the file at the bottom must be missing, while the one at level 256
            // is found. Up to 256 levels both lie in the same last folder and both are expected.
            if (levels <= 256) expected.push_back(chain_path("C:\\" + root, folder, levels) + "\\fondo.com");
        }
        // Both lists are sorted, as the order of the chains depends on how the file system lists
        // the root.
        std::sort(expected.begin(), expected.end());
        const auto p = scan(ipc::ScanKind::custom, "C:\\" + root);
        // Adds the root's name to the failures below, which tells the cases apart.
        SCOPED_TRACE(root);
        EXPECT_EQ(p.state, ipc::ScanState::finished);
        EXPECT_EQ(p.message, c.message);
        std::vector<std::string> got;
        for (const auto& d : p.detections) got.push_back(d.path);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace vd::security::test
