// Restoring items backed by byte ranges of a source (as carved files are):
// the copy, the refusals of the call, per-file failures that leave nothing
// behind, the summary and the operation record, and cancelling.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "disk_tools.hpp"
#include "memory_source.hpp"
#include "restore_probe.hpp"
#include "vd/recover/preview.hpp"
#include "vd/recover/restore.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::recover {
namespace {

namespace fs = std::filesystem;

// Runs the restore job and the preview against an in-memory source of repeatable random bytes,
// with temporary host folders mapped as drives. The fixture publishes a scan result in a shared
// RecoveryState; a restore finds the requested ids there, writes into d/Rescate and reports its
// end through a callback that becomes one text line in closed_. A job begun with start() has to be
// waited for before its files, closed_ or final status are read, while the cancelled job runs in
// place. Storing another result replaces what later requests see.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 gen(42);
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

struct Item {
    std::string id, name, health;
    ByteRange range;
    std::optional<std::string> note;
};

class RestoreRanges : public ::testing::Test {
protected:
    // An odd size, 3,145,851 bytes, so a copy cannot come out right by handling whole mebibytes
    // only.
    static constexpr std::size_t source_size = 3 * 1024 * 1024 + 123;

    void SetUp() override {
        fs::create_directories(root_.path() / "d/Rescate");
        fs::create_directories(root_.path() / "e");
        drives_ = *platform::DriveMap::from_list(
            {{'D', (root_.path() / "d").string()}, {'E', (root_.path() / "e").string()}});
        bytes_ = random_bytes(source_size);
        // The GIF signature lets the preview test have this data recognised as a picture; the
        // other bytes stay random.
        bytes_[0] = 'G', bytes_[1] = 'I', bytes_[2] = 'F', bytes_[3] = '8';
        store({
            {"c1", "todo.gif", "unknown", {0, source_size}},
            {"c2", "trozo.bin", "unknown", {1000, 5000}},
            {"c3", "corto.bin", "unknown", {source_size - 10, 100}},  // runs past the end
            {"c4", "cifrado.doc", "unsupported", {0, 10}, "cifrado con EFS"},
            {"c5", "vacio.bin", "unknown", {0, 0}},
        });
    }

    // Replaces the last scan with one built from `items`. The item's size is the length its range
    // claims, even where the source is shorter: c3 says 100 bytes though only 10 exist.
    void store(const std::vector<Item>& items, std::optional<char> letter = std::nullopt,
               ipc::RecoverMode mode = ipc::RecoverMode::deep) {
        auto r = std::make_shared<RecoverScanResult>();
        for (const Item& i : items) {
            ipc::RecoverItem item;
            item.id = i.id;
            item.name = i.name;
            item.size = i.range.length;
            item.health = i.health;
            item.note = i.note;
            r->items.push_back(item);
            // Entry i of `backing` belongs to entry i of `items`, so both lists must grow
            // together.
            r->backing.emplace_back(i.range);
        }
        // Indexing waits until the list is complete, and comes before the result is handed to the
        // state that jobs read.
        r->index_items();
        r->source = test::memory_source(bytes_);
        r->drive_letter = letter;
        r->mode = mode;
        state_->store_last_scan(std::move(r));
    }

    vd::Status start(std::vector<std::string> ids, std::string dest = "D:\\Rescate", bool allow = false) {
        // The state is passed as a shared pointer and the callback refers to the fixture, so a
        // test that starts a job has to wait for its end before the fixture goes away.
        return start_recover_restore(state_, drives_, platform::DeviceMap{}, std::move(ids), dest, allow, closed_callback());
    }

    JobFinished closed_callback() {
        // The views are formatted into an owned string at once, so nothing in closed_ depends on
        // the job's memory. A missing error shows as "-", which tells it apart from an empty one.
        return [this](std::string_view key, std::string_view status, std::string_view summary,
                      std::optional<std::string_view> error) {
            closed_.push_back(fmt::format("{}|{}|{}|{}", key, status, summary, error.value_or("-")));
        };
    }

    // Polls the busy flag. Tests read closed_ without a lock after this returns, so they rely on
    // the callback having run before the job gives up its slot.
    void wait_until_idle() {
        // Bounds a hang only.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (state_->busy() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        ASSERT_FALSE(state_->busy());
    }

