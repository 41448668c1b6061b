// The recovery job frame: the busy guard and its cancel flags, the checks of
// a source, the ends of a scan job, and paging and filtering results.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "disk_tools.hpp"
#include "memory_source.hpp"
#include "vd/recover/scan_job.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::recover {
namespace {

namespace fs = std::filesystem;

// Checks the shared job state first, then the opening and naming of sources, the paging of a
// stored result, and finally whole scans. A RecoveryState holds the status, the single job slot
// and the last result; claiming the slot yields a cancel flag for that job alone. The scan tests
// call run_recover_scan in place on image files, so status, result and closing record can be read
// as soon as it returns. Only a completed scan replaces the stored result, and the tests prove
// that by comparing pointers, not contents.
ipc::RecoverStatus scanning_status() {
    ipc::RecoverStatus s;
    s.phase = ipc::RecoverPhase::scanning;
    s.message = "Preparando";
    return s;
}

TEST(RecoveryStateSlot, OneJobAtATimeAndALateCancelNeverStopsTheNext) {
    RecoveryState state;
    EXPECT_EQ(state.status(), ipc::RecoverStatus{});  // idle, no mode, zeros, no restore, no notes
    state.cancel();                                  // nothing running: no error, nothing visible
    EXPECT_EQ(state.status(), ipc::RecoverStatus{});

    auto first = state.claim_slot(scanning_status());
    ASSERT_TRUE(first);
    EXPECT_TRUE(state.busy());
    EXPECT_EQ(state.status().phase, ipc::RecoverPhase::scanning);
    // The refused claim passes an idle status, and the phase checked below is still scanning: a
    // refusal must not touch the running job's status.
    auto second = state.claim_slot(ipc::RecoverStatus{});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (vd::Error{vd::ErrorCode::busy, "ya hay un análisis o una recuperación en marcha"}));
    EXPECT_EQ(state.status().phase, ipc::RecoverPhase::scanning);

    // Cancelling reaches the flag handed to the first job. After the release the same call has no
    // job to act on, and it must leave no mark that the third claim would inherit, so that flag
    // starts false.
    state.cancel();
    EXPECT_TRUE((*first)->load());
    state.release_slot();
    state.cancel();  // late: the first job is over
    auto third = state.claim_slot(scanning_status());
    ASSERT_TRUE(third);
    EXPECT_FALSE((*third)->load());
    state.release_slot();
}

TEST(OpenScanSource, ChecksTheTargetByKind) {
    vd::test::TempDir dir;
    const fs::path image = dir.path() / "disco.img";
    test::make_sparse(image, 1 << 20);
    // One image serves both as volume C and as disk 2, so volume and disk targets open without
    // real devices.
    auto devices = platform::DeviceMap::parse(fmt::format("C={0},2={0}", image.string()));
    ASSERT_TRUE(devices);
    // Maps C: to the temporary folder, which makes "C:\disco.img" resolve to the image created
    // above.
    auto drives = platform::DriveMap::from_list({{'C', dir.path().string()}});
    ASSERT_TRUE(drives);
    struct Case {
        ipc::SourceKind kind;
        std::string target;
        std::string code;  // empty: opens
        std::string message;
    };
    // Volume targets are measured in characters, not bytes: "ñ" takes two bytes and "€" three, yet
    // each counts as one wrong letter (bad_format), while "ñ" twice or "cd" is the wrong length
    // (bad_request). Disk numbers may carry a plus but no minus or space, and 4294967296 is one
    // more than 32 bits hold. "C:disco.img" lacks the backslash after the colon, so it is not a
    // full path.
    const Case cases[] = {
        {ipc::SourceKind::volume, "c", "", ""},
        {ipc::SourceKind::volume, "1", "bad_format", "formato no válido: letra de unidad no válida"},
        {ipc::SourceKind::volume, "\xc3\xb1", "bad_format", "formato no válido: letra de unidad no válida"},
        {ipc::SourceKind::volume, "\xe2\x82\xac", "bad_format", "formato no válido: letra de unidad no válida"},
        {ipc::SourceKind::volume, "\xc3\xb1\xc3\xb1", "bad_request", "unidad no válida"},
        {ipc::SourceKind::volume, "\xc3", "bad_format", "formato no válido: letra de unidad no válida"},
        {ipc::SourceKind::volume, "cd", "bad_request", "unidad no válida"},
        {ipc::SourceKind::volume, "", "bad_request", "unidad no válida"},
        {ipc::SourceKind::disk, "+2", "", ""},
        {ipc::SourceKind::disk, "2", "", ""},
        {ipc::SourceKind::disk, "-2", "bad_request", "número de disco no válido"},
        {ipc::SourceKind::disk, " 2", "bad_request", "número de disco no válido"},
        {ipc::SourceKind::disk, "4294967296", "bad_request", "número de disco no válido"},
        {ipc::SourceKind::disk, "", "bad_request", "número de disco no válido"},
        {ipc::SourceKind::image, "C:\\disco.img", "", ""},
        {ipc::SourceKind::image, "disco.img", "bad_request", "indica la ruta completa de la imagen"},
        {ipc::SourceKind::image, "C:disco.img", "bad_request", "indica la ruta completa de la imagen"},
        {ipc::SourceKind::image, "C:\\", "bad_format", "formato no válido: la ruta no es un archivo de imagen"},
    };
    for (const Case& c : cases) {
        auto opened = open_scan_source(*drives, *devices, {c.kind, c.target});
        if (c.code.empty()) {
            EXPECT_TRUE(opened) << c.target << ": " << (opened ? "" : opened.error().message);
            // Only a volume has a drive letter to report; a disk or an image leaves it unset, even
            // when the image lies on C:.
            if (opened) EXPECT_EQ(opened->drive_letter.has_value(), c.kind == ipc::SourceKind::volume);
        } else {
            ASSERT_FALSE(opened) << c.target;
            EXPECT_EQ(wire_name(opened.error().code), c.code) << c.target;
            EXPECT_EQ(opened.error().message, c.message) << c.target;
        }
    }
}

