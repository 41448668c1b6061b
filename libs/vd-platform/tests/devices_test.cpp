// The device map: VELDRIN_DEVICES text, and what is derived from the mounts
// behind the drive map through a sysfs tree built by the test.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vd/platform/devices.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::platform {
namespace {

TEST(DeviceMapText, Entries) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<VolumeDevice> volumes;
        std::vector<DiskDevice> disks;
    };
    // Letters are folded to upper case and results come out sorted by letter, whatever the order
    // in the text. Spaces and a trailing comma are accepted. Disk numbers end at 31, and
    // duplicates are judged by value: "E" clashes with "e", and "1" with "01".
    const std::vector<Case> cases = {
        {"E=/srv/images/usb.img,1=/srv/images/disk.img", true, {{'E', "/srv/images/usb.img"}}, {{1, "/srv/images/disk.img"}}},
        {" e = /dev/sdb1 , 0=/dev/sdb ,", true, {{'E', "/dev/sdb1"}}, {{0, "/dev/sdb"}}},
        {"31=/a,Z=/b,A=/c", true, {{'A', "/c"}, {'Z', "/b"}}, {{31, "/a"}}},
        {"", true, {}, {}},
        {"32=/a", false, {}, {}},
        {"-1=/a", false, {}, {}},
        {"EE=/a", false, {}, {}},
        {"E=relative.img", false, {}, {}},
        {"E=", false, {}, {}},
        {"E=/a,e=/b", false, {}, {}},
        {"1=/a,01=/b", false, {}, {}},
        {"E/a", false, {}, {}},
        {"é=/a", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto map = DeviceMap::parse(c.text);
        ASSERT_EQ(map.has_value(), c.ok);
        if (!map) {
            EXPECT_EQ(map.error().code, vd::ErrorCode::invalid_config);
            EXPECT_TRUE(map.error().message.starts_with("VELDRIN_DEVICES no es válido: "));
            continue;
        }
        EXPECT_EQ(std::vector<VolumeDevice>(map->volumes().begin(), map->volumes().end()), c.volumes);
        EXPECT_EQ(std::vector<DiskDevice>(map->disks().begin(), map->disks().end()), c.disks);
    }
}

// Optional fields such as shared:1 vary in number, so type and source have to be found after the
// lone hyphen. \040 is an octal escape for a space. A line that does not parse is left out without
// spoiling the others, hence two entries from four lines.
TEST(Mountinfo, FieldsAndEscapes) {
    const auto mounts = parse_mountinfo(
        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "30 22 0:45 / /mnt/win\\040c rw master:2 - fuseblk /dev/sdb1 rw,user_id=0\n"
        "garbage line\n"
        "31 22 x:y / /bad rw - ext4 /dev/x rw\n");
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0], (MountEntry{8, 2, "/", "ext4", "/dev/sda2"}));
    EXPECT_EQ(mounts[1], (MountEntry{0, 45, "/mnt/win c", "fuseblk", "/dev/sdb1"}));
}

// sysfs as the kernel lays it out: /sys/dev/block/M:m links into /sys/devices.
struct FakeSys {
    vd::test::TempDir dir;
    // Creates the device folder under devices/rel and the link dev/block/number that leads to it.
    // DEVTYPE is "disk" even for partitions here, so only the partition file and the nesting below
    // the parent disk mark one.
    void block(const std::string& rel, const std::string& devname, const std::string& number, bool partition) {
        const auto path = dir.path() / "devices" / rel;
        std::filesystem::create_directories(path);
        std::ofstream(path / "uevent") << "MAJOR=8\nDEVNAME=" << devname << "\nDEVTYPE=disk\n";
        if (partition) std::ofstream(path / "partition") << "1\n";
        std::filesystem::create_directories(dir.path() / "dev" / "block");
        std::filesystem::create_directory_symlink(path, dir.path() / "dev" / "block" / number);
    }
};

TEST(DeviceMapDerived, VolumesAndTheirWholeDisks) {
    FakeSys sys;
    sys.block("pci/sda", "sda", "8:0", false);
    sys.block("pci/sda/sda2", "sda2", "8:2", true);
    sys.block("pci/sda/sda3", "sda3", "8:3", true);
    sys.block("virtual/loop0", "loop0", "7:0", false);
    // Three mounts share /mnt/win, and the last one listed is the one in view, so paths below it
    // belong to 8:3.
    const std::string mountinfo =
        "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
        "23 22 8:3 / /mnt/win rw - ntfs3 /dev/sda3 rw\n"
        "24 22 7:0 / /media/usb rw - vfat /dev/loop0 rw\n"
        "25 22 0:30 / /run rw - tmpfs tmpfs rw\n"
        "26 22 8:2 / /mnt/win rw - ext4 /dev/sda2 rw\n"  // over-mounts the one above
        "27 22 8:3 / /mnt/win rw - ntfs3 /dev/sda3 rw\n";
    // C lies deeper than its mount point and must still find /mnt/win, not /. E sits on a tmpfs,
    // which has no device behind it, and so gets no volume.
    auto drives = DriveMap::parse("C=/mnt/win/Windows,D=/media/usb/fotos,E=/run/x,F=/mnt/win:removable");
    ASSERT_TRUE(drives);
    const DeviceMap map = DeviceMap::derive(*drives, mountinfo, sys.dir.path().string());
    EXPECT_EQ(std::vector<VolumeDevice>(map.volumes().begin(), map.volumes().end()),
              (std::vector<VolumeDevice>{{'C', "/dev/sda3"}, {'D', "/dev/loop0"}, {'F', "/dev/sda3"}}));
    // Disks are numbered as the drives bring them up: C gives sda number 0, D gives loop0 number
    // 1, and F leads to sda again without adding a second entry.
    EXPECT_EQ(std::vector<DiskDevice>(map.disks().begin(), map.disks().end()),
              (std::vector<DiskDevice>{{0, "/dev/sda"}, {1, "/dev/loop0"}}));

    // A mapped entry replaces the derived one; others stay.
    auto mapped = DeviceMap::parse("D=/srv/usb.img,1=/srv/disk.img,5=/srv/otro.img");
    ASSERT_TRUE(mapped);
    DeviceMap both = map;
    // The derived map has volumes C, D, F and disks 0, 1. The override replaces D and disk 1 and
    // adds disk 5, while the rest must stay untouched.
    both.override_with(*mapped);
    EXPECT_EQ(*both.volume('d'), "/srv/usb.img");
    EXPECT_EQ(*both.volume('C'), "/dev/sda3");
    EXPECT_EQ(*both.disk(0), "/dev/sda");
    EXPECT_EQ(*both.disk(1), "/srv/disk.img");
    EXPECT_EQ(*both.disk(5), "/srv/otro.img");
    EXPECT_EQ(both.volume('E'), nullptr);
}