    std::vector<std::string> files_in_destination() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_.path() / "d/Rescate")) names.push_back(e.path().filename());
        // Directory order is unspecified, so the names are sorted for comparison. A space sorts
        // before a dot, which puts "trozo (1).bin" ahead of "trozo.bin".
        std::sort(names.begin(), names.end());
        return names;
    }

    vd::test::TempDir root_;
    platform::DriveMap drives_;
    std::vector<std::uint8_t> bytes_;
    std::shared_ptr<RecoveryState> state_ = std::make_shared<RecoveryState>();
    std::vector<std::string> closed_;
};

TEST_F(RestoreRanges, CopiesEachRangeAndListsEachFailure) {
    // c2 is asked for twice on purpose: each request counts on its own, so done and total are 6
    // although only five different items exist.
    ASSERT_TRUE(start({"c1", "c2", "c3", "c4", "c2", "c5"}));
    wait_until_idle();
    const ipc::RecoverStatus status = state_->status();
    EXPECT_EQ(status.phase, ipc::RecoverPhase::done);
    EXPECT_EQ(status.message, "Recuperación terminada");
    EXPECT_EQ(status.done, 6u);
    EXPECT_EQ(status.total, 6u);
    ASSERT_TRUE(status.restore);
    const std::string dest = "\\\\?\\D:\\Rescate";
    EXPECT_EQ(status.restore->dest, dest);
    // Files are listed in request order. The second c2 does not overwrite the first but gets "
    // (1)" before the extension, and the empty range of c5 still yields a file of 0 bytes.
    EXPECT_EQ(status.restore->files, (std::vector<ipc::RestoredFile>{
                                         {"c1", dest + "\\todo.gif", source_size},
                                         {"c2", dest + "\\trozo.bin", 5000},
                                         {"c2", dest + "\\trozo (1).bin", 5000},
                                         {"c5", dest + "\\vacio.bin", 0},
                                     }));
    // c3 starts 10 bytes before the end and wants 100, so its read comes up short. c4 is reported
    // with the item's own note as the reason.
    EXPECT_EQ(status.restore->failed, (std::vector<ipc::RestoreFailure>{
                                          {"c3", "formato no válido: lectura incompleta del dispositivo"},
                                          {"c4", "cifrado con EFS"},
                                      }));
    // 3,145,851 for c1, 5,000 for each of the two c2 copies and 0 for c5 make 3,155,851; the
    // failed items add nothing.
    EXPECT_EQ(status.restore->bytes, source_size + 10000);
    EXPECT_EQ(closed_, std::vector<std::string>{"recover_restore|completed|4 archivo(s) recuperado(s), 2 con error|-"});

    const fs::path host = root_.path() / "d/Rescate";
    EXPECT_EQ(test::read_file(host / "todo.gif"), std::string(bytes_.begin(), bytes_.end()));
    // Offset 1000 with length 5000 covers bytes 1000 to 5999, hence the end iterator at 6000.
    EXPECT_EQ(test::read_file(host / "trozo (1).bin"), std::string(bytes_.begin() + 1000, bytes_.begin() + 6000));
    // The short copy left nothing behind.
    EXPECT_EQ(files_in_destination(),
              (std::vector<std::string>{"todo.gif", "trozo (1).bin", "trozo.bin", "vacio.bin"}));
}

// What the destination held each time a file's content was complete.
struct NamesAtProbe {
    fs::path folder;
    // One sorted listing per probe call, in call order.
    std::vector<std::vector<std::string>> seen;
};
// The probe's lambda captures nothing, so it reaches the test's local record through this pointer.
NamesAtProbe* names_at_probe = nullptr;

