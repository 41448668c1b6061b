#include "vd/recover/recycle_bin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "le.hpp"
#include "vd/base/utf8.hpp"
#include "vd/platform/walk.hpp"
#include "vd/recover/dest.hpp"
#include "vd/recover/error.hpp"
#include "vd/recover/ntfs.hpp"

namespace vd::recover {
namespace {

// Windows file times count from 1601 and Unix times from 1970; this is the gap between them in
// seconds.
constexpr std::int64_t unix_epoch_in_filetime_seconds = 11'644'473'600;
constexpr std::int64_t year_2100 = 4'102'444'800;
// Information files hold a path; anything bigger than this is not one.
constexpr std::size_t max_info_size = 1 << 20;
constexpr std::size_t copy_chunk = 1 << 20;
constexpr std::size_t max_ids = 100'000;

// Accepts 1 to 199 ASCII letters, digits or characters from the extra set. Neither caller adds a
// slash or backslash, so an accepted name is one path component.
bool name_chars(std::string_view s, std::string_view extra) {
    if (s.empty() || s.size() > 199) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}
// Dots are refused here, which also drops the "." and ".." entries of the bin folder.
bool valid_owner(std::string_view s) { return name_chars(s, "_-"); }
// Dots are allowed because the suffix carries the extension: $IABC123.txt has the suffix
// ABC123.txt.
bool valid_suffix(std::string_view s) { return name_chars(s, "-._"); }

// Both separators count, as the path comes from Windows. A path that ends in one gives an empty
// name.
std::string_view base_name(std::string_view path) {
    const auto cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The whole of a small regular file inside `dir_fd`, never through a link.
std::optional<std::vector<std::uint8_t>> read_small_file(int dir_fd, const char* name) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging on a
    // FIFO before the type check can reject it.
    vd::unique_fd fd{::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The size is only a starting point: the buffer holds at most 1 MiB, and is trimmed below if
    // the file ends sooner.
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_info_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Gives 0 when the descriptor cannot be examined.
dev_t device_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_dev : 0;
}

// X:\$Recycle.Bin as an open folder, its name matched without regard to case.
std::optional<vd::unique_fd> open_bin(const platform::DriveMap& drives, char letter) {
    auto root = drives.open_root(letter);
    if (!root) return std::nullopt;
    auto name = platform::lookup_name(root->get(), "$Recycle.Bin");
    if (!name) return std::nullopt;
    auto bin = platform::open_dir_at(root->get(), name->c_str());
    if (!bin) return std::nullopt;
    return std::move(*bin);
}

// The data entry's state, its name as the host spells it.
struct DataEntry {
    std::string name;
    platform::EntryStat st;
};
std::optional<DataEntry> stat_data(int owner_fd, std::string_view suffix) {
    auto name = platform::lookup_name(owner_fd, "$R" + std::string(suffix));
    if (!name) return std::nullopt;
    DataEntry entry{std::move(*name), {}};
    if (platform::stat_entry(owner_fd, entry.name.c_str(), device_of(owner_fd), entry.st) != 0) return std::nullopt;
    return entry;
}

// ---- destination -----------------------------------------------------------

// The restore's destination rules; copying out of the bin never writes over
// what it copies, so the bin's own drive is allowed.
struct Destination {
    vd::unique_fd fd;
    std::string path;  // canonical Windows path, as the summary shows it
};

RecoverResult<Destination> open_destination(const platform::DriveMap& drives, std::string_view dest) {
    auto checked = VD_TRY(check_destination(drives, platform::DeviceMap{}, dest, std::nullopt, true));
    // This view points into checked.path, so that string must stay alive until it is copied below.
    // Only checked.dir is moved out.
    std::string_view path = checked.path;
    // Drops the four characters of the extended-length prefix, so \\?\D:\Out is shown as D:\Out.
    if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
    return Destination{std::move(checked.dir), std::string(path)};
}

// A new file or folder, held open, with the name it was given. That name can differ from the one
// asked for, so clean-up and reported paths must use this one.
struct Created {
    vd::unique_fd fd;
    std::string name;
};

RecoverResult<Created> unique_file(int dir_fd, std::string_view name) {
    auto made = VD_TRY(unique_file_path(dir_fd, "", name));
    return Created{std::move(made.fd), std::move(made.name)};
}

RecoverResult<Created> unique_folder(int dir_fd, std::string_view name) {
    auto made = VD_TRY(unique_folder_path(dir_fd, "", name));
    return Created{std::move(made.fd), std::move(made.name)};
}

// The buffer must not be empty: a read of zero bytes returns 0, which would look like the end of
// the file. The result is the number of bytes copied.
RecoverResult<std::uint64_t> copy_stream(int in, int out, std::vector<std::uint8_t>& buffer) {
    std::uint64_t total = 0;
    while (true) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return vd::fail(RecoverError::io(errno));
        if (n == 0) return total;
        // A write may take only part of the data, so the rest is offered again from where it
        // stopped.
        for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes sets no error, so it is reported as EIO; retrying it could loop
            // forever.
            if (w <= 0) return vd::fail(RecoverError::io(w < 0 ? errno : EIO));
            done += static_cast<std::size_t>(w);
        }
        total += static_cast<std::uint64_t>(n);
    }
}

// Copies one file into `dest_fd`; on any failure the new file is removed.
RecoverResult<Created> copy_file_out(int src_dir, const char* src_name, int dest_fd, std::string_view name,
                                     std::vector<std::uint8_t>& buffer) {
    vd::unique_fd in{::openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (!in) return vd::fail(RecoverError::io(errno));
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return vd::fail(RecoverError::io(errno ? errno : EINVAL));
    // The new file is made only after the source has been opened and found to be a regular file,
    // so a bad source leaves nothing behind.
    auto created = VD_TRY(unique_file(dest_fd, name));
    auto copied = copy_stream(in.get(), created.fd.get(), buffer);
    if (!copied) {
        created.fd.reset();
        ::unlinkat(dest_fd, created.name.c_str(), 0);
        return vd::fail(std::move(copied).error());
    }
    // The file is returned still open, which lets the caller read its final size from the
    // descriptor.
    return created;
}

// Removes a tree this restore has just created, never following a link.
void remove_created_tree(int parent_fd, const std::string& name) {
    platform::EntryStat st;
    if (platform::stat_entry(parent_fd, name.c_str(), device_of(parent_fd), st) != 0) return;
    // Only real folders are entered. Other entries, links included, are removed by name, so what a
    // link points to is untouched.
    if (st.kind == platform::EntryKind::folder) {
        unique_fd dir;
        if (platform::open_checked_subdir(parent_fd, name.c_str(), st, dir) == 0) {
            platform::DirStream stream(std::move(dir));
            // The names are gathered before anything is deleted, because removing entries while a
            // directory is being read can make the reading skip some. The folder must be emptied
            // first, as AT_REMOVEDIR works only on an empty one.
            std::vector<std::string> names;
            while (const dirent* e = stream.next()) names.emplace_back(e->d_name);
            for (const auto& n : names) remove_created_tree(stream.fd(), n);
        }
        ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(parent_fd, name.c_str(), 0);
    }
}

// Copies the entries of `src` into the existing `dest`; links are skipped.
RecoverStatus copy_folder_out(int src, int dest, unsigned depth, std::vector<std::uint8_t>& buffer) {
    // Opening the folder again gives the stream its own descriptor to own and its own read
    // position, while the caller keeps src.
    auto dup = platform::open_dir_at(src, ".");
    if (!dup) return vd::fail(RecoverError::io(EIO));
    platform::DirStream stream(std::move(*dup));
    if (!stream.valid()) return vd::fail(RecoverError::io(errno));
    const dev_t dev = device_of(stream.fd());
    while (const dirent* e = stream.next()) {
        platform::EntryStat st;
        if (platform::stat_entry(stream.fd(), e->d_name, dev, st) != 0) continue;
        if (st.kind == platform::EntryKind::reparse) continue;
        // Contents deeper than the copy goes would be lost without a word:
        // the item fails instead of being listed as restored.
        if (depth > bin_copy_depth_limit)
            return vd::fail(RecoverError::unsupported(
                fmt::format("carpetas anidadas a más de {} niveles", bin_copy_depth_limit)));
        // The source is still opened by its raw directory name; this converted name is only for
        // the copy.
        const std::string name = platform::display_text(e->d_name);
        if (st.kind == platform::EntryKind::folder) {
            unique_fd sub;
            if (int rc = platform::open_checked_subdir(stream.fd(), e->d_name, st, sub); rc != 0)
                return vd::fail(RecoverError::io(rc));
            auto made = VD_TRY(unique_folder(dest, name));
            // Going one level too deep is not an error in itself: the limit is tested when an
            // entry is found there, so an empty folder just past it is still copied. On failure
            // the partial copy stays until restore_one removes the whole tree.
            VD_TRYV(copy_folder_out(sub.get(), made.fd.get(), depth + 1, buffer));
        } else {
            // The returned handle is dropped at once, so a large folder does not keep a descriptor
            // open for each file.
            VD_TRY(copy_file_out(stream.fd(), e->d_name, dest, name, buffer));
        }
    }
    return {};
}

ipc::BinItemDto make_item(std::string_view owner, std::string_view suffix, const RecycleInfo& info,
                          const platform::EntryStat& data) {
    ipc::BinItemDto item;
    // Neither part can contain a slash, so restore_one can split the id at the first one.
    item.id = fmt::format("{}/{}", owner, suffix);
    item.name = std::string(base_name(info.original_path));
    item.original_path = info.original_path;
    // For a file the size of the data itself is used. A folder's own size says nothing about its
    // contents, so the recorded size is taken instead.
    item.size = data.kind == platform::EntryKind::file ? data.size : info.size;
    item.deleted = info.deleted;
    item.is_dir = data.kind == platform::EntryKind::folder;
    return item;
}

}  // namespace

// Both versions share a header: version at 0, size at 8 and deletion time at 16. Version 1 has the
// path straight after, at 24, while version 2 has a unit count there and the path at 28. Shorter
// input or another version gives nothing.
std::optional<RecycleInfo> parse_recycle_info(std::span<const std::uint8_t> b) {
    if (b.size() < 28) return std::nullopt;
    const std::uint64_t version = le::u64(b, 0);
    std::span<const std::uint8_t> units;
    if (version == 1) {
        // An odd last byte is dropped to keep whole 16-bit units: 521 bytes after the header
        // become 520.
        units = b.subspan(24, (b.size() - 24) & ~std::size_t{1});
    } else if (version == 2) {
        const std::uint64_t count = le::u32(b, 24);
        // The count is compared with the units that really follow, so the subspan stays within the
        // data. For a 48-byte file the most allowed is (48 - 28) / 2 = 10.
        if (count < 1 || count > (b.size() - 28) / 2) return std::nullopt;
        units = b.subspan(28, static_cast<std::size_t>(count) * 2);
    } else {
        return std::nullopt;
    }
    // The path ends at the first zero unit, so a terminator or padding after it does not reach the
    // decoded text.
    for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
        if (units[i] == 0 && units[i + 1] == 0) {
            units = units.first(i);
            break;
        }
    }
    RecycleInfo info;
    info.size = le::u64(b, 8);
    const std::uint64_t filetime = le::u64(b, 16);
    // File times are in steps of 100 ns, so ten million make a second. The value
    // 116444736010000000 gives 11644473601 and, less the gap, 1 second after the Unix epoch.
    const std::int64_t seconds = static_cast<std::int64_t>(filetime / 10'000'000) - unix_epoch_in_filetime_seconds;
    // A zero or implausible time leaves the date unset, and the item is still accepted.
    if (filetime != 0 && seconds >= 0 && seconds <= year_2100) info.deleted = seconds;
    info.original_path = decode_utf16_name(units);
    return info;
}

