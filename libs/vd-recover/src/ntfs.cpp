/*
 * Reads NTFS structures from a raw device: the boot sector, MFT records, run lists and the cluster
 * bitmap. open_ntfs_volume finds record 0 through the boot sector, takes the MFT's own runs from
 * it, and from then on read_nonresident maps offsets in the MFT to places on the device. A record
 * must pass apply_record_fixup before its attributes are walked. Sizes and offsets come from a
 * disk that may be damaged, so they are checked against the buffer or computed with saturating or
 * overflow-checked arithmetic before use.
 */
#include "vd/recover/ntfs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "le.hpp"
#include "vd/base/saturating.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::recover {
namespace {

constexpr std::uint32_t attr_end = 0xFFFFFFFF;
constexpr std::uint32_t attr_standard_information = 0x10;
constexpr std::uint32_t attr_attribute_list = 0x20;
constexpr std::uint32_t attr_file_name = 0x30;
constexpr std::uint32_t attr_data = 0x80;
// A file reference packs the record number in its low 48 bits and the sequence number in the top
// 16.
constexpr std::uint64_t ref_number_mask = 0x0000FFFFFFFFFFFFull;
// The fixup works in steps of 512 bytes whatever bytes_per_sector says.
constexpr std::size_t fixup_stride = 512;
// Enough for the fixed header fields read below, the last of which ends at byte 40, so they need
// no check of their own.
constexpr std::size_t record_header_min = 48;

// 2100-01-01T00:00:00Z: later stamps are taken as damage.
constexpr std::uint64_t latest_mtime = 4'102'444'800;
// Seconds from 1601-01-01, where NTFS time starts, to 1970-01-01.
constexpr std::uint64_t filetime_unix_epoch = 11'644'473'600;

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool has_file_magic(std::span<const std::uint8_t> b) {
    return b.size() >= 4 && b[0] == 'F' && b[1] == 'I' && b[2] == 'L' && b[3] == 'E';
}

// A record can carry both a long name and a short DOS one; the higher rank wins, so the DOS name
// is used only when no better one exists.
int name_rank(std::uint8_t name_space) {
    switch (name_space) {
        case 0: return 2;  // POSIX
        case 1: return 3;  // Win32
        case 3: return 3;  // Win32 and DOS
        default: return 1; // DOS, or anything unknown
    }
}

RecoverError short_read(std::uint64_t offset) { return RecoverError::bad_format(fmt::format("lectura incompleta en {}", offset)); }

}  // namespace

// Accepts a sector only if its signature, end marker and geometry all make sense. A non-empty
// result has a non-zero cluster size and a record size that is a power of two from 512 to 65536,
// which the later divisions and allocations build on.
std::optional<NtfsGeometry> check_ntfs_boot_sector(std::span<const std::uint8_t> s) {
    if (s.size() < boot_sector_size) return std::nullopt;
    if (std::memcmp(s.data() + 3, "NTFS    ", 8) != 0) return std::nullopt;
    if (s[510] != 0x55 || s[511] != 0xAA) return std::nullopt;
    NtfsGeometry g;
    g.bytes_per_sector = le::u16(s, 11);
    if (g.bytes_per_sector != 512 && g.bytes_per_sector != 1024 && g.bytes_per_sector != 2048 &&
        g.bytes_per_sector != 4096)
        return std::nullopt;
    const std::uint8_t b = s[13];
    if (b == 0) return std::nullopt;
    // Values up to 128 are a plain count. High values are a negative power of two: 0xF8 means 1 <<
    // 8, or 256 sectors. The lower bound of 0xF7 limits this to 512 sectors.
    if (b <= 128 && is_power_of_two(b))
        g.sectors_per_cluster = b;
    else if (b >= 0xF7)
        g.sectors_per_cluster = 1u << (256 - b);
    else
        return std::nullopt;
    g.total_sectors = le::u64(s, 40);
    if (g.total_sectors == 0) return std::nullopt;
    g.mft_cluster = le::u64(s, 48);
    g.cluster_size = std::uint64_t{g.bytes_per_sector} * g.sectors_per_cluster;  // at most 2 MiB
    // A positive value counts clusters, a negative one is a power of two in bytes: 0xF6 is -10 and
    // gives 1024. Zero yields a size of 1, which the range check below rejects.
    const auto c = static_cast<std::int8_t>(s[64]);
    if (c > 0)
        g.record_size = static_cast<std::uint64_t>(c) * g.cluster_size;
    else if (-c <= 16)
        g.record_size = std::uint64_t{1} << (-c);
    else
        return std::nullopt;
    if (!is_power_of_two(g.record_size) || g.record_size < 512 || g.record_size > 65536) return std::nullopt;
    return g;
}

