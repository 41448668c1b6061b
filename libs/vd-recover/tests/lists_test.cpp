// The volume and disk lists over mapped folders and image files.

#include <gtest/gtest.h>

#include "disk_tools.hpp"
#include "vd/recover/lists.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::recover {
namespace {

// Checks the lists of volumes and disks built from a drive map of folders and a device map of
// image files. list_volumes joins both maps by letter: a folder, an image or both can put a letter
// on the list, and for E the kind comes from the drive map and the label from the image.
// list_physical_disks uses the numbers of the device map alone.
TEST(VolumeList, MappedDrivesAndImages) {
    VD_REQUIRE_TOOLS("mkntfs");
    vd::test::TempDir dir;
    const auto usb = dir.path() / "usb.img";
    test::make_sparse(usb, 8 << 20);
    ASSERT_EQ(test::run_tool({"mkntfs", "-F", "-q", "-f", "-L", "Memoria ñ", "-p", "0", "-H", "0", "-S", "0",
                              usb.string()}).exit_code, 0);
    // All zeros, so K has a size but no recognisable file system, and its free space is given as
    // 0.
    const auto blank = dir.path() / "blank.img";
    test::make_sparse(blank, 1 << 20);
    const auto c = dir.path() / "c", e = dir.path() / "e", g = dir.path() / "g", h = dir.path() / "h";
    for (const auto& p : {c, e, g, h}) std::filesystem::create_directory(p);

    auto drives = platform::DriveMap::parse("C=" + c.string() + ",E=" + e.string() + ":removable,G=" + g.string() +
                                            ":network,H=" + h.string() + ":cdrom,R=" + c.string() + ":ramdisk,S=" +
                                            (dir.path() / "missing").string());
    ASSERT_TRUE(drives) << drives.error().message;
    // F and K have an image but no folder, and F is still listed, as a fixed drive. E has both.
    auto devices = platform::DeviceMap::parse("E=" + usb.string() + ",F=" + usb.string() + ",K=" + blank.string() +
                                              ",M=" + (dir.path() / "missing.img").string());
    ASSERT_TRUE(devices);
    const auto list = list_volumes(*drives, *devices);

    std::vector<std::string> letters;
    for (const auto& v : list) letters.push_back(v.letter);
    // G (network) and H (CD/DVD) are never listed, S has no folder and no device,
    // M's image does not exist.
    ASSERT_EQ(letters, (std::vector<std::string>{"C", "E", "F", "K", "R"}));
    EXPECT_EQ(list[0].kind, "fija");
    EXPECT_EQ(list[0].label, "");
    EXPECT_GT(list[0].total, 0u);
    EXPECT_EQ(list[1].kind, "extraíble");
    EXPECT_EQ(list[1].label, "Memoria ñ");  // from the mapped image
    EXPECT_EQ(list[2].kind, "fija");
    EXPECT_EQ(list[2].fs, "NTFS");
    EXPECT_EQ(list[2].label, "Memoria ñ");
    EXPECT_EQ(list[2].total, 8u << 20);
    // The file system's own structures take part of the 8 MiB, so free space is only bounded; an
    // exact figure would tie the test to the layout mkntfs picks.
    EXPECT_GT(list[2].free, 4u << 20);
    EXPECT_LT(list[2].free, 8u << 20);
    EXPECT_EQ(list[3].fs, "desconocido");
    EXPECT_EQ(list[3].free, 0u);
    EXPECT_EQ(list[4].kind, "otra");
}

// Disk 1 is not mapped, disk 3 is empty and the image of disk 4 does not exist. All three are left
// out, and the gap at 1 must not stop disk 2 from being found.
TEST(DiskList, OpensEveryMappedNumber) {
    vd::test::TempDir dir;
    test::make_sparse(dir.path() / "d0.img", 1 << 20);
    test::make_sparse(dir.path() / "d2.img", 3 << 20);
    test::make_sparse(dir.path() / "empty.img", 0);
    auto devices = platform::DeviceMap::parse("0=" + (dir.path() / "d0.img").string() + ",2=" +
                                              (dir.path() / "d2.img").string() + ",3=" + (dir.path() / "empty.img").string() +
                                              ",4=" + (dir.path() / "missing.img").string());
    ASSERT_TRUE(devices);
    EXPECT_EQ(list_physical_disks(*devices),
              (std::vector<ipc::DiskDto>{{0, 1u << 20}, {2, 3u << 20}}));
    EXPECT_TRUE(list_physical_disks(platform::DeviceMap{}).empty());
}

}  // namespace
}  // namespace vd::recover