vd::Result<char> parse_volume_letter(std::string_view volume) {
    // Exactly one ASCII letter is accepted, so "C:" is refused and "c" becomes C.
    if (volume.size() != 1 || !((volume[0] >= 'a' && volume[0] <= 'z') || (volume[0] >= 'A' && volume[0] <= 'Z')))
        return vd::fail(vd::Error{ErrorCode::bad_request, "unidad no válida"});
    return platform::ascii_upper(volume[0]);
}

vd::Result<std::vector<ipc::BinItemDto>> list_recycle_bin(const platform::DriveMap& drives, std::string_view volume) {
    const char letter = VD_TRY(parse_volume_letter(volume));
    std::vector<ipc::BinItemDto> items;
    auto bin = open_bin(drives, letter);
    // A drive without a bin, or with one that cannot be opened, gives an empty list and not an
    // error.
    if (!bin) return items;
    platform::DirStream bin_stream(std::move(*bin));
    if (!bin_stream.valid()) return items;
    const dev_t bin_dev = device_of(bin_stream.fd());
    while (const dirent* owner = bin_stream.next()) {
        const std::string_view owner_name = owner->d_name;
        // From here on, anything that does not fit is skipped, so one damaged entry does not spoil
        // the listing.
        if (!valid_owner(owner_name)) continue;
        platform::EntryStat st;
        if (platform::stat_entry(bin_stream.fd(), owner->d_name, bin_dev, st) != 0 ||
            st.kind != platform::EntryKind::folder)
            continue;
        unique_fd owner_fd;
        if (platform::open_checked_subdir(bin_stream.fd(), owner->d_name, st, owner_fd) != 0) continue;
        platform::DirStream owner_stream(std::move(owner_fd));
        if (!owner_stream.valid()) continue;
        while (const dirent* e = owner_stream.next()) {
            const std::string_view name = e->d_name;
            // At least three characters are needed for a suffix to remain after the two-character
            // prefix.
            if (name.size() < 3 || name[0] != '$' || (name[1] != 'I' && name[1] != 'i')) continue;
            const std::string_view suffix = name.substr(2);
            if (!valid_suffix(suffix)) continue;
            auto bytes = read_small_file(owner_stream.fd(), e->d_name);
            if (!bytes) continue;
            auto info = parse_recycle_info(*bytes);
            if (!info) continue;
            auto data = stat_data(owner_stream.fd(), suffix);
            // An information file whose data entry is gone has nothing to restore, so it is not
            // listed.
            if (!data) continue;
            items.push_back(make_item(owner_name, suffix, *info, data->st));
        }
    }
    std::stable_sort(items.begin(), items.end(), [](const ipc::BinItemDto& a, const ipc::BinItemDto& b) {
        // Newest first, with undated items after all dated ones. Two undated items compare as
        // equal and the stable sort keeps them in directory order.
        if (a.deleted && b.deleted) return *a.deleted > *b.deleted;
        return a.deleted.has_value() && !b.deleted.has_value();
    });
    return items;
}

