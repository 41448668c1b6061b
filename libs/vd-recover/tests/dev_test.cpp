// Opening sources read-only and reading them at any offset.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "disk_tools.hpp"
#include "memory_source.hpp"
#include "vd/recover/dev.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::recover {
namespace {

// Checks how sources are opened and read: device_read_at fills a buffer from any offset,
// SourceReader hands out views of a cached window, and the open functions turn letters, disk
// numbers and image paths into sources. Most read tests run over a known byte pattern, so a result
// can be compared with the slice it should hold. The open tests use real files reached through a
// drive map or a device map. The pattern adds i / 256 because i * 31 alone repeats every 256
// bytes; with it, bytes one 4096-byte block apart differ by 16, and a read from the wrong block
// shows.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    return v;
}

TEST(DeviceReadAt, WidensToBlocksAndClipsAtTheEnd) {
    // 5 blocks and 100 bytes: the last block is partial.
    const auto bytes = counting(5 * 4096 + 100);
    const SharedSource src = test::memory_source(bytes);
    ASSERT_TRUE(src);
    struct Case {
        std::uint64_t offset;
        std::size_t wanted;
        std::size_t expected;
    };
    // The source is 20580 bytes long. The first row takes one byte from block 0 and nine from
    // block 1. The last starts at 17 and asks for 20563, which stops exactly at the end, so
    // nothing is clipped although neither end is aligned.
    const Case cases[] = {
        {4095, 10, 10},               // across the first two blocks
        {0, 4096, 4096},              // aligned: straight into the buffer
        {4096, 8192, 8192},
        {bytes.size() - 100, 4096, 100},
        {bytes.size(), 16, 0},        // at the end: nothing is read
        {bytes.size() + 5000, 16, 0},
        {3, 0, 0},
        {5 * 4096, 4096, 100},        // an aligned request over the partial last block
        {17, 5 * 4096 + 83, 5 * 4096 + 83},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.wanted);
        // The filler marks what the read must not touch: past the returned count, every byte has
        // to be 0xEE still, even when whole blocks were read to serve the request.
        std::vector<std::uint8_t> out(c.wanted, 0xEE);
        auto n = device_read_at(*src, c.offset, out);
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, c.expected);
        // The min keeps the iterator inside the pattern for offsets past the end, such as size +
        // 5000, where the count is 0 and the compared range is empty.
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n),
                               bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.offset, bytes.size()))));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(*n), out.end(), [](auto b) { return b == 0xEE; }));
    }
}

TEST(DeviceReadAt, ReadErrorsAreIoErrors) {
    // A directory descriptor opens but cannot be read.
    vd::test::TempDir dir;
    auto src = std::make_shared<SourceDevice>();
    src->handle = vd::unique_fd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // The length has to reach past the requested offset. A read at or after the end gives zero
    // bytes and no error, so with a length of 0 the failing descriptor would go unnoticed.
    src->length = 1 << 20;
    std::vector<std::uint8_t> out(10);
    auto n = device_read_at(*src, 4095, out);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, RecoverErrorKind::io);
    EXPECT_EQ(n.error().os_code, EISDIR);
}

TEST(SourceReader, WindowCacheAndAreaEnd) {
    const auto bytes = counting(1 << 20);
    const SharedSource src = test::memory_source(bytes);
    ASSERT_TRUE(src);
    // Offsets given to the reader count from base. The first read starts at 598995, which is byte
    // 599995 of the source, so only 5 of the 16 bytes asked for lie before the end of the area,
    // although the source itself goes on.
    const std::uint64_t base = 1000, end = 600'000;
    SourceReader reader(src, base, end);
    auto near_end = reader.source_read(end - base - 5, 16);
    ASSERT_EQ(near_end.size(), 5u);
    EXPECT_TRUE(std::equal(near_end.begin(), near_end.end(), bytes.begin() + static_cast<std::ptrdiff_t>(end - 5)));
    EXPECT_TRUE(reader.source_read(end - base, 16).empty());
    EXPECT_TRUE(reader.source_read(UINT64_MAX, 16).empty());  // saturates instead of wrapping

    // With the area starting at 0, reader offsets and positions in the pattern are the same from
    // here on.
    reader.reset(0, bytes.size());
    auto a = reader.source_read(100, 16);
    ASSERT_EQ(a.size(), 16u);
    // The checks compare addresses and not only contents: offset 200 must lie 100 bytes after the
    // view of offset 100, which holds only if both views share one buffer.
    const std::uint8_t* window = a.data() - 0;
    auto b = reader.source_read(200, 16);  // served from the same 256 KiB window
    EXPECT_EQ(b.data(), window + 100);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin() + 200));
    // This request is larger than the 256 KiB window and must still come back whole, as one
    // contiguous view.
    auto big = reader.source_read(10, 1'000'000);
    ASSERT_EQ(big.size(), 1'000'000u);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), bytes.begin() + 10));
    // Backwards: a new read from the requested offset.
    auto back = reader.source_read(5, 3);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin() + 5));

    // A source that cannot be read gives short, empty views, never an error.
    SourceReader none(nullptr, 0, 100);
    EXPECT_TRUE(none.source_read(0, 10).empty());
}