// Each run starts with a header byte whose low half is the size of the length field and whose high
// half is the size of the cluster field. The bytes 21 18 34 56 00 give length 0x18 and cluster
// 0x5634, so 24 clusters from 22068. An empty return means success; after an error, runs holds
// whatever was decoded before it.
std::optional<RunlistError> decode_runlist_into(std::span<const std::uint8_t> b, std::vector<DataRun>& runs) {
    runs.clear();
    std::size_t i = 0;
    std::int64_t previous = 0;
    // A zero header ends the list, and so does the end of the bytes.
    while (i < b.size() && b[i] != 0) {
        const std::uint8_t h = b[i];
        const std::size_t len_size = h & 0x0F;
        const std::size_t off_size = h >> 4;
        // The bound on h keeps the cluster field to 8 bytes, and the fits check keeps both fields
        // inside the buffer.
        if (h > 0x8F || len_size == 0 || len_size > 8 || !le::fits(b.size(), i + 1, len_size + off_size))
            return RunlistError::corrupt;
        const std::uint64_t length = le::uint_n(b, i + 1, len_size);
        // No cluster field means a hole. previous is left alone, so the next delta still counts
        // from the last real run.
        if (off_size == 0) {
            runs.push_back(DataRun::hole(length));
        } else {
            std::uint64_t raw = le::uint_n(b, i + 1 + len_size, off_size);
            // The delta is signed and stored in as few bytes as it needs, so its top bit is
            // extended: a single byte 0xF0 becomes -16. A full 8-byte field is left out because a
            // shift by 64 is undefined.
            if (off_size < 8 && (raw >> (8 * off_size - 1)) & 1) raw |= ~std::uint64_t{0} << (8 * off_size);
            const auto delta = static_cast<std::int64_t>(raw);
            std::int64_t cluster = 0;
            if (__builtin_add_overflow(previous, delta, &cluster)) return RunlistError::out_of_range;
            if (cluster < 0) return RunlistError::negative_cluster;
            runs.push_back(DataRun::real(cluster, length));
            previous = cluster;
        }
        i += 1 + len_size + off_size;
        // Bounds the memory that a damaged or extremely fragmented list can take.
        if (runs.size() > max_runlist_runs) return RunlistError::too_many_fragments;
    }
    return std::nullopt;
}

vd::Result<std::vector<DataRun>, RunlistError> decode_runlist(std::span<const std::uint8_t> b) {
    std::vector<DataRun> runs;
    if (auto error = decode_runlist_into(b, runs)) return vd::fail(*error);
    return runs;
}

// On disk the last two bytes of each 512-byte block are replaced by a check value, and the real
// bytes are kept in an array in the header. This verifies the check value and puts the real bytes
// back: a 1024-byte record has count 3 and is patched at 510 and 1022. Apply it once per read,
// since afterwards the block ends hold data and not the check value. On failure the buffer may
// already be partly patched.
bool apply_record_fixup(std::span<std::uint8_t> r) {
    const std::size_t size = r.size();
    if (size < record_header_min || !has_file_magic(r)) return false;
    const std::size_t usa_offset = le::u16(r, 4);
    const std::size_t count = le::u16(r, 6);
    // The count includes the check value itself, so below 2 there is no block to restore.
    if (count < 2) return false;
    if (usa_offset + 2 * count > size) return false;
    // Keeps the last patched position inside the record.
    if ((count - 1) * fixup_stride > size) return false;
    const std::uint16_t check = le::u16(r, usa_offset);
    for (std::size_t i = 1; i < count; ++i) {
        const std::size_t pos = i * fixup_stride - 2;
        // A block end that differs from the check value means the record was only partly written
        // or is damaged.
        if (le::u16(r, pos) != check) return false;
        r[pos] = r[usa_offset + 2 * i];
        r[pos + 1] = r[usa_offset + 2 * i + 1];
    }
    return true;
}