// The volume letter is shown in upper case, while disk and image targets appear exactly as given,
// including the plus sign.
TEST(SourceLabel, ByKind) {
    EXPECT_EQ(source_label({ipc::SourceKind::volume, "c"}), "Unidad C:");
    EXPECT_EQ(source_label({ipc::SourceKind::disk, "+2"}), "Disco +2");
    EXPECT_EQ(source_label({ipc::SourceKind::image, "D:\\copias\\disco.img"}), "D:\\copias\\disco.img");
}

// A stored result of `n` items named by their position.
SharedScanResult result_of(std::size_t n) {
    auto r = std::make_shared<RecoverScanResult>();
    for (std::size_t i = 0; i < n; ++i) {
        ipc::RecoverItem item;
        // Ids begin at 24, so an id is never equal to its position: position 0 is d24 and position
        // 3 is d27.
        item.id = fmt::format("d{}", i + 24);
        // Positions 0, 3, 6 and so on are photos, which gives 1000 photos and 2000 documents out
        // of 3000.
        const bool photo = i % 3 == 0;
        item.name = photo ? fmt::format("img{}.jpg", i) : fmt::format("doc{}.txt", i);
        item.path = (photo ? "Fotos\\Año\\" : "Docs\\") + item.name;
        item.category = photo ? "imagen" : "documento";
        r->items.push_back(std::move(item));
        // Keeps `backing` in step with `items`, one entry for each.
        r->backing.emplace_back(ByteRange{i, 1});
    }
    r->index_items();
    return r;
}

TEST(ResultsPage, PagesAndFilters) {
    RecoveryState state;
    auto none = recover_results_page(state, 0, 10, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), (vd::Error{vd::ErrorCode::no_scan, "primero hay que analizar una unidad"}));

    state.store_last_scan(result_of(3000));
    struct Case {
        std::uint32_t offset, limit;
        std::optional<std::string> query;
        std::uint32_t total;
        std::size_t page;
        std::string first_id;
    };
    // A limit of 0 is raised to 1 and one of 5000 lowered to 1000. An offset past the end gives an
    // empty page but keeps the total. Queries are trimmed, a blank one filters nothing, and the
    // offset counts matches: offset 1 among the photos is position 3, d27. "Imagen" occurs only in
    // the category and "docs\doc1." only in one path, since doc10.txt has no dot after the 1.
    const Case cases[] = {
        {0, 0, std::nullopt, 3000, 1, "d24"},
        {0, 5000, std::nullopt, 3000, 1000, "d24"},
        {2990, 50, std::nullopt, 3000, 10, "d3014"},
        {5000, 10, std::nullopt, 3000, 0, ""},
        {0, 10, "   ", 3000, 10, "d24"},
        {0, 10, "Imagen", 1000, 10, "d24"},
        {1, 10, " IMAGEN ", 1000, 10, "d27"},
        {0, 1000, "AÑO\\", 1000, 1000, "d24"},  // Unicode lower case on both sides
        {0, 10, "docs\\doc1.", 1, 1, "d25"},
        {0, 10, "nada así", 0, 0, ""},
    };
    for (const Case& c : cases) {
        auto page = recover_results_page(state, c.offset, c.limit, c.query);
        ASSERT_TRUE(page);
        SCOPED_TRACE(c.query.value_or("(sin filtro)"));
        EXPECT_EQ(page->items.size(), c.page);
        EXPECT_EQ(page->total, c.total);
        // front() must not be called on an empty page, so a wrong page size is left to the check
        // above to report.
        if (!c.first_id.empty() && !page->items.empty()) EXPECT_EQ(page->items.front().id, c.first_id);
    }
}