TEST(OpenImage, FilesOnlyNeverThroughLinks) {
    vd::test::TempDir dir;
    const std::string data = "imagen de prueba";
    test::write_file(dir.path() / "disco.img", data);
    test::write_file(dir.path() / "vacía.img", "");
    std::filesystem::create_directory(dir.path() / "carpeta");
    std::filesystem::create_symlink(dir.path() / "disco.img", dir.path() / "enlace.img");
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so an open
    // that ignored the file type would hang the test.
    ASSERT_EQ(::mkfifo((dir.path() / "tubo").c_str(), 0600), 0);
    auto drives = platform::DriveMap::from_list({platform::Drive{'E', dir.path().string(), platform::DriveType::removable}});
    ASSERT_TRUE(drives);

    // The file is disco.img on disk: the lookup ignores case, while the source keeps the path as
    // the caller wrote it.
    auto img = open_image(*drives, "E:\\Disco.IMG");
    ASSERT_TRUE(img);
    EXPECT_EQ((*img)->path, "E:\\Disco.IMG");
    EXPECT_EQ((*img)->length, data.size());
    // An empty image opens with length 0, unlike an empty physical drive, which is refused with
    // ENOMEDIUM.
    auto empty = open_image(*drives, "E:\\vacía.img");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->length, 0u);

    const RecoverError not_image = RecoverError::bad_format("la ruta no es un archivo de imagen");
    for (const char* path : {"E:\\carpeta", "E:\\enlace.img", "E:\\tubo", "E:\\"}) {
        auto refused = open_image(*drives, path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error(), not_image) << path;
    }
    // An unmapped letter, a missing parent folder and a missing file all give the same ENOENT,
    // while something that exists but is not a regular file gives bad_format.
    for (const char* path : {"E:\\no-existe.img", "Q:\\disco.img", "E:\\no\\disco.img"}) {
        auto missing = open_image(*drives, path);
        ASSERT_FALSE(missing) << path;
        EXPECT_EQ(missing.error(), RecoverError::io(ENOENT)) << path;
    }
}

TEST(OpenDevices, ThroughTheDeviceMap) {
    vd::test::TempDir dir;
    test::write_file(dir.path() / "vol.img", std::string(10000, 'v'));
    test::write_file(dir.path() / "vacío.img", "");
    // Letters and disk numbers share one list, and the same image may serve several entries:
    // vol.img is both volume e and disk 2. The letter is given in lower case and comes back as E:
    // in the device path.
    auto devices = platform::DeviceMap::parse("e=" + (dir.path() / "vol.img").string() + ",2=" +
                                              (dir.path() / "vol.img").string() + ",3=" + (dir.path() / "vacío.img").string());
    ASSERT_TRUE(devices) << devices.error().message;
    auto vol = open_volume(*devices, 'e');
    ASSERT_TRUE(vol);
    EXPECT_EQ((*vol)->path, "\\\\.\\E:");
    EXPECT_EQ((*vol)->length, 10000u);
    auto disk = open_physical_drive(*devices, 2);
    ASSERT_TRUE(disk);
    EXPECT_EQ((*disk)->path, "\\\\.\\PhysicalDrive2");
    EXPECT_EQ(open_volume(*devices, 'F').error(), RecoverError::io(ENOENT));
    EXPECT_EQ(open_physical_drive(*devices, 3).error(), RecoverError::io(ENOMEDIUM));  // an empty card reader
    EXPECT_EQ(open_physical_drive(*devices, 4).error(), RecoverError::io(ENOENT));
}

TEST(OpenDevices, ReadOnlyDescriptor) {
    vd::test::TempDir dir;
    test::write_file(dir.path() / "vol.img", std::string(4096, 'v'));
    auto devices = platform::DeviceMap::parse("E=" + (dir.path() / "vol.img").string());
    ASSERT_TRUE(devices);
    auto vol = open_volume(*devices, 'E');
    ASSERT_TRUE(vol);
    // F_GETFL returns other status flags along with the access mode, so the mask is needed before
    // comparing. The write is tried as well: the test created the file and may write to it, so the
    // refusal has to come from the descriptor.
    EXPECT_EQ(::fcntl((*vol)->handle.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(::write((*vol)->handle.get(), "x", 1), -1);
}

}  // namespace
}  // namespace vd::recover