// A file gets its name only once it is complete: a crash while copying
// leaves no partial file in the user's folder.
TEST_F(RestoreRanges, AFileHasNoNameUntilItsCopyIsComplete) {
    NamesAtProbe names{root_.path() / "d/Rescate", {}};
    names_at_probe = &names;
    // The pointer and the probe are both in place before the job starts, and are cleared only once
    // it is idle; otherwise the job could call the probe with a null or dangling record.
    detail::restore_probe.set([](std::string_view) {
        std::vector<std::string> now;
        for (const auto& e : fs::directory_iterator(names_at_probe->folder)) now.push_back(e.path().filename());
        std::sort(now.begin(), now.end());
        names_at_probe->seen.push_back(std::move(now));
    });
    ASSERT_TRUE(start({"c1", "c2", "c2"}));
    wait_until_idle();
    detail::restore_probe.set(nullptr);
    names_at_probe = nullptr;
    EXPECT_EQ(names.seen, (std::vector<std::vector<std::string>>{
                              {}, {"todo.gif"}, {"todo.gif", "trozo.bin"}}));
    EXPECT_EQ(files_in_destination(), (std::vector<std::string>{"todo.gif", "trozo (1).bin", "trozo.bin"}));
    EXPECT_EQ(test::read_file(root_.path() / "d/Rescate/trozo (1).bin"),
              std::string(bytes_.begin() + 1000, bytes_.begin() + 6000));
}

// The two reports differ here: the status still ends as done, with an empty file list, while the
// closing record says failed. Its error is the reason of c3, the first id requested, not that of
// c4.
TEST_F(RestoreRanges, WhenEveryFileFailsTheRecordFailsWithTheFirstReason) {
    ASSERT_TRUE(start({"c3", "c4"}));
    wait_until_idle();
    EXPECT_EQ(state_->status().phase, ipc::RecoverPhase::done);
    EXPECT_TRUE(state_->status().restore->files.empty());
    EXPECT_EQ(closed_, std::vector<std::string>{"recover_restore|failed|No se pudo recuperar ningún archivo|"
                                                "formato no válido: lectura incompleta del dispositivo"});
    EXPECT_TRUE(files_in_destination().empty());
}

TEST_F(RestoreRanges, ACancelledJobSaysHowManyItRestored) {
    auto dest = check_destination(drives_, platform::DeviceMap{}, "D:\\Rescate", std::nullopt, false);
    ASSERT_TRUE(dest);
    // The slot is claimed by hand to get hold of the cancel flag, which is set before the job
    // runs. That makes the count of 0 certain, with no race against a copy.
    auto cancel = state_->claim_slot({});
    ASSERT_TRUE(cancel);
    (*cancel)->store(true);
    // Runs on this thread, so the status can be checked right after it. The job also has to
    // release the slot claimed above, as the busy check below shows.
    run_recover_restore({{"c1", "c2"}, std::move(*dest), state_, state_->last_scan(), *cancel}, closed_callback());
    EXPECT_EQ(state_->status().phase, ipc::RecoverPhase::cancelled);
    EXPECT_EQ(state_->status().message, "Cancelado");
    EXPECT_EQ(closed_, std::vector<std::string>{"recover_restore|cancelled|0 recuperado(s) antes de cancelar|-"});
    EXPECT_FALSE(state_->busy());

    // A copy that sees the flag stops at the next chunk with the cancelled error.
    const std::atomic<bool> stop{true};
    EXPECT_EQ(copy_item(*state_->last_scan(), 0, -1, stop).error(), RecoverError::cancelled());
}

