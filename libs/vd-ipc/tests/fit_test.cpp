// Replies that grow with the data, at ten times what a machine usually holds,
// fit one frame: the counts stay whole, each list keeps its first items.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vd/ipc/codec.hpp"
#include "vd/ipc/fit.hpp"
#include "vd/ipc/frame.hpp"

namespace vd::ipc {
namespace {

// A Windows path of about `width` characters, different for each n.
std::string path_of(std::size_t n, std::size_t width = 60) {
    // The fixed start is 30 characters with a six-digit n, and the 12 in the loop is the length of
    // the file name added last. Folders of 8 characters are added until the total reaches width,
    // so it overshoots by at most 7: a width of 60 gives 54 + 12 = 66, a width of 90 gives exactly
    // 90.
    std::string p = fmt::format("C:\\Users\\ana\\Documents\\{:06}\\", n);
    while (p.size() + 12 < width) p += "carpeta\\";
    return p + fmt::format("f{:06}.docx", n);
}

// Calls make with 0 to n - 1 in order, so an item depends only on its index. Building the same
// list again gives equal items, which the prefix check on a cut list relies on.
template <class T, class Make>
std::vector<T> many(std::size_t n, Make make) {
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
    return out;
}

// Gives equal summaries for equal arguments, so a test can build an uncut copy to compare with.
// The byte total covers the restored files only; failures add nothing to it.
RestoreSummary restore_of(std::size_t files, std::size_t failed) {
    RestoreSummary s;
    s.dest = "E:\\rescate";
    s.files = many<RestoredFile>(files, [](std::size_t i) {
        // Dropping the first 3 characters removes the drive prefix, so the rest can follow the
        // destination folder.
        return RestoredFile{fmt::format("m{}", i), "E:\\rescate\\" + path_of(i).substr(3), 4096};
    });
    s.failed = many<RestoreFailure>(failed, [](std::size_t i) {
        return RestoreFailure{fmt::format("f{}", i), "no se pudo leer el sector 123456 del volumen"};
    });
    s.bytes = 4096ull * files;
    return s;
}

// Fills both lists of the security status case. Each list starts again at index 0, so the same ids
// appear in both.
Detection detection_of(std::size_t i) {
    return Detection{fmt::format("d{}", i), path_of(i, 90), "Win.Trojan.Agent-1234567-0", "clamav",
                     std::string(64, 'a'), 123456, 1700000000, DetectionState::detected};
}

struct Case {
    std::string name;
    // Runs when the loop reaches the case, so the large replies are not all held in memory at
    // once.
    std::function<Reply()> make;
    // The number of items the reply holds before it is cut, all lists together.
    std::size_t items;
    // Set when a cut adds a note to the reply, which a later count sees as one more item. If 3,000
    // of 12,000 files were left out, the count afterwards would be 9,000 files plus 1 note, so
    // 9,001.
    bool has_notes = false;
};

// Each expected count is the sum over the lists that can be cut: 5,000 removed and 5,000 failed
// make 10,000. A new case must give the exact sum, since the test first checks it against what a
// cut to nothing reports.
std::vector<Case> cases() {
    return {
        {"process_list 4,000 processes",
         [] {
             return Reply{ProcessList{many<ProcessInfo>(4000, [](std::size_t i) {
                 return ProcessInfo{static_cast<std::uint32_t>(i + 1), 123456789, fmt::format("proceso-{}.exe", i),
                                    1u << 20, 1.5f, false};
             })}};
         },
         4000},
        {"startup_list 1,000 entries",
         [] {
             return Reply{StartupList{many<StartupEntry>(1000, [](std::size_t i) {
                 return StartupEntry{fmt::format("hkcu-run:{}", i), fmt::format("Programa {}", i),
                                     "\"" + path_of(i, 120) + "\" --background --minimized", StartupScope::user,
                                     "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", true, true};
             })}};
         },
         1000},
        {"uninstall list 4,000 applications",
         [] {
             return Reply{UninstallReply{UninstallReply::Apps{many<AppDto>(4000, [](std::size_t i) {
                 return AppDto{fmt::format("HKLM64:{{{:08X}-1234-5678-9ABC-DEF012345678}}", i),
                               fmt::format("Aplicación de ejemplo número {}", i), "Editorial de Software S.A.",
                               "10.2.33.4455", path_of(i, 50), 123456, "20240131", "machine", true, true};
             })}}};
         },
         4000},
        {"uninstall leftovers 5,000 items",
         [] {
             LeftoversDto l{"Aplicación", false, many<LeftoverDto>(5000, [](std::size_t i) {
                                return LeftoverDto{fmt::format("l{}", i), "folder", path_of(i, 80), {}, "high", 4096,
                                                   "Archivos", "Carpeta con el nombre de la aplicación"};
                            })};
             return Reply{UninstallReply{l}};
         },
         5000},
        {"uninstall removed 5,000 + 5,000 failures",
         [] {
             RemoveSummary r;
             r.removed = many<std::string>(5000, [](std::size_t i) { return fmt::format("l{}", i); });
             r.failed = many<RemoveFailure>(5000, [](std::size_t i) {
                 return RemoveFailure{fmt::format("l{}", i), path_of(i, 80), "El archivo está en uso por otro programa"};
             });
             r.bytes_freed = 1u << 30;
             return Reply{UninstallReply{r}};
         },
         10000},
        {"quarantine_list 2,000 items",
         [] {
             return Reply{SecurityReply{SecurityReply::QuarantineList{many<QuarantineItem>(2000, [](std::size_t i) {
                 return QuarantineItem{fmt::format("{:032x}", i), path_of(i, 300), "Win.Trojan.Agent-1234567-0",
                                       "clamav", 123456, 1700000000};
             })}}};
         },
         2000},
        {"security history 10,000 events",
         [] {
             return Reply{SecurityReply{SecurityReply::History{many<HistoryEntry>(10000, [](std::size_t i) {
                 return HistoryEntry{1700000000 + i, "quarantined", path_of(i, 90), "Win.Trojan.Agent-1234567-0",
                                     "clamav", "scan"};
             })}}};
         },
         10000},
        {"security status 5,000 detections + 1,000 real-time events",
         [] {
             SecurityStatus s;
             // The engine entry is not part of the expected count: 5,000 detections and 1,000
             // events already make the 6,000.
             s.engines = {{"clamav", "ClamAV", true, "1.0"}};
             s.progress.state = ScanState::finished;
             s.progress.files_scanned = 3000000;
             s.progress.detections = many<Detection>(5000, detection_of);
             s.realtime_events = many<Detection>(1000, detection_of);
             return Reply{SecurityReply{s}};
         },
         6000},
        {"bin_list 10,000 items",
         [] {
             return Reply{RecoverReply{RecoverReply::Bin{many<BinItemDto>(10000, [](std::size_t i) {
                 return BinItemDto{fmt::format("$RAB{:05}.docx", i), fmt::format("f{:06}.docx", i), path_of(i), 4096,
                                   1700000000, false};
             })}}};
         },
         10000},
        {"recover restored 12,000 files + 1,000 failures",
         [] { return Reply{RecoverReply{restore_of(12000, 1000)}}; }, 13000},
        {"recover status keeping 12,000 restored files",
         [] {
             RecoverStatus s{RecoverPhase::done, RecoverMode::deep, "Disco 0", 12000, 12000, 12000, "Listo",
                             restore_of(12000, 0), {}};
             return Reply{RecoverReply{s}};
         },
         12000, true},
        {"recover results page asking 100,000",
         [] {
             RecoverReply::Results r;
             // The total is larger than the list because a page carries only part of the results;
             // the expected count is that of the page, 100,000.
             r.total = 250000;
             r.items = many<RecoverItem>(100000, [](std::size_t i) {
                 return RecoverItem{fmt::format("m{}", i), fmt::format("f{:06}.jpg", i), path_of(i), 4096, 1700000000,
                                    "good", 100, "Imágenes", {}};
             });
             return Reply{RecoverReply{r}};
         },
         100000},
        {"history page of 200 long records",
         [] {
             OpPage p;
             p.total = 100000;
             // Few items but long ones: 200 summaries of 8,000 bytes are 1,600,000 bytes, more
             // than the 1,048,576 of a frame, so this page has to be cut.
             p.entries = many<OpRecord>(200, [](std::size_t i) {
                 return OpRecord{fmt::format("{:032x}", i), 1700000000, 1700000100, "clean", "run", "ok",
                                 std::string(8000, 's'), {}, path_of(i)};
             });
             return Reply{HistoryReply{p}};
         },
         200},
        {"manage log of 20 entries with long kinds",
         [] {
             ManageState s;
             // Twenty kinds of 100,000 bytes make 2,000,000 bytes, so even a list this short must
             // lose items. The cut has to go by encoded size, not by the number of items.
             s.log = many<ManageLog>(20, [](std::size_t i) {
                 return ManageLog{1700000000 + i, std::string(100000, 'k'), false, "tipo de orden desconocido"};
             });
             return Reply{s};
         },
         20},
    };
}

// Takes the reply by value, so the cut to nothing empties a copy and the caller's reply stays
// whole.
std::size_t list_items(Reply reply) {
    // Cutting to a limit of 0 leaves everything out and says how much that was.
    return fit_reply(1, reply, 0);
}

TEST(FitReply, EveryGrowingReplyAtTenTimesItsDataFitsOneFrame) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Reply reply = c.make();
        const std::string before = response_text(1, reply);
        // Guards the checks that follow: a list that the cut does not visit would make this count
        // too low, and its growth would go unlimited.
        ASSERT_EQ(list_items(reply), c.items) << "the list of this reply is visited";