void decode_utf16_name_into(std::span<const std::uint8_t> bytes, std::string& out) {
    // Most names are ASCII; the scan decodes one per record, so that case is kept cheap.
    const std::size_t units = bytes.size() / 2;
    out.resize(units);
    std::size_t i = 0;
    // Four units at a time while every high byte is 0 and every low byte below 0x80.
    for (; i + 4 <= units; i += 4) {
        std::uint64_t word;
        // Copied through memcpy because a name can start at an address that is not a multiple of
        // 8.
        std::memcpy(&word, bytes.data() + 2 * i, 8);
        // The mask tests the high byte and the top bit of the low byte in all four units. On a hit
        // the loop below goes over the block again and finds the unit that is not ASCII.
        if (word & 0xFF80FF80FF80FF80ull) break;
        // The cast keeps the lowest byte, which is the first unit's character on a little-endian
        // machine; the shifts by 16 bring down the others.
        out[i] = static_cast<char>(word);
        out[i + 1] = static_cast<char>(word >> 16);
        out[i + 2] = static_cast<char>(word >> 32);
        out[i + 3] = static_cast<char>(word >> 48);
    }
    for (; i < units; ++i) {
        const std::uint8_t lo = bytes[2 * i], hi = bytes[2 * i + 1];
        if (hi != 0 || lo >= 0x80) {
            // Converts the whole name afresh, replacing the ASCII characters already written.
            out = platform::utf16le_to_utf8(bytes);
            return;
        }
        out[i] = static_cast<char>(lo);
    }
}

std::string decode_utf16_name(std::span<const std::uint8_t> bytes) {
    std::string out;
    decode_utf16_name_into(bytes, out);
    return out;
}

std::optional<FileRecord> walk_record_attributes(std::uint64_t record_number, std::span<const std::uint8_t> r) {
    FileRecord out;
    if (!walk_record_attributes_into(record_number, r, out)) return std::nullopt;
    return out;
}