// Major number 0 has no block device in sysfs, so the mount's source is what remains. G's source
// is an existing file and becomes the volume; H's is a network share and yields none. Neither
// counts as a disk.
TEST(DeviceMapDerived, AnonymousDevicesUseTheirSource) {
    vd::test::TempDir dir;
    std::ofstream(dir.path() / "imagen.img") << "x";
    const std::string mountinfo = "40 1 0:50 / /mnt/img rw - fuseblk " + (dir.path() / "imagen.img").string() + " rw\n" +
                                  "41 1 0:51 / /mnt/net rw - cifs //server/share rw\n";
    auto drives = DriveMap::parse("G=/mnt/img,H=/mnt/net");
    ASSERT_TRUE(drives);
    const DeviceMap map = DeviceMap::derive(*drives, mountinfo, dir.path().string());
    // The null check lets a missing volume fail the comparison instead of crashing the test.
    EXPECT_EQ(map.volume('G') ? *map.volume('G') : "", (dir.path() / "imagen.img").string());
    EXPECT_EQ(map.volume('H'), nullptr);
    EXPECT_TRUE(map.disks().empty());
}

TEST(DeviceMapDerived, TheSettingLiesOverTheMounts) {
    auto drives = DriveMap::parse("C=/");
    ASSERT_TRUE(drives);
    ::setenv("VELDRIN_DEVICES", "C=/srv/c.img,7=/srv/d.img", 1);
    auto map = DeviceMap::from_env(*drives);
    ASSERT_TRUE(map);
    EXPECT_EQ(*map->volume('C'), "/srv/c.img");
    EXPECT_EQ(*map->disk(7), "/srv/d.img");
    ::setenv("VELDRIN_DEVICES", "C=c.img", 1);
    // A relative image path must fail the whole call; falling back to the derived map would hide a
    // mistake in the setting.
    auto bad = DeviceMap::from_env(*drives);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, vd::ErrorCode::invalid_config);
    ::unsetenv("VELDRIN_DEVICES");
    EXPECT_TRUE(DeviceMap::from_env(*drives));
}

TEST(RawDevices, FilesAreMeasuredOtherKindsRefused) {
    vd::test::TempDir dir;
    std::ofstream(dir.path() / "f.img") << std::string(12345, 'a');
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    auto f = open_raw_device((dir.path() / "f.img").string());
    ASSERT_TRUE(f);
    // 12345 is not a multiple of 512, so this also shows that the length is not rounded to whole
    // sectors.
    EXPECT_EQ(f->length, 12345u);
    EXPECT_EQ(f->sector_size, 512u);
    EXPECT_FALSE(f->block_device);
    // A FIFO does not stall the open and is no device.
    auto fifo = open_raw_device((dir.path() / "fifo").string());
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), ENODEV);
    // A folder can be opened for reading, so it has to be refused by its kind, with the same
    // ENODEV as the FIFO.
    EXPECT_EQ(open_raw_device(dir.path().string()).error(), ENODEV);
    EXPECT_EQ(open_raw_device((dir.path() / "nada").string()).error(), ENOENT);
}

TEST(RawDevices, ReadFullyStopsAtTheEnd) {
    vd::test::TempDir dir;
    std::ofstream(dir.path() / "f.img") << "0123456789";
    auto f = open_raw_device((dir.path() / "f.img").string());
    ASSERT_TRUE(f);
    std::vector<std::uint8_t> buf(20, 0);
    // The file has 10 bytes, so a read at 4 into a buffer of 20 gets 6: a short count at the end
    // is a success.
    EXPECT_EQ(*read_fully_at(f->fd.get(), 4, buf), 6u);
    EXPECT_EQ(*read_fully_at(f->fd.get(), 100, buf), 0u);
    // Offset plus buffer size would wrap around 64 bits here; the result must still be 0 bytes and
    // not an error.
    EXPECT_EQ(*read_fully_at(f->fd.get(), UINT64_MAX - 2, buf), 0u);
}

}  // namespace
}  // namespace vd::platform