        // The cut changes the reply in place and returns how many items it dropped. The id passed
        // here matches the one given to response_text, so both work on the same response.
        const std::size_t left_out = fit_reply(1, reply);
        const std::string after = response_text(1, reply);
        std::printf("%-60s %9zu bytes -> %9zu bytes, %6zu of %6zu items left out\n", c.name.c_str(), before.size(),
                    after.size(), left_out, c.items);
        EXPECT_LE(after.size(), MAX_FRAME_LEN);
        // Nothing is cut from what fits already.
        if (before.size() <= MAX_FRAME_LEN) EXPECT_EQ(left_out, 0u);
        else EXPECT_GT(left_out, 0u);
        // What is kept is read back, and each kept item is the one the list began with.
        auto read = read_response(after);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        // Compares with the reply after the cut, so this proves that the shortened text still
        // decodes to the same values.
        EXPECT_EQ(read->reply, reply);
        // The one note a recovery status gets is the only item added.
        EXPECT_EQ(list_items(reply), c.items - left_out + (c.has_notes && left_out ? 1 : 0));
    }
}

TEST(FitReply, TheCutKeepsTheFirstItemsAndTheCounts) {
    // The 44-byte reason alone makes 30,000 failures take 1,320,000 bytes, more than a whole
    // frame, so the failures cannot all fit even without a single restored file.
    Reply reply{RecoverReply{restore_of(12000, 30000)}};
    fit_reply(7, reply);
    const auto& s = std::get<RestoreSummary>(std::get<RecoverReply>(reply.value).value);
    // Built afresh because the reply above has already been cut in place.
    const RestoreSummary whole = restore_of(12000, 30000);
    EXPECT_EQ(s.bytes, whole.bytes);
    EXPECT_EQ(s.dest, whole.dest);
    // Failures are given room first: here they take all of it.
    ASSERT_FALSE(s.failed.empty());
    EXPECT_TRUE(s.files.empty());
    // Compares only as many items as were kept, so it checks for a prefix. An empty list would
    // pass too, which is why the list is first required to hold something.
    EXPECT_TRUE(std::equal(s.failed.begin(), s.failed.end(), whole.failed.begin()));
}