// Fills out from one record that has been through the fixup, and returns false for a record
// without the FILE mark or for an extension record. True does not promise a name or data:
// attributes that are malformed are skipped, so callers must test the fields.
bool walk_record_attributes_into(std::uint64_t record_number, std::span<const std::uint8_t> r, FileRecord& out) {
    const std::size_t size = r.size();
    if (size < record_header_min || !has_file_magic(r)) return false;
    // A non-zero base reference means these attributes belong to another record, so listing them
    // would show parts of a file as a file.
    if ((le::u64(r, 32) & ref_number_mask) != 0) return false;  // an extension record
    // The buffers of the previous record, kept for their capacity.
    std::vector<DataRun> spare_runs;
    std::vector<std::uint8_t> spare_bytes;
    if (auto* runs = std::get_if<RunData>(&out.data)) spare_runs = std::move(runs->runs);
    if (auto* bytes = std::get_if<ResidentData>(&out.data)) spare_bytes = std::move(bytes->bytes);
    // out still holds the previous record when the scan reuses it, so each field is reset or set
    // here; a record without a name would otherwise show the last one.
    out.data = NoData{};
    out.name.clear();
    out.parent_record = 0;
    out.parent_sequence = 0;
    out.mtime.reset();
    out.data_size = 0;
    out.record_number = record_number;
    const std::uint16_t flags = le::u16(r, 22);
    out.in_use = flags & 0x01;
    out.directory = flags & 0x02;
    out.sequence = le::u16(r, 16);
    int best_rank = 0;
    // The used size comes from the record and is capped by the buffer, which also keeps size - p
    // below from wrapping.
    const std::size_t used = std::min<std::size_t>(size, le::u32(r, 24));
    std::size_t p = le::u16(r, 20);
    // Each step advances by at least 16 bytes and never past the buffer.
    while (p + 16 <= used) {
        const std::uint32_t type = le::u32(r, p);
        if (type == attr_end) break;
        const std::size_t a = le::u32(r, p + 4);
        // A length of 0 would keep the loop on the same spot for good. After a bad length the next
        // attribute cannot be found, so the walk ends with what it has.
        if (a < 16 || a > size - p) break;
        const std::span<const std::uint8_t> attr = r.subspan(p);  // to the buffer's end, as the checks are
        const bool resident = attr[8] == 0;
        const std::uint8_t name_length = attr[9];
        const std::uint16_t attr_flags = le::u16(attr, 12);
        // A break inside the switch only skips the rest of this attribute; the loop then moves on
        // by its length.
        switch (type) {
            case attr_standard_information: {
                if (!resident || a < 24) break;
                const std::size_t value = le::u16(attr, 20);
                if (!le::fits(attr.size(), value, 16)) break;
                // The second of the times stored here, the last change of the data, in units of
                // 100 ns since 1601.
                const std::uint64_t raw = le::u64(attr, value + 8);
                out.mtime.reset();
                if (raw == 0) break;
                // For raw 116444736010000000 the quotient is 11644473601, which gives second 1 of
                // 1970. An earlier time wraps to a huge number, fails the limit below and leaves
                // mtime empty.
                const std::uint64_t seconds = raw / 10'000'000 - filetime_unix_epoch;  // before 1970 wraps
                if (seconds <= latest_mtime) out.mtime = static_cast<std::int64_t>(seconds);
                break;
            }
            case attr_attribute_list:
                // Part of the attributes may lie in other records. The mark is provisional: an
                // unnamed data attribute found later in this record can replace it.
                if (std::holds_alternative<NoData>(out.data))
                    out.data = UnreadableData{"archivo muy fragmentado (lista de atributos)"};
                break;
            case attr_file_name: {
                if (!resident) break;
                // An attribute may be only 16 bytes long and lie at the end of the buffer, so this
                // offset needs a checked read.
                const auto value_at = le::u16_in(attr, 20);
                // The fixed part is 66 bytes, with the name's length in UTF-16 units at 64 and its
                // name space at 65; the text follows.
                if (!value_at || !le::fits(attr.size(), *value_at, 66)) break;
                const std::size_t value = *value_at;
                const int rank = name_rank(attr[value + 65]);
                const std::size_t units = attr[value + 64];
                // The comparison is strict, so among names of equal rank the first one is kept, as
                // with a file that has several hard links.
                if (rank <= best_rank || !le::fits(attr.size(), value + 66, 2 * units)) break;
                // The parent is taken from the same attribute as the chosen name, so the two
                // belong together.
                const std::uint64_t parent = le::u64(attr, value);
                out.parent_record = parent & ref_number_mask;
                out.parent_sequence = static_cast<std::uint16_t>(parent >> 48);
                decode_utf16_name_into(attr.subspan(value + 66, 2 * units), out.name);
                best_rank = rank;
                break;
            }
            case attr_data: {
                if (name_length != 0) break;  // alternate streams are not the file's data
                // Encrypted or compressed clusters do not hold the file's plain bytes, so they are
                // reported as unreadable before any run is decoded.
                if (attr_flags & 0x4000) {
                    out.data = UnreadableData{"cifrado con EFS"};
                    out.data_size = 0;
                } else if (attr_flags & 0x0001) {
                    out.data = UnreadableData{"comprimido por NTFS"};
                    out.data_size = 0;
                } else if (resident) {
                    const auto value_length = le::u32_in(attr, 16);
                    const auto value_at = le::u16_in(attr, 20);
                    if (value_length && value_at && le::fits(attr.size(), *value_at, *value_length)) {
                        // A second unnamed data attribute replaces the first; its buffer is taken
                        // back so the capacity is not lost.
                        if (auto* old = std::get_if<ResidentData>(&out.data)) spare_bytes = std::move(old->bytes);
                        spare_bytes.assign(attr.begin() + *value_at, attr.begin() + *value_at + *value_length);
                        out.data = ResidentData{std::move(spare_bytes)};
                        out.data_size = *value_length;
                    }
                } else if (a >= 64) {
                    const std::size_t runlist_at = le::u16(attr, 32);
                    if (runlist_at < a) {
                        if (auto* old = std::get_if<RunData>(&out.data)) spare_runs = std::move(old->runs);
                        // The decoder returns an error or nothing, so the negation is the success
                        // branch.
                        if (!decode_runlist_into(attr.subspan(runlist_at, a - runlist_at), spare_runs)) {
                            out.data = RunData{std::move(spare_runs)};
                            // The file's real length in bytes, which may end partway through the
                            // last cluster.
                            out.data_size = le::u64(attr, 48);
                        } else {
                            out.data = UnreadableData{"extensiones dañadas"};
                            out.data_size = 0;
                        }
                    }
                }
                break;
            }
            default:
                break;
        }
        p += a;
    }
    return true;
}

