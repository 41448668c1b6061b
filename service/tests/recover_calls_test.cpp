// The recovery calls through the service: the elevation guard in front of
// every operation, and the volume and disk lists over mapped images.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <string>
#include <vector>

#include "carve_fixtures.hpp"
#include "disk_tools.hpp"
#include "ntfs_mount.hpp"
#include "service_fixture.hpp"

namespace vd::service {
namespace {

namespace fs = std::filesystem;
using ipc::Call;
using ipc::Reply;
using R = ipc::RecoverCall;
using RR = ipc::RecoverReply;
using testing::ServiceFixture;
namespace tools = vd::recover::test;

// The elevated flag is what the guard tests rely on: the same call is sent once as each client and
// the answers are compared.
const ipc::ClientInfo kUser{.elevated = false, .uid = 1000, .pid = 1};
const ipc::ClientInfo kAdmin{.elevated = true, .uid = 0, .pid = 1};

// Points into the reply, so it is valid as long as the reply lives. It is null when the reply is
// not an error.
const Reply::Error* error_of(const Reply& reply) { return std::get_if<Reply::Error>(&reply.value); }

// Empty for a successful reply. A comparison with an expected code then fails with a readable
// message instead of going through a null pointer, and failed assertions can print it directly.
std::string code_of(const Reply& reply) { return error_of(reply) ? error_of(reply)->code : std::string(); }

// One call per recovery operation, reading ones included.
std::vector<Call> every_recover_call() {
    // The arguments need not name anything that exists. The guard test just asks whether a call
    // was stopped by the guard or got past it.
    const ipc::Source volume{ipc::SourceKind::volume, "E"};
    return {
        Call{R{R::Volumes{}}},
        Call{R{R::Disks{}}},
        Call{R{R::BinList{"C"}}},
        Call{R{R::BinRestore{"C", {"1"}, "E:\\", false}}},
        Call{R{R::ScanStart{volume, ipc::RecoverMode::deleted}}},
        Call{R{R::Status{}}},
        Call{R{R::Cancel{}}},
        Call{R{R::Results{0, 10, std::nullopt}}},
        Call{R{R::PartitionList{}}},
        Call{R{R::Restore{{"1"}, "E:\\", false}}},
        Call{R{R::Preview{"1"}}},
    };
}

// The service's own rights as the state is told them.
ServiceFixture service_with_rights(bool elevated) {
    // The flag is captured by value because the stored function is called after this one has
    // returned.
    return ServiceFixture([elevated](ServiceSetup& setup) { setup.service_elevated = [elevated] { return elevated; }; });
}

// Covers both kinds of client against both kinds of service. An ordinary client gets needs_admin
// even when the service lacks rights too, so the client's rights take precedence. An elevated
// client then learns whether the service itself is the obstacle.
TEST(RecoverCalls, EveryOperationNeedsAnElevatedClientOfAnElevatedService) {
    for (bool service_elevated : {false, true}) {
        SCOPED_TRACE(service_elevated ? "elevated service" : "service without rights");
        auto f = service_with_rights(service_elevated);
        for (const Call& call : every_recover_call()) {
            const auto index = std::get<R>(call.value).value.index();
            EXPECT_EQ(code_of(f.call(call, kUser)), "needs_admin") << index;
            const std::string admin_code = code_of(f.call(call, kAdmin));
            if (!service_elevated) {
                EXPECT_EQ(admin_code, "service_not_elevated") << index;
            } else {
                // Past the guard a call may still fail for its own reasons, for instance because
                // there is no scan yet, so just the two guard codes are ruled out.
                EXPECT_NE(admin_code, "needs_admin") << index;
                EXPECT_NE(admin_code, "service_not_elevated") << index;
            }
        }
        // A refused long operation leaves its record failed, never running.
        EXPECT_TRUE(f.state->history->running_snapshot().empty());
        for (const auto& record : f.state->history->snapshot()) EXPECT_EQ(record.status, "failed") << record.action;
    }
}

// Asked without naming a client, so these two answers are also open to callers who have not been
// shown to be elevated. Both must repeat the flag given in the setup.
TEST(RecoverCalls, StatusAndAboutTellTheServicesOwnRights) {
    for (bool elevated : {false, true}) {
        auto f = service_with_rights(elevated);
        EXPECT_EQ(std::get<ipc::ServiceStatus>(f.call({Call::Status{}}).value).elevated, elevated);
        EXPECT_EQ(std::get<ipc::AboutInfo>(f.call({Call::About{}}).value).elevated, elevated);
    }
}

// The counterpart of error_of for recovery answers: null when the reply is an error or of another
// kind, and valid as long as the reply lives.
const RR* recover_of(const Reply& reply) { return std::get_if<RR>(&reply.value); }

// With nothing scanned, status answers its default value and cancel answers Done, so neither
// treats an idle service as an error. Results, restore and preview need a finished scan and say so
// with no_scan.
TEST(RecoverCalls, BeforeAnyScanEachOperationAnswersItsText) {
    auto f = service_with_rights(true);
    auto status = f.call({R{R::Status{}}}, kAdmin);
    ASSERT_TRUE(recover_of(status)) << code_of(status);
    EXPECT_EQ(std::get<ipc::RecoverStatus>(recover_of(status)->value), ipc::RecoverStatus{});
    auto cancel = f.call({R{R::Cancel{}}}, kAdmin);
    ASSERT_TRUE(recover_of(cancel)) << code_of(cancel);
    EXPECT_TRUE(std::holds_alternative<RR::Done>(recover_of(cancel)->value));
    struct Case {
        Call call;
        std::string code, message;
    };
    // The last two cases fail on the source itself: "1" is not a drive letter and "-2" is not a
    // disk number. They carry different codes, bad_format and bad_request.
    const Case cases[] = {
        {Call{R{R::Results{0, 10, std::nullopt}}}, "no_scan", "primero hay que analizar una unidad"},
        {Call{R{R::Restore{{"d30"}, "C:\\", false}}}, "no_scan", "primero hay que analizar una unidad"},
        {Call{R{R::Preview{"d30"}}}, "no_scan", "primero hay que analizar una unidad"},
        {Call{R{R::ScanStart{{ipc::SourceKind::volume, "1"}, ipc::RecoverMode::deleted}}}, "bad_format",
         "formato no válido: letra de unidad no válida"},
        {Call{R{R::ScanStart{{ipc::SourceKind::disk, "-2"}, ipc::RecoverMode::deleted}}}, "bad_request",
         "número de disco no válido"},
    };
    for (const Case& c : cases) {
        auto reply = f.call(c.call, kAdmin);
        ASSERT_TRUE(error_of(reply)) << c.message;
        EXPECT_EQ(error_of(reply)->code, c.code);
        EXPECT_EQ(error_of(reply)->message, c.message);
    }
    // The refused scans must leave no trace in the state, neither a label nor a phase.
    EXPECT_EQ(f.state->recovery->status(), ipc::RecoverStatus{});
}

TEST(RecoverCalls, StartsWithAnIdleRecoveryState) {
    ServiceFixture f;
    ASSERT_TRUE(f.state->recovery);
    EXPECT_EQ(f.state->recovery->status(), ipc::RecoverStatus{});
    EXPECT_FALSE(f.state->recovery->busy());
}

// The Recycle Bin of C: through the service: listed, then copied out.
TEST(RecoverCalls, RecycleBinListAndRestore) {
    auto f = service_with_rights(true);
    // Each user has a folder of their own in the bin, named by the security identifier. That
    // folder name becomes the first part of the item ids below.
    const fs::path owner = f.drive_c() / "$Recycle.Bin" / "S-1-5-21-7";
    fs::create_directories(owner);
    fs::create_directories(f.drive_c() / "Rescate");
    // A version 2 information file for C:\a.txt, deleted 2023-11-14.
    std::string info(28, '\0');
    info[0] = 2;
    info[8] = 3;
    // Windows file times count 100-nanosecond steps from 1601. Adding the 11,644,473,600 seconds
    // between 1601 and 1970 and multiplying by ten million turns 1,700,000,000 into
    // 133,444,736,000,000,000.
    const std::uint64_t filetime = (1'700'000'000ull + 11'644'473'600ull) * 10'000'000ull;
    // Writes the lowest byte first by shifting, so the layout does not depend on the byte order of
    // the machine.
    for (int i = 0; i < 8; ++i) info[16 + i] = static_cast<char>(filetime >> (8 * i));
    // The length counts UTF-16 units with the terminator: eight for the path and one for the
    // closing zero.
    info[24] = 9;
    // A zero after each character makes UTF-16 little endian, which is right for plain ASCII paths
    // like this one.
    for (char c : std::string("C:\\a.txt")) info += std::string{c, '\0'};
    info += std::string(2, '\0');
    tools::write_file(owner / "$IX1Y2Z3.txt", info);
    // The content file has the same name as the information file except for $R in place of $I;
    // that is how the two are paired. Its three bytes agree with the size stored above.
    tools::write_file(owner / "$RX1Y2Z3.txt", "abc");

    auto listed = f.call({R{R::BinList{"c"}}}, kAdmin);
    ASSERT_TRUE(std::holds_alternative<RR>(listed.value)) << code_of(listed);
    // The id is the user's folder plus the shared part of the two names, without $I. The time
    // comes back as the Unix seconds that went in, and the lower-case drive letter in the request
    // is accepted.
    EXPECT_EQ(std::get<RR::Bin>(std::get<RR>(listed.value).value).items,
              (std::vector<ipc::BinItemDto>{{"S-1-5-21-7/X1Y2Z3.txt", "a.txt", "C:\\a.txt", 3, 1'700'000'000, false}}));
    EXPECT_EQ(code_of(f.call({R{R::BinList{"cc"}}}, kAdmin)), "bad_request");

    auto restored = f.call({R{R::BinRestore{"C", {"S-1-5-21-7/X1Y2Z3.txt"}, "C:\\Rescate", false}}}, kAdmin);
    ASSERT_TRUE(std::holds_alternative<RR>(restored.value)) << code_of(restored);
    const auto& summary = std::get<ipc::RestoreSummary>(std::get<RR>(restored.value).value);
    // The file comes back under its original name, a.txt, and not under the name it had in the
    // bin.
    EXPECT_EQ(summary.files, (std::vector<ipc::RestoredFile>{{"S-1-5-21-7/X1Y2Z3.txt", "C:\\Rescate\\a.txt", 3}}));
    EXPECT_EQ(tools::read_file(f.drive_c() / "Rescate" / "a.txt"), "abc");
    // The id names nothing in the bin, yet the answer is about the destination: a Windows folder
    // is refused as a place to restore to.
    EXPECT_EQ(code_of(f.call({R{R::BinRestore{"C", {"a/b"}, "C:\\Windows", false}}}, kAdmin)), "bad_destination");
}

// The partition list has its own no_scan text, which asks for a partition search instead of a
// drive scan. Once a result is stored, the call answers from it.
TEST(RecoverCalls, PartitionListBeforeAnyScan) {
    auto f = service_with_rights(true);
    auto reply = f.call({R{R::PartitionList{}}}, kAdmin);
    ASSERT_TRUE(error_of(reply));
    EXPECT_EQ(error_of(reply)->code, "no_scan");
    EXPECT_EQ(error_of(reply)->message, "primero hay que buscar particiones");
    // A partition search's result as the scan job stores it.
    auto scan = std::make_shared<recover::RecoverScanResult>();
    scan->mode = ipc::RecoverMode::partitions;
    // Made by hand, so no disk has to be searched. The values, 1 MiB and 8 MiB among them, must
    // come back unchanged in the reply.
    scan->partitions = {{1 << 20, 8 << 20, "NTFS", false, true, ""}};
    f.state->recovery->store_last_scan(scan);
    reply = f.call({R{R::PartitionList{}}}, kAdmin);
    ASSERT_TRUE(std::holds_alternative<RR>(reply.value)) << code_of(reply);
    EXPECT_EQ(std::get<RR::Partitions>(std::get<RR>(reply.value).value).items,
              (std::vector<ipc::PartitionDto>{{1 << 20, 8 << 20, "NTFS", false, true, ""}}));
}

// Sparse images in a private folder: an NTFS volume and two disks, one of
// them partitioned.
class MappedImages : public ::testing::Test {
protected:
    void SetUp() override {
        VD_REQUIRE_TOOLS("mkntfs", "sfdisk");
        tools::make_sparse(volume_, 8 << 20);
        // The target is a plain file, so -F is needed to make mkntfs accept it. The start sector,
        // heads and sectors per track are given as zero because a file has no geometry to ask for.
        ASSERT_EQ(tools::run_tool({"mkntfs", "-F", "-q", "-f", "-L", "Fotos ñ", "-p", "0", "-H", "0", "-S", "0",
                                   volume_.string()})
                      .exit_code,
                  0);
        tools::make_sparse(disk0_, 3 << 20);
        // The partition starts at sector 2048, which is 1 MiB into the 3 MiB image. No size is
        // given, so it takes the space that is left.
        ASSERT_EQ(tools::run_tool({"sfdisk", "-q", disk0_.string()}, "label: dos\nstart=2048, type=7\n").exit_code, 0);
        // Stays blank, without a partition table. The deep scan test writes its picture into it.
        tools::make_sparse(disk2_, 5 << 20);
    }

    // E: maps the volume image, disks 0 and 2 the disk images (replacing
    // whatever the mounts behind the drives gave those numbers).
    std::string device_map() const {
        // Entries are separated by commas, with a letter for a volume and a number for a disk.
        // Number 1 is left out, so a listing that simply counted up would be noticed.
        return "E=" + volume_.string() + ",0=" + disk0_.string() + ",2=" + disk2_.string();
    }

    // The common setup: mapped images and an elevated service. Tests that need more drives or a
    // faulty map build their own fixture.
    ServiceFixture service() const {
        return ServiceFixture([this](ServiceSetup& setup) {
            setup.devices = device_map();
            setup.service_elevated = [] { return true; };
        });
    }

    // Must stay the first member, because the paths below are built from it and members are
    // initialized in the order of declaration.
    vd::test::TempDir dir_{"vd-recover-calls"};
    fs::path volume_ = dir_ / "usb.img";
    fs::path disk0_ = dir_ / "disk0.img";
    fs::path disk2_ = dir_ / "disk2.img";
};

// Polls until the job lets go of the slot. It returns void because gtest's fatal assertions need
// that, and a failure here leaves this helper and not the calling test.
void wait_until_idle(const recover::RecoveryState& state) {
    // Bounds a hang only.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (state.busy() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_FALSE(state.busy());
}

// The newest record of that action.
std::optional<ipc::OpRecord> record_of(const ServiceFixture& f, std::string_view action) {
    // Each match overwrites the one before. The snapshot runs from oldest to newest, so the last
    // match is the newest record; the result is empty if there is none.
    std::optional<ipc::OpRecord> found;
    for (auto& r : f.state->history->snapshot())
        if (r.action == action) found = r;
    return found;
}

TEST_F(MappedImages, AScanRunsOnItsThreadAndClosesItsRecord) {
    auto f = service();
    const Call scan{R{R::ScanStart{{ipc::SourceKind::volume, "e"}, ipc::RecoverMode::deleted}}};

    // While a job holds the slot: busy for a good source, the source's own error for a bad one.
    auto held = f.state->recovery->claim_slot({});
    // Holding the slot by hand makes the service busy for as long as the test needs, without
    // depending on how long a real scan takes.
    ASSERT_TRUE(held);
    EXPECT_EQ(code_of(f.call(scan, kAdmin)), "busy");
    EXPECT_EQ(error_of(f.call(scan, kAdmin))->message, "ya hay un análisis o una recuperación en marcha");
    // The malformed source is reported even though the slot is taken, so the source is checked
    // before the slot.
    EXPECT_EQ(code_of(f.call({R{R::ScanStart{{ipc::SourceKind::volume, "cd"}, ipc::RecoverMode::deleted}}}, kAdmin)),
              "bad_request");
    // Without this the real scan below would be answered with busy as well.
    f.state->recovery->release_slot();

    auto started = f.call(scan, kAdmin);
    ASSERT_TRUE(recover_of(started)) << code_of(started);
    // Just the label and the mode are compared, because the scan runs on its own thread and the
    // phase may already have moved on. The letter was sent as "e" and is shown as "E:".
    const auto& first = std::get<ipc::RecoverStatus>(recover_of(started)->value);
    EXPECT_EQ(first.source_label, "Unidad E:");
    EXPECT_EQ(first.mode, ipc::RecoverMode::deleted);
    wait_until_idle(*f.state->recovery);
    EXPECT_EQ(f.state->recovery->status().phase, ipc::RecoverPhase::done);

    auto results = f.call({R{R::Results{0, 10, std::nullopt}}}, kAdmin);
    ASSERT_TRUE(recover_of(results)) << code_of(results);
    EXPECT_EQ(std::get<RR::Results>(recover_of(results)->value).total, 0u);  // nothing deleted on a fresh volume

    // Read right after the state goes idle, so the job has to close its record before it gives up
    // the slot.
    const auto record = record_of(f, "Búsqueda de archivos eliminados");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "completed");
    EXPECT_EQ(record->summary, "0 elemento(s) encontrados");
    EXPECT_EQ(record->target, "Unidad E:");
    EXPECT_TRUE(f.state->history->running_snapshot().empty());
}

// Deleted files on the mapped volume E:, found, restored to D: and refused on E:.
TEST_F(MappedImages, DeletedFilesAreFoundAndRestoredElsewhere) {
    VD_REQUIRE_TOOLS("ntfs-3g", "umount");
    {
        // The block ends with the volume unmounted, so the files and their deletion are written to
        // the image before the service reads it.
        tools::NtfsMount mount(volume_, dir_ / "mnt");
        VD_REQUIRE_MOUNT(mount);
        fs::create_directories(dir_ / "mnt/Fotos");
        // 5000 bytes are too many for the file's own NTFS record and go into clusters, while the
        // short note fits inside its record. Recovering both covers the two ways NTFS stores
        // content.
        tools::write_file(dir_ / "mnt/Fotos/playa.txt", std::string(5000, 'p'));
        tools::write_file(dir_ / "mnt/Fotos/nota.txt", "nota corta");
        fs::remove(dir_ / "mnt/Fotos/playa.txt");
        fs::remove(dir_ / "mnt/Fotos/nota.txt");
        mount.unmount();
    }
    fs::create_directories(dir_ / "d/Rescate");
    fs::create_directories(dir_ / "e");
    auto f = ServiceFixture([this](ServiceSetup& setup) {
        setup.devices = device_map();
        // Appended to the fixture's own drives, so C: stays available. E: needs a folder here as
        // well, so that it exists as a drive and a restore to it can be judged.
        setup.drives = *setup.drives + ",D=" + (dir_ / "d").string() + ",E=" + (dir_ / "e").string();
        setup.service_elevated = [] { return true; };
    });
    auto started = f.call({R{R::ScanStart{{ipc::SourceKind::volume, "E"}, ipc::RecoverMode::deleted}}}, kAdmin);
    ASSERT_TRUE(recover_of(started)) << code_of(started);
    wait_until_idle(*f.state->recovery);
    // The lower-case filter must match the folder name "Fotos", so the search ignores case and
    // covers the path, not just the file name.
    auto results = f.call({R{R::Results{0, 10, "fotos"}}}, kAdmin);
    ASSERT_TRUE(recover_of(results)) << code_of(results);
    const auto& page = std::get<RR::Results>(recover_of(results)->value);
    ASSERT_EQ(page.total, 2u);
    std::vector<std::string> ids;
    // The ids keep the order of the page. The first belongs to nota.txt, which the preview at the
    // end relies on.
    for (const auto& item : page.items) ids.push_back(item.id);
    EXPECT_EQ(page.items[0].path, "Fotos\\nota.txt");

    // Writing to the volume that was scanned could overwrite the very clusters being recovered, so
    // that drive is refused as a destination.
    auto same_drive = f.call({R{R::Restore{ids, "E:\\", false}}}, kAdmin);
    EXPECT_EQ(code_of(same_drive), "bad_destination");
    auto restored = f.call({R{R::Restore{ids, "D:\\Rescate", false}}}, kAdmin);
    ASSERT_TRUE(recover_of(restored)) << code_of(restored);
    // The answer is the status as it stands: a small job may already be done.
    const auto phase = std::get<ipc::RecoverStatus>(recover_of(restored)->value).phase;
    EXPECT_TRUE(phase == ipc::RecoverPhase::restoring || phase == ipc::RecoverPhase::done) << static_cast<int>(phase);
    wait_until_idle(*f.state->recovery);
    EXPECT_EQ(tools::read_file(dir_ / "d/Rescate/nota.txt"), "nota corta");
    EXPECT_EQ(tools::read_file(dir_ / "d/Rescate/playa.txt"), std::string(5000, 'p'));

    // The action text contains the number of files asked for, so finding this record also checks
    // the count.
    const auto record = record_of(f, "Recuperación de 2 archivo(s)");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "completed");
    EXPECT_EQ(record->summary, "2 archivo(s) recuperado(s), 0 con error");

    // Asked after the restore, so the scan's result has to outlive the restore job that used it.
    auto preview = f.call({R{R::Preview{ids[0]}}}, kAdmin);
    ASSERT_TRUE(recover_of(preview)) << code_of(preview);
    EXPECT_EQ(std::get<ipc::PreviewDto>(recover_of(preview)->value), (ipc::PreviewDto{"text", "nota corta", ""}));
}

// C: comes from the fixture's drives and E: from the device map alone, and both must appear in one
// list ordered by letter.
TEST_F(MappedImages, VolumesListTheMappedImageBesideTheDrives) {
    auto f = service();
    auto reply = f.call({R{R::Volumes{}}}, kAdmin);
    auto* recover = std::get_if<RR>(&reply.value);
    ASSERT_TRUE(recover) << code_of(reply);
    const auto& items = std::get<RR::Volumes>(recover->value).items;
    std::vector<std::string> letters;
    for (const auto& v : items) letters.push_back(v.letter);
    ASSERT_EQ(letters, (std::vector<std::string>{"C", "E"}));
    EXPECT_EQ(items[0].kind, "fija");
    const auto& e = items[1];
    EXPECT_EQ(e.label, "Fotos ñ");
    EXPECT_EQ(e.fs, "NTFS");
    EXPECT_EQ(e.kind, "fija");
    EXPECT_EQ(e.total, 8u << 20);
    // The volume's own metadata takes some of the space, and how much depends on mkntfs, so free
    // is checked by bounds and not by an exact value.
    EXPECT_GT(e.free, 0u);
    EXPECT_LT(e.free, e.total);
}

// Each entry pairs the mapped number with the size of the image, 3 MiB and 5 MiB. The gap at
// number 1 must stay a gap.
TEST_F(MappedImages, DisksListTheMappedNumbers) {
    auto f = service();
    auto reply = f.call({R{R::Disks{}}}, kAdmin);
    auto* recover = std::get_if<RR>(&reply.value);
    ASSERT_TRUE(recover) << code_of(reply);
    EXPECT_EQ(std::get<RR::Disks>(recover->value).items,
              (std::vector<ipc::DiskDto>{{0, 3u << 20}, {2, 5u << 20}}));
}

// One repeated letter invalidates the whole map, so disks 0 and 2 disappear too although their
// entries are sound. The call itself still succeeds, with an empty list.
TEST_F(MappedImages, AMapThatDoesNotReadListsNoDevice) {
    auto f = ServiceFixture([this](ServiceSetup& setup) {
        setup.devices = device_map() + ",E=" + volume_.string();  // E given twice
        setup.service_elevated = [] { return true; };
    });
    EXPECT_TRUE(f.state->installation->devices().volumes().empty());
    EXPECT_TRUE(f.state->installation->devices().disks().empty());
    auto reply = f.call({R{R::Disks{}}}, kAdmin);
    ASSERT_TRUE(std::holds_alternative<RR>(reply.value)) << code_of(reply);
    EXPECT_TRUE(std::get<RR::Disks>(std::get<RR>(reply.value).value).items.empty());
}

}  // namespace
}  // namespace vd::service

namespace vd::service {
namespace {

// A picture among zeros on disk 2, found by its content, restored byte for
// byte; then a partition search of E: lists the volume it holds.
TEST_F(MappedImages, DeepScanAndPartitionSearchThroughTheJob) {
    const auto png = recover::test::make_png(24, 7);
    {
        // Opened for reading and writing, because writing alone would cut the image to nothing.
        // The block closes the stream, so the bytes are in the image before the service opens it.
        std::fstream disk(disk2_, std::ios::in | std::ios::out | std::ios::binary);
        // 1,572,864 bytes in, which is exactly sector 3072 of the 5 MiB image.
        disk.seekp(3 * 512 * 1024);
        disk.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    fs::create_directories(dir_ / "d");
    auto f = ServiceFixture([this](ServiceSetup& setup) {
        setup.devices = device_map();
        setup.drives = *setup.drives + ",D=" + (dir_ / "d").string();
        setup.service_elevated = [] { return true; };
    });
    auto started = f.call({R{R::ScanStart{{ipc::SourceKind::disk, "2"}, ipc::RecoverMode::deep}}}, kAdmin);
    ASSERT_TRUE(recover_of(started)) << code_of(started);
    wait_until_idle(*f.state->recovery);
    ASSERT_EQ(f.state->recovery->status().phase, ipc::RecoverPhase::done) << f.state->recovery->status().message;
    auto results = f.call({R{R::Results{0, 10, std::nullopt}}}, kAdmin);
    ASSERT_TRUE(recover_of(results)) << code_of(results);
    const auto& page = std::get<RR::Results>(recover_of(results)->value);
    // Exactly one hit: the picture is found and the zeros around it give no false results.
    ASSERT_EQ(page.total, 1u);
    ASSERT_TRUE(recover_of(f.call({R{R::Restore{{page.items[0].id}, "D:\\", false}}}, kAdmin)));
    wait_until_idle(*f.state->recovery);
    // Nothing on the blank disk gives the picture a name, so the test takes the name from the
    // scan's own result.
    EXPECT_EQ(tools::read_file(dir_ / "d" / page.items[0].name), std::string(png.begin(), png.end()));
    // After a deep scan the partition list is empty, not missing.
    auto none = f.call({R{R::PartitionList{}}}, kAdmin);
    ASSERT_TRUE(recover_of(none)) << code_of(none);
    EXPECT_TRUE(std::get<RR::Partitions>(recover_of(none)->value).items.empty());

    // This search goes through the same job and replaces the deep scan's result, so the list that
    // was empty a moment ago is now filled.
    ASSERT_TRUE(recover_of(f.call({R{R::ScanStart{{ipc::SourceKind::volume, "E"}, ipc::RecoverMode::partitions}}}, kAdmin)));
    wait_until_idle(*f.state->recovery);
    ASSERT_EQ(f.state->recovery->status().phase, ipc::RecoverPhase::done) << f.state->recovery->status().message;
    auto listed = f.call({R{R::PartitionList{}}}, kAdmin);
    ASSERT_TRUE(recover_of(listed)) << code_of(listed);
    const auto& items = std::get<RR::Partitions>(recover_of(listed)->value).items;
    ASSERT_FALSE(items.empty());
    // E: is an image of a bare volume without a partition table, so the file system found first
    // begins at the very start.
    EXPECT_EQ(items[0].offset, 0u);
}

}  // namespace
}  // namespace vd::service