TEST_F(RestoreRanges, RefusesBadRequestsBeforeStarting) {
    // Every id here is valid, so only their number, one above the limit, can cause the refusal.
    const std::vector<std::string> too_many(max_restore_ids + 1, "c1");
    struct Case {
        const char* what;
        std::vector<std::string> ids;
        std::string dest;
        bool allow;
        vd::Error expected;
    };
    // Both code and text are compared. An unknown id refuses the whole request, even though c1
    // beside it exists, and the missing folder fails because SetUp creates only Rescate on D.
    const Case cases[] = {
        {"no ids", {}, "D:\\Rescate", false, {vd::ErrorCode::bad_request, "no hay nada seleccionado"}},
        {"too many", too_many, "D:\\Rescate", false, {vd::ErrorCode::bad_request, "no hay nada seleccionado"}},
        {"unknown id", {"c1", "d99"}, "D:\\Rescate", false,
         {vd::ErrorCode::not_found, "ese elemento no pertenece al último análisis"}},
        {"missing folder", {"c1"}, "D:\\Windows", false,
         {vd::ErrorCode::bad_destination, "destino no válido: la carpeta de destino no existe"}},
        {"relative", {"c1"}, "Rescate", false,
         {vd::ErrorCode::bad_destination, "destino no válido: elige una carpeta de destino con ruta completa"}},
    };
    for (const Case& c : cases) {
        auto started = start(c.ids, c.dest, c.allow);
        ASSERT_FALSE(started) << c.what;
        EXPECT_EQ(started.error(), c.expected) << c.what;
    }
    // A refused request must neither keep the slot nor send a closing record.
    EXPECT_FALSE(state_->busy());
    EXPECT_TRUE(closed_.empty());

    // The scanned drive is refused unless allowed.
    store({{"c2", "trozo.bin", "unknown", {1000, 5000}}}, 'd');
    auto same = start({"c2"});
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().code, vd::ErrorCode::bad_destination);
    EXPECT_EQ(same.error().message,
              "destino no válido: la unidad D: es el origen: guardar ahí puede sobrescribir lo que quieres "
              "recuperar. Elige otra unidad (o un USB)");
    ASSERT_TRUE(start({"c2"}, "D:\\Rescate", true));
    // The allowed restore must be over before the slot is claimed below, or that claim would
    // itself be refused.
    wait_until_idle();

    // One job at a time.
    auto held = state_->claim_slot({});
    ASSERT_TRUE(held);
    auto busy = start({"c2"}, "D:\\Rescate", true);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), (vd::Error{vd::ErrorCode::busy, "ya hay un análisis o una recuperación en marcha"}));
    // Freed so that busy cannot be the reason for the refusals that follow.
    state_->release_slot();

    // The stored list is empty, yet the expected error speaks of the partition and not of an
    // unknown id: the mode is checked before the ids.
    store({}, std::nullopt, ipc::RecoverMode::partitions);
    EXPECT_EQ(start({"c1"}).error(),
              (vd::Error{vd::ErrorCode::bad_request, "elige una partición y analízala antes de recuperar"}));
    state_->store_last_scan(nullptr);
    EXPECT_EQ(start({"c1"}).error(), (vd::Error{vd::ErrorCode::no_scan, "primero hay que analizar una unidad"}));
}

TEST_F(RestoreRanges, PreviewReadsWhatTheSourceHolds) {
    auto picture = recover_preview(*state_, "c1");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->format, "none");  // a 3 MiB picture does not fit one frame
    store({{"p", "a.gif", "unknown", {0, 30}}, {"t", "fin.txt", "unknown", {source_size - 2, 10}}});
    // The last two bytes become "ok" before the next store builds its source. Item t claims 10
    // bytes from there, so its preview shows the 2 that exist, where a restore of such a range
    // fails.
    bytes_[source_size - 2] = 'o', bytes_[source_size - 1] = 'k';
    store({{"p", "a.gif", "unknown", {0, 30}}, {"t", "fin.txt", "unknown", {source_size - 2, 10}},
           {"l", "perdido.gif", "lost", {0, 30}}, {"u", "x.doc", "unsupported", {0, 30}}});
    // rfind with position 0 tests for a prefix. "R0lG" is the base64 form of "GIF", the start of
    // the data set in SetUp.
    EXPECT_EQ(recover_preview(*state_, "p")->data.rfind("data:image/gif;base64,R0lG", 0), 0u);
    EXPECT_EQ(*recover_preview(*state_, "t"), (ipc::PreviewDto{"text", "ok", ""}));
    // The range is the same readable one as for p; the health alone decides that nothing is shown.
    EXPECT_EQ(*recover_preview(*state_, "l"),
              (ipc::PreviewDto{"none", "", "Sus datos ya se han sobrescrito: la vista previa no sería fiable."}));
    EXPECT_EQ(*recover_preview(*state_, "u"),
              (ipc::PreviewDto{"none", "", "Este archivo no se puede leer (cifrado o comprimido)."}));
    // c1 belonged to the result that the stores above replaced, so its id is no longer known.
    EXPECT_EQ(recover_preview(*state_, "c1").error(), (vd::Error{vd::ErrorCode::not_found, "elemento desconocido"}));
    state_->store_last_scan(nullptr);
    EXPECT_EQ(recover_preview(*state_, "p").error().code, vd::ErrorCode::no_scan);
}

}  // namespace
}  // namespace vd::recover