// Copies part of a stream into dest by walking its runs. c and e are the stream offsets where the
// current run begins and ends, and at is the next byte wanted. With 4096-byte clusters, runs of 2
// and 3 clusters, offset 6000 and 4000 bytes to read, the first run ends at 8192 and supplies 2192
// bytes, the second the other 1808. Success does not mean that every byte came from the device:
// gaps are zero-filled.
RecoverStatus read_nonresident(const NtfsVolume& v, std::span<const DataRun> runs, std::uint64_t offset,
                               std::span<std::uint8_t> dest) {
    const std::uint64_t n = dest.size();
    std::uint64_t done = 0;
    std::uint64_t c = 0;
    for (const DataRun& run : runs) {
        if (done == n) break;
        const std::uint64_t bytes = saturating_mul(run.length, v.cluster_size);
        const std::uint64_t e = saturating_add(c, bytes);
        const std::uint64_t at = saturating_add(offset, done);
        if (at < e && at >= c) {
            const std::uint64_t take = std::min(n - done, e - at);
            const std::span<std::uint8_t> part = dest.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(take));
            if (run.sparse) {
                std::fill(part.begin(), part.end(), 0);
            } else {
                // The volume's start, plus the run's first cluster in bytes, plus how far into the
                // run the read begins.
                const std::uint64_t pos = saturating_add(
                    saturating_add(v.start, saturating_mul(static_cast<std::uint64_t>(run.first_cluster), v.cluster_size)),
                    at - c);
                const std::size_t got = VD_TRY(device_read_at(*v.source, pos, part));
                // A short read, as at the end of the device, is padded with zeros and not treated
                // as an error.
                std::fill(part.begin() + static_cast<std::ptrdiff_t>(got), part.end(), 0);
            }
            done += take;
        }
        if (e == UINT64_MAX) break;  // nothing lies beyond a saturated end
        c = e;
    }
    // Whatever the runs do not cover is zeroed, so dest holds no bytes from an earlier use.
    std::fill(dest.begin() + static_cast<std::ptrdiff_t>(done), dest.end(), 0);
    return {};
}

// Reads one record through the MFT's runs, repairs it and parses it. An extension record is
// reported as not found, since it does not describe a file by itself.
RecoverResult<FileRecord> read_mft_record(const NtfsVolume& v, std::uint64_t n) {
    // The first 16 records may be asked for even if the MFT's size is given as smaller.
    const std::uint64_t limit = std::max(saturating_mul(16, v.record_size), v.mft_data_size);
    std::uint64_t end = 0;
    // Checks the end of the record, (n + 1) * record_size, so the product n * record_size below
    // cannot overflow either.
    if (__builtin_add_overflow(n, 1, &end) || __builtin_mul_overflow(end, v.record_size, &end) || end > limit)
        return vd::fail(RecoverError::not_found(fmt::format("registro {}", n)));
    std::vector<std::uint8_t> record(static_cast<std::size_t>(v.record_size), 0);
    VD_TRYV(read_nonresident(v, v.mft_runs, n * v.record_size, record));
    if (!apply_record_fixup(record)) return vd::fail(RecoverError::bad_format(fmt::format("registro {} dañado", n)));
    auto walked = walk_record_attributes(n, record);
    if (!walked) return vd::fail(RecoverError::not_found(fmt::format("registro {}", n)));
    return std::move(*walked);
}

// Record 6 is the NTFS $Bitmap file, which has one bit for each cluster. A small bitmap may be
// resident; otherwise its runs are read whole.
RecoverResult<std::vector<std::uint8_t>> load_volume_bitmap(const NtfsVolume& v) {
    const FileRecord record = VD_TRY(read_mft_record(v, 6));
    if (const auto* resident = std::get_if<ResidentData>(&record.data)) return resident->bytes;
    if (const auto* runs = std::get_if<RunData>(&record.data)) {
        // The size comes from the disk, so it is limited before that much memory is allocated.
        if (record.data_size > max_bitmap_bytes) return vd::fail(RecoverError::bad_format("bitmap demasiado grande"));
        std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(record.data_size), 0);
        VD_TRYV(read_nonresident(v, runs->runs, 0, bitmap));
        return bitmap;
    }
    return vd::fail(RecoverError::bad_format("sin bitmap"));
}