vd::Result<ipc::RestoreSummary> restore_from_recycle_bin(const platform::DriveMap& drives, std::string_view volume,
                                                         const std::vector<std::string>& ids, std::string_view dest) {
    const char letter = VD_TRY(parse_volume_letter(volume));
    if (ids.empty() || ids.size() > max_ids)
        return vd::fail(vd::Error{ErrorCode::bad_request, "no hay nada que recuperar"});
    auto destination = open_destination(drives, dest);
    if (!destination) return vd::fail(recover_error_reply(std::move(destination).error()));

    ipc::RestoreSummary summary;
    summary.dest = destination->path;
    // A missing bin does not end the call: restore_one tests for it, and each id is then reported
    // as not found.
    auto bin = open_bin(drives, letter);
    // One buffer serves all the copies, through every level of a folder, so it is allocated once.
    std::vector<std::uint8_t> buffer(copy_chunk);

    const auto restore_one = [&](const std::string& id) -> RecoverResult<ipc::RestoredFile> {
        const auto slash = id.find('/');
        // An id without a slash gives two empty views, which the name checks below refuse. A
        // second slash ends up in the suffix and is refused there.
        const std::string_view owner = slash == std::string::npos ? std::string_view() : std::string_view(id).substr(0, slash);
        const std::string_view suffix = slash == std::string::npos ? std::string_view() : std::string_view(id).substr(slash + 1);
        if (!valid_owner(owner) || !valid_suffix(suffix) || !bin) return vd::fail(RecoverError::not_found(id));
        // The id holds only names, so owner folder, information file and data are each looked up
        // again, and an item that has gone since the listing is reported as not found.
        auto owner_name = platform::lookup_name(bin->get(), owner);
        if (!owner_name) return vd::fail(RecoverError::not_found(id));
        auto owner_fd = platform::open_dir_at(bin->get(), owner_name->c_str());
        if (!owner_fd) return vd::fail(RecoverError::not_found(id));
        auto info_name = platform::lookup_name(owner_fd->get(), "$I" + std::string(suffix));
        auto bytes = info_name ? read_small_file(owner_fd->get(), info_name->c_str()) : std::nullopt;
        if (!bytes) return vd::fail(RecoverError::not_found(id));
        auto info = parse_recycle_info(*bytes);
        if (!info) return vd::fail(RecoverError::bad_format("metadatos de la papelera dañados"));
        const std::string_view name = base_name(info->original_path);
        auto data = stat_data(owner_fd->get(), suffix);
        // Data that is a reparse entry is refused, so a link in the bin is not followed out of it.
        if (!data || data->st.kind == platform::EntryKind::reparse) return vd::fail(RecoverError::not_found(id));

        ipc::RestoredFile restored;
        restored.id = id;
        if (data->st.kind == platform::EntryKind::folder) {
            // The target folder exists before the source is opened, so a failed open must pass
            // through the same clean-up as a failed copy.
            auto top = VD_TRY(unique_folder(destination->fd.get(), name));
            unique_fd src;
            int rc = platform::open_checked_subdir(owner_fd->get(), data->name.c_str(), data->st, src);
            auto copied = rc == 0 ? copy_folder_out(src.get(), top.fd.get(), 0, buffer)
                                  : RecoverStatus(vd::fail(RecoverError::io(rc)));
            if (!copied) {
                // The handle is closed before the tree is removed by name.
                top.fd.reset();
                remove_created_tree(destination->fd.get(), top.name);
                return vd::fail(std::move(copied).error());
            }
            restored.path = platform::win_join(destination->path, top.name);
            // The contents of a folder are not added up, so the summary's byte total covers only
            // items that were single files.
            restored.size = 0;
        } else {
            auto file = VD_TRY(copy_file_out(owner_fd->get(), data->name.c_str(), destination->fd.get(), name, buffer));
            struct stat st {};
            // The size comes from the finished copy, not from the bin's record. If it cannot be
            // read, 0 is reported and the restore still counts.
            restored.size = ::fstat(file.fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            restored.path = platform::win_join(destination->path, file.name);
        }
        return restored;
    };

    for (const auto& id : ids) {
        auto r = restore_one(id);
        if (r) {
            summary.bytes += r->size;
            summary.files.push_back(std::move(*r));
        } else {
            // The call succeeds even if every id failed, so callers must look at this list to
            // learn what was not restored.
            summary.failed.push_back({id, fmt_recover_error(r.error())});
        }
    }
    return summary;
}

}  // namespace vd::recover