struct Closed {
    std::vector<std::string> lines;
    JobFinished callback() {
        // The lambda refers to this object, which therefore has to outlive the job that holds the
        // callback.
        return [this](std::string_view key, std::string_view status, std::string_view summary,
                      std::optional<std::string_view> error) {
            lines.push_back(fmt::format("{}|{}|{}|{}", key, status, summary, error.value_or("-")));
        };
    }
};

RecoverScanJob job_on(const std::shared_ptr<RecoveryState>& state, SharedSource device, ipc::RecoverMode mode) {
    // Each job gets a fresh cancel flag of its own and does not claim the state's slot, so several
    // can run one after another on the same state.
    return {{ipc::SourceKind::image, "C:\\img"}, state, std::move(device), std::make_shared<std::atomic<bool>>(false),
            std::nullopt, mode};
}

TEST(ScanJob, ACancelledOrFailedScanKeepsTheEarlierResults) {
    VD_REQUIRE_TOOLS("mkntfs");
    vd::test::TempDir dir;
    const fs::path image = dir.path() / "ntfs.img";
    test::make_sparse(image, 8 << 20);
    // -F makes mkntfs accept a regular file in place of a block device, and -f skips the slow
    // zeroing and bad sector check.
    ASSERT_EQ(test::run_tool({"mkntfs", "-F", "-q", "-f", image.string()}).exit_code, 0);
    vd::unique_fd fd{::open(image.c_str(), O_RDONLY | O_CLOEXEC)};
    SharedSource source = *source_from_fd(std::move(fd), image.string());

    auto state = std::make_shared<RecoveryState>();
    // Kept as a pointer so that later checks can tell whether the very same result is still
    // stored.
    const SharedScanResult earlier = result_of(5);
    state->store_last_scan(earlier);
    Closed closed;

    RecoverScanJob cancelled = job_on(state, source, ipc::RecoverMode::deleted);
    // Set before the run, so the scan is cancelled from its first check and the outcome does not
    // depend on timing.
    cancelled.cancel->store(true);
    run_recover_scan(std::move(cancelled), closed.callback());
    EXPECT_EQ(state->status().phase, ipc::RecoverPhase::cancelled);
    EXPECT_EQ(state->status().message, "Cancelado");
    EXPECT_EQ(state->last_scan(), earlier);

    // A source without NTFS fails the deleted-file scan.
    const fs::path blank = dir.path() / "blank.img";
    // A sparse file reads as zeros, so there is no NTFS boot sector to find.
    test::make_sparse(blank, 1 << 20);
    vd::unique_fd blank_fd{::open(blank.c_str(), O_RDONLY | O_CLOEXEC)};
    run_recover_scan(job_on(state, *source_from_fd(std::move(blank_fd), blank.string()), ipc::RecoverMode::deleted),
                     closed.callback());
    EXPECT_EQ(state->status().phase, ipc::RecoverPhase::failed);
    EXPECT_EQ(state->last_scan(), earlier);

    // A fresh NTFS volume has nothing deleted: done, with no items.
    run_recover_scan(job_on(state, source, ipc::RecoverMode::deleted), closed.callback());
    EXPECT_EQ(state->status().phase, ipc::RecoverPhase::done);
    EXPECT_EQ(state->status().message, "Análisis terminado");
    EXPECT_EQ(state->status().done, state->status().total);
    ASSERT_TRUE(state->last_scan());
    // The finished scan stores a new object even though it found nothing: an empty result also
    // replaces the earlier one.
    EXPECT_NE(state->last_scan(), earlier);
    EXPECT_TRUE(state->last_scan()->items.empty());
    // The result keeps the source it was scanned from, which later restores and previews read
    // their bytes through.
    EXPECT_EQ(state->last_scan()->source, source);

    // One record per run, in order. Only the completed scan has a summary and only the failed one
    // an error; cancelling leaves both out.
    EXPECT_EQ(closed.lines, (std::vector<std::string>{
                                "recover_scan|cancelled||-",
                                "recover_scan|failed||Esta unidad no es NTFS. Para FAT/exFAT usa el análisis profundo, que busca por firmas de archivo.",
                                "recover_scan|completed|0 elemento(s) encontrados|-",
                            }));
    EXPECT_FALSE(state->busy());
}

}  // namespace
}  // namespace vd::recover