// Opens the volume that begins at byte start of source. If given is set it is used as the boot
// sector in place of the one at start, which lets a caller open a volume through a copy found
// elsewhere.
RecoverResult<SharedVolume> open_ntfs_volume(SharedSource source, std::uint64_t start,
                                            std::optional<std::span<const std::uint8_t>> given) {
    std::uint8_t sector[boot_sector_size] = {};
    std::span<const std::uint8_t> boot;
    if (given) {
        boot = *given;
    } else {
        const std::size_t got = VD_TRY(device_read_at(*source, start, sector));
        if (got < boot_sector_size) return vd::fail(short_read(start));
        boot = sector;
    }
    const auto g = check_ntfs_boot_sector(boot);
    if (!g) return vd::fail(RecoverError::bad_format("no hay un sistema NTFS válido en esta posición"));
    std::uint64_t mft_offset = 0;
    // The sum is checked too, because mft_offset counts from the beginning of the device and not
    // of the volume.
    if (__builtin_mul_overflow(g->mft_cluster, g->cluster_size, &mft_offset) ||
        __builtin_add_overflow(mft_offset, start, &mft_offset))
        return vd::fail(RecoverError::bad_format("MFT fuera de rango"));
    std::vector<std::uint8_t> record(static_cast<std::size_t>(g->record_size), 0);
    // Record 0 describes the MFT itself and is read straight from its cluster, since the runs that
    // read_mft_record needs are not known yet.
    const std::size_t got = VD_TRY(device_read_at(*source, mft_offset, record));
    if (got < record.size()) return vd::fail(short_read(mft_offset));
    if (!apply_record_fixup(record)) return vd::fail(RecoverError::bad_format("el registro de la MFT está dañado"));
    auto mft = walk_record_attributes(0, record);
    if (!mft) return vd::fail(RecoverError::bad_format("registro $MFT inválido"));
    if (const auto* unreadable = std::get_if<UnreadableData>(&mft->data))
        return vd::fail(RecoverError::unsupported(fmt::format("MFT: {}", unreadable->reason)));
    auto* runs = std::get_if<RunData>(&mft->data);
    // The MFT holds at least its own records, so data that is missing or resident means a broken
    // record.
    if (!runs) return vd::fail(RecoverError::bad_format("la MFT no tiene datos no residentes"));

    auto volume = std::make_shared<NtfsVolume>();
    volume->mft_runs = std::move(runs->runs);
    volume->source = std::move(source);
    volume->start = start;
    volume->bytes_per_sector = g->bytes_per_sector;
    volume->cluster_size = g->cluster_size;
    // (total sectors × bytes per sector) / cluster size, without the overflowing product.
    volume->cluster_count = g->total_sectors / g->sectors_per_cluster;
    volume->record_size = g->record_size;
    // Has to follow the cluster fields, which both limits use, and precede load_volume_bitmap,
    // whose record lookup needs the runs, source, record size and this value.
    volume->mft_data_size = stream_bytes_held(*volume, volume->mft_runs, mft->data_size);
    // A bitmap that cannot be read does not stop the volume from opening; the field stays empty
    // and grade_data works without it.
    if (auto bitmap = load_volume_bitmap(*volume)) volume->bitmap = std::move(*bitmap);
    return SharedVolume(std::move(volume));
}

std::uint64_t volume_bytes(const NtfsVolume& volume) {
    return saturating_mul(volume.cluster_count, volume.cluster_size);
}

// The bytes a stream can really have: the smallest of its stated size, what its runs cover and the
// whole volume. Three clusters of 4096 bytes with a stated size of 20000 give 12288. Sums that
// would overflow saturate, and the other limits then decide, so a damaged record 0 cannot make the
// scan run far beyond the volume's size.
std::uint64_t stream_bytes_held(const NtfsVolume& volume, std::span<const DataRun> runs, std::uint64_t data_size) {
    std::uint64_t clusters = 0;
    for (const DataRun& run : runs) clusters = saturating_add(clusters, run.length);
    return std::min({data_size, saturating_mul(clusters, volume.cluster_size), volume_bytes(volume)});
}

}  // namespace vd::recover