TEST(FitReply, ARecoveryStatusSaysHowManyItemsItLeftOut) {
    // Starts with one note of its own, so the test can tell a note that is appended from one that
    // replaces what was there.
    RecoverStatus status{RecoverPhase::done, RecoverMode::deep, "Disco 0", 1, 1, 1, "Listo", restore_of(12000, 0),
                         {"Aviso"}};
    Reply reply{RecoverReply{status}};
    const std::size_t left_out = fit_reply(1, reply);
    // Without a cut no note would be added, and the checks on the second note would have nothing
    // to read.
    ASSERT_GT(left_out, 0u);
    const auto& s = std::get<RecoverStatus>(std::get<RecoverReply>(reply.value).value);
    ASSERT_EQ(s.notes.size(), 2u);
    EXPECT_EQ(s.notes[0], "Aviso");
    EXPECT_EQ(s.notes[1], cut_note(left_out));
    // There are no failures in this status, so every item left out is a restored file: with 2,000
    // left out, 10,000 must remain.
    EXPECT_EQ(s.restore->files.size() + left_out, 12000u);
    // Measured with the added note in place, so the note has to fit in the frame along with the
    // files that were kept.
    EXPECT_LE(response_text(1, reply).size(), MAX_FRAME_LEN);
}

TEST(FitReply, AReplyThatFitsIsLeftAsItIs) {
    // Exactly the frame: the limit itself is valid.
    Reply reply{SecurityReply{SecurityReply::Exclusions{{"C:\\a"}}}};
    // Size of the response around a path of 4 characters, including the extra byte that escaping
    // its backslash takes.
    const std::size_t fixed = response_text(1, reply).size();
    // A reference into the reply itself: changing the path through it changes what is measured,
    // and the cut shows through it as well.
    auto& paths = std::get<SecurityReply::Exclusions>(std::get<SecurityReply>(reply.value).value).paths;
    // The new path has MAX_FRAME_LEN - fixed + 4 characters against the old 4, and the added ones
    // are plain letters of one byte each. The text therefore grows by exactly MAX_FRAME_LEN -
    // fixed and lands on the limit.
    paths[0] = "C:\\" + std::string(MAX_FRAME_LEN - fixed + 4 - 3, 'a');
    ASSERT_EQ(response_text(1, reply).size(), MAX_FRAME_LEN);
    const Reply copy = reply;
    EXPECT_EQ(fit_reply(1, reply), 0u);
    EXPECT_EQ(reply, copy);
    // One byte more and the one item goes.
    paths[0] += "b";
    // Items are dropped whole and never shortened, so a single byte too many costs the only path
    // in the list.
    EXPECT_EQ(fit_reply(1, reply), 1u);
    EXPECT_TRUE(paths.empty());
}

}  // namespace
}  // namespace vd::ipc
