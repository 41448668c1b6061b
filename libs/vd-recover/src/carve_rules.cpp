// The nine format rules of carving. Every offset is relative to the
// candidate and every read goes through the SourceReader, which stops at the
// area end; a short read means a damaged or truncated file and gives no hit.

#include <algorithm>
#include <array>
#include <cstring>

#include "vd/recover/carve.hpp"

namespace vd::recover {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The units are 64-bit, so products such as 64 * GiB do not wrap.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

// This and the readers below do no bounds check: the caller must have made sure that all the bytes
// from `pos` on are there.
std::uint16_t be16(Bytes b, std::size_t pos) { return static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]); }
std::uint32_t be32(Bytes b, std::size_t pos) {
    // Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would
    // overflow a signed int.
    return (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) | (std::uint32_t{b[pos + 2]} << 8) |
           std::uint32_t{b[pos + 3]};
}
std::uint64_t be64(Bytes b, std::size_t pos) { return (std::uint64_t{be32(b, pos)} << 32) | be32(b, pos + 4); }
std::uint16_t le16(Bytes b, std::size_t pos) { return static_cast<std::uint16_t>(b[pos] | (b[pos + 1] << 8)); }
std::uint32_t le32(Bytes b, std::size_t pos) {
    return std::uint32_t{b[pos]} | (std::uint32_t{b[pos + 1]} << 8) | (std::uint32_t{b[pos + 2]} << 16) |
           (std::uint32_t{b[pos + 3]} << 24);
}
std::uint64_t le64(Bytes b, std::size_t pos) { return std::uint64_t{le32(b, pos)} | (std::uint64_t{le32(b, pos + 4)} << 32); }

bool has(Bytes b, std::size_t pos, std::string_view text) {
    // The room left is found by subtracting after the first test, so a large `pos` cannot wrap.
    // Text that does not fit counts as no match.
    return pos <= b.size() && text.size() <= b.size() - pos && std::memcmp(b.data() + pos, text.data(), text.size()) == 0;
}

// Adds without wrapping: an overflowing position is past every area.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// CarveHit gets views of the texts, and the rules pass string literals, which outlive it.
std::optional<CarveHit> hit(std::uint64_t size, std::string_view ext, std::string_view category) {
    return CarveHit{size, ext, category};
}

// ---- JPEG ------------------------------------------------------------------

constexpr std::uint32_t jpeg_step_limit = 200'000;
constexpr std::size_t jpeg_chunk = 64 * KiB;

// Walks the marker segments from behind the opening FF D8 to the end marker FF D9. A hit also
// needs a frame header on the way, which rules out bare marker sequences. The step count is shared
// by segments and scan chunks, so it bounds the total work.
std::optional<CarveHit> jpeg_rule(SourceReader& r) {
    std::uint64_t pos = 2;
    bool frame_seen = false;
    std::uint32_t steps = 0;
    const auto found = [&](std::uint64_t end) { return hit(end, "jpg", "imagen"); };
    while (true) {
        if (++steps >= jpeg_step_limit) return std::nullopt;
        Bytes b = r.source_read(pos, 4);
        // Four bytes hold a marker and its length. At the very end of the area a closing FF D9 has
        // just two bytes left, hence the shorter second read.
        if (b.size() < 4) {
            Bytes tail = r.source_read(pos, 2);
            if (tail.size() == 2 && tail[0] == 0xFF && tail[1] == 0xD9 && frame_seen) return found(pos + 2);
            return std::nullopt;
        }
        if (b[0] != 0xFF) return std::nullopt;
        const std::uint8_t m = b[1];
        if (m == 0x00) return std::nullopt;
        // These markers stand alone with no length field; reading one would take the following
        // bytes for a length.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            pos += 2;
            continue;
        }
        // Extra FF bytes may pad the front of a marker, so move by one and look again.
        if (m == 0xFF) {
            pos += 1;
            continue;
        }
        if (m == 0xD9) return frame_seen ? found(pos + 2) : std::nullopt;
        const std::uint16_t length = be16(b, 2);
        // The length counts its own two bytes, so less than 2 is invalid.
        if (length < 2) return std::nullopt;
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding conditions).
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) frame_seen = true;
        // The two marker bytes are not in the length: a segment at 2 with length 16 ends at 20.
        pos += std::uint64_t{length} + 2;
        // Only a scan header, DA, is followed by data outside any segment. A progressive image has
        // several, and each returns to the outer loop afterwards.
        if (m != 0xDA) continue;
        // Entropy-coded data: the next marker is an FF that is neither a
        // stuffed 00 nor a restart marker. Each chunk counts as a step so
        // that a hostile scan segment cannot run over the whole disk.
        while (true) {
            if (++steps >= jpeg_step_limit) return std::nullopt;
            Bytes chunk = r.source_read(pos, jpeg_chunk);
            // A single byte cannot hold a marker, so the file is cut off inside its scan.
            if (chunk.size() <= 1) return std::nullopt;
            // The chunk size stands for "no marker found" below.
            std::size_t at = chunk.size();
            for (const std::uint8_t* p = chunk.data();;) {
                // The last byte is left out of the search so that p[1] stays inside the chunk.
                p = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, chunk.data() + chunk.size() - 1 - p));
                if (!p) break;
                const std::uint8_t next = p[1];
                if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) {
                    at = static_cast<std::size_t>(p - chunk.data());
                    break;
                }
                ++p;
            }
            if (at < chunk.size()) {
                // pos now points at the FF, where the outer loop reads the marker again, now with
                // its length.
                pos += at;
                break;
            }
            // The last byte is read again as the first of the next chunk, since it may be an FF
            // whose second byte lies there. A full chunk therefore advances 65,535 bytes.
            pos += chunk.size() - 1;
        }
    }
}

// ---- PNG -------------------------------------------------------------------

std::optional<CarveHit> png_rule(SourceReader& r) {
    // The first chunk must be IHDR with its fixed length of 13.
    static constexpr std::array<std::uint8_t, 8> ihdr{0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};
    Bytes head = r.source_read(8, 8);
    if (head.size() < 8 || !std::equal(ihdr.begin(), ihdr.end(), head.begin())) return std::nullopt;
    std::uint64_t pos = 8;
    for (std::uint32_t chunk = 0; chunk < 100'000; ++chunk) {
        Bytes b = r.source_read(pos, 8);
        if (b.size() < 8) return std::nullopt;
        // Chunk types are four ASCII letters; anything else means the chain has been lost.
        for (std::size_t k = 4; k < 8; ++k) {
            const std::uint8_t c = b[k];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
        }
        const std::uint32_t length = be32(b, 0);
        if (length > (std::uint32_t{1} << 31)) return std::nullopt;
        const bool end = has(b, 4, "IEND");
        // The length leaves out the length field, type and checksum, 4 bytes each: IHDR at 8 with
        // 13 bytes leads to 33.
        pos += std::uint64_t{length} + 12;
        if (end) return hit(pos, "png", "imagen");
    }
    return std::nullopt;
}

// ---- GIF -------------------------------------------------------------------

constexpr std::uint32_t gif_step_limit = 1'000'000;

// Each sub-block is a count byte and that many bytes, and a count of zero ends the chain. The
// bytes 03 x x x 00 at 20 move pos to 24 and then 25. On success pos is behind the terminator;
// after a failure it is of no use.
bool skip_gif_sub_blocks(SourceReader& r, std::uint64_t& pos) {
    for (std::uint32_t n = 0; n < gif_step_limit; ++n) {
        Bytes b = r.source_read(pos, 1);
        if (b.empty()) return false;
        pos += std::uint64_t{b[0]} + 1;
        if (b[0] == 0) return true;
    }
    return false;
}

std::optional<CarveHit> gif_rule(SourceReader& r) {
    // The 6-byte signature and the 7-byte screen descriptor.
    Bytes head = r.source_read(0, 13);
    if (head.size() < 13) return std::nullopt;
    std::uint64_t pos = 13;
    // The top bit announces a global colour table, and the low three bits give its size as 3 *
    // 2^(n+1) bytes: n = 7 is 768 bytes.
    if (head[10] & 0x80) pos += 3ull << ((head[10] & 7) + 1);
    for (std::uint32_t block = 0; block < gif_step_limit; ++block) {
        Bytes b = r.source_read(pos, 1);
        if (b.empty()) return std::nullopt;
        switch (b[0]) {
            // An extension: the introducer and a label byte, then sub-blocks.
            case 0x21:
                pos += 2;
                if (!skip_gif_sub_blocks(r, pos)) return std::nullopt;
                break;
            case 0x2C: {
                // The tenth and last byte of the image descriptor holds the flags for a local
                // colour table, sized like the global one.
                Bytes packed = r.source_read(pos + 9, 1);
                if (packed.empty()) return std::nullopt;
                const std::uint8_t flags = packed[0];
                pos += 10;
                if (flags & 0x80) pos += 3ull << ((flags & 7) + 1);
                // One byte with the LZW code size sits between the colour table and the image
                // data.
                pos += 1;
                if (!skip_gif_sub_blocks(r, pos)) return std::nullopt;
                break;
            }
            case 0x3B:
                return hit(pos + 1, "gif", "imagen");
            // No other byte can begin a block, so the structure is broken and there is no hit.
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// ---- windowed search (PDF, ZIP) --------------------------------------------

constexpr std::size_t search_window = 256 * KiB;

// The offset of `needle` at or after `from`, searching while the window start
// lies below `limit`; windows overlap by needle length − 1.
std::optional<std::uint64_t> find_text(SourceReader& r, std::uint64_t from, std::uint64_t limit,
                                       std::string_view needle) {
    const std::size_t n = needle.size();
    for (std::uint64_t ws = from; ws < limit;) {
        Bytes w = r.source_read(ws, search_window + n);
        // A window shorter than the needle cannot match. This also ends the loop at the area end,
        // where steps leave just n − 1 bytes.
        if (w.size() < n) return std::nullopt;
        const auto it = std::search(w.begin(), w.end(), needle.begin(), needle.end());
        if (it != w.end()) return ws + static_cast<std::uint64_t>(it - w.begin());
        // Keeps the last n − 1 bytes for the next window, so a needle across the border is found.
        // For a needle of 5, a full read of 262,149 bytes advances 262,145.
        ws += w.size() - (n - 1);
    }
    return std::nullopt;
}

// ---- PDF -------------------------------------------------------------------

constexpr std::uint32_t pdf_update_limit = 100'000;

bool is_blank(std::uint8_t c) { return c == '\n' || c == '\r' || c == ' '; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// "xref", or "N N obj": what an incremental update starts with.
bool starts_update(Bytes b) {
    if (has(b, 0, "xref")) return true;
    std::size_t i = 0;
    // Each number needs at least one digit and exactly one space behind it, as in "12 0 obj".
    for (int field = 0; field < 2; ++field) {
        const std::size_t digits = i;
        while (i < b.size() && is_digit(b[i])) ++i;
        if (i == digits || i >= b.size() || b[i] != ' ') return false;
        ++i;
    }
    return has(b, i, "obj");
}

// The format stores no total length, so the end is an %%EOF marker that is not followed by an
// update. Each round looks behind the last marker; if an update starts there, the file goes on to
// the next one.
std::optional<CarveHit> pdf_rule(SourceReader& r) {
    auto eof = find_text(r, 5, GiB + 5, "%%EOF");
    if (!eof) return std::nullopt;
    std::uint64_t e = *eof + 5;
    for (std::uint32_t update = 0;; ++update) {
        // Up to two line-end bytes belong to the file: a marker at 1000 followed by CR LF gives a
        // size of 1007.
        Bytes line_end = r.source_read(e, 2);
        for (std::size_t k = 0; k < line_end.size() && (line_end[k] == '\r' || line_end[k] == '\n'); ++k) ++e;
        // Enough to skip some blanks and recognise an update. The blanks are not counted in the
        // size if none follows.
        Bytes after = r.source_read(e, 48);
        std::size_t lead = 0;
        while (lead < after.size() && is_blank(after[lead])) ++lead;
        if (lead == after.size() || !starts_update(after.subspan(lead)) || update >= pdf_update_limit) break;
        auto next = find_text(r, e, add(e, 64 * MiB), "%%EOF");
        // An update with no marker of its own is left out, and the file ends at the last complete
        // one.
        if (!next) break;
        e = *next + 5;
    }
    return hit(e, "pdf", "documento");
}

// ---- ZIP family ------------------------------------------------------------

constexpr int zip_search_limit = 64;
constexpr std::uint32_t zip_entry_limit = 5'000;

// Tells ZIP-based formats apart by the entry names in the central directory. It gives up quietly
// on a malformed or cut-off entry and decides by the names seen so far, so the answer is at least
// "zip".
std::string_view zip_kind(SourceReader& r, std::uint32_t cd_offset, std::uint32_t cd_size) {
    // Names beyond the first 2 MiB of the directory have no influence.
    Bytes cd = r.source_read(cd_offset, std::min<std::uint64_t>(cd_size, 2 * MiB));
    bool content_types = false, word = false, xl = false, ppt = false, manifest = false, android = false;
    std::size_t pos = 0;
    for (std::uint32_t entry = 0; entry < zip_entry_limit; ++entry) {
        // 46 bytes is the fixed part of an entry. The first comparison keeps the subtraction from
        // wrapping when the last step went past the end.
        if (pos > cd.size() || cd.size() - pos < 46 || !has(cd, pos, "PK\x01\x02")) break;
        const std::size_t name_len = le16(cd, pos + 28);
        if (cd.size() - pos - 46 < name_len) break;
        const std::string_view name(reinterpret_cast<const char*>(cd.data() + pos + 46), name_len);
        content_types |= name == "[Content_Types].xml";
        word |= name.starts_with("word/");
        xl |= name.starts_with("xl/");
        ppt |= name.starts_with("ppt/");
        manifest |= name == "META-INF/MANIFEST.MF";
        android |= name == "AndroidManifest.xml";
        // Name, extra field and comment follow the fixed part: a 19-byte name with neither of the
        // others moves on 65 bytes.
        pos += 46 + name_len + le16(cd, pos + 30) + le16(cd, pos + 32);
    }
    if (content_types && word) return "docx";
    if (content_types && xl) return "xlsx";
    if (content_types && ppt) return "pptx";
    // Tested before the jar case, because a signed Android package can also hold a
    // META-INF/MANIFEST.MF.
    if (android) return "apk";
    if (manifest) return "jar";
    return "zip";
}

// Looks for the end record and accepts it if the central directory it describes ends exactly where
// the record starts. That rejects chance matches in packed data and the records of archives stored
// inside this one, whose offsets count from their own start.
std::optional<CarveHit> zip_rule(SourceReader& r) {
    std::uint64_t from = 0;
    for (int search = 0; search < zip_search_limit; ++search) {
        auto at = find_text(r, from, add(from, 4 * GiB), "PK\x05\x06");
        if (!at) return std::nullopt;
        const std::uint64_t record = *at;
        Bytes b = r.source_read(record, 22);
        if (b.size() < 22) return std::nullopt;
        const std::uint32_t cd_size = le32(b, 12);
        const std::uint32_t cd_offset = le32(b, 16);
        const std::uint16_t comment = le16(b, 20);
        // With a directory at 9000 of 500 bytes, the record must be at 9500. An offset of all ones
        // is the ZIP64 mark for a value kept elsewhere; such a record is passed over.
        if (cd_offset != 0xFFFFFFFF && std::uint64_t{cd_offset} + cd_size == record) {
            // The record is 22 bytes plus its comment, so the example ends at 9522.
            const std::uint64_t size = record + 22 + comment;
            const std::string_view ext = zip_kind(r, cd_offset, cd_size);
            const bool office = ext == "docx" || ext == "xlsx" || ext == "pptx";
            return hit(size, ext, office ? "documento" : "archivo comprimido");
        }
        // Resume behind the signature, or the same record would be found again.
        from = record + 4;
    }
    return std::nullopt;
}

// ---- ISO base media --------------------------------------------------------

constexpr std::uint32_t box_limit = 100'000;

// `type` must hold at least four bytes; the caller checks for eight before it cuts out the field.
bool known_box(Bytes type) {
    static constexpr std::array<std::string_view, 16> types{"ftyp", "styp", "moov", "moof", "mdat", "meta",
                                                            "free", "skip", "wide", "junk", "uuid", "pdin",
                                                            "prft", "pnot", "mfra", "sidx"};
    const std::string_view t(reinterpret_cast<const char*>(type.data()), 4);
    return std::find(types.begin(), types.end(), t) != types.end();
}

// Adds up top-level box sizes until something that is not a known box appears, and takes that
// point as the end of the file. Boxes of 32, 8, 1000 and 500 bytes give 1540.
std::optional<CarveHit> iso_media_rule(SourceReader& r) {
    Bytes head = r.source_read(0, 12);
    if (head.size() < 12) return std::nullopt;
    const std::uint32_t first = be32(head, 0);
    // A small first box is demanded because "ftyp" at offset 4 is all the signature there is.
    if (first < 16 || first > 128 || !has(head, 4, "ftyp")) return std::nullopt;
    // The major brand at offset 8 picks the type; a brand not listed here stays "mp4".
    std::string_view ext = "mp4", category = "vídeo";
    if (has(head, 8, "M4A ") || has(head, 8, "M4B ")) {
        ext = "m4a";
        category = "audio";
    } else if (has(head, 8, "mif1") || has(head, 8, "heic") || has(head, 8, "heix")) {
        ext = "heic";
        category = "imagen";
    } else if (has(head, 8, "qt  ")) {
        ext = "mov";
    }
    std::uint64_t pos = 0;
    bool moov = false, mdat = false;
    for (std::uint32_t box = 0; box < box_limit; ++box) {
        Bytes b = r.source_read(pos, 16);
        if (b.size() < 8) break;
        if (!known_box(b.subspan(4, 4))) break;
        std::uint64_t size = be32(b, 0);
        // A size of 1 means that the real one is a 64-bit value behind the type.
        if (size == 1) {
            if (b.size() < 16) break;
            size = be64(b, 8);
        }
        // This also stops at size 0, which the format uses for a box that runs to the end of the
        // file. Stopping is no failure: the boxes before it still count.
        if (size < 8 || size > 64 * GiB) break;
        moov |= has(b, 4, "moov");
        mdat |= has(b, 4, "mdat");
        pos += size;
    }
    // Both the index and the media data must have been seen, and the last box may not reach past
    // the area.
    if (!moov || !mdat || add(r.base(), pos) > r.area_end()) return std::nullopt;
    return hit(pos, ext, category);
}

// ---- 7-Zip, BMP, RIFF ------------------------------------------------------

std::optional<CarveHit> seven_zip_rule(SourceReader& r) {
    Bytes b = r.source_read(0, 32);
    if (b.size() < 32) return std::nullopt;
    // Offset and size of the closing header. The offset counts from the end of the 32-byte start
    // header: 5000 and 120 give a file of 5152 bytes.
    const std::uint64_t next_offset = le64(b, 12), next_size = le64(b, 20);
    // The upper bounds also keep the sum below from wrapping.
    if (next_offset > 64 * GiB || next_size < 1 || next_size > 4 * GiB) return std::nullopt;
    return hit(32 + next_offset + next_size, "7z", "archivo comprimido");
}

// "BM" is just two bytes and turns up often by chance, so the reserved field must be zero and the
// info header must have one of the known lengths before the stored size is believed.
std::optional<CarveHit> bmp_rule(SourceReader& r) {
    Bytes b = r.source_read(0, 30);
    if (b.size() < 30 || le32(b, 6) != 0) return std::nullopt;
    const std::uint32_t dib = le32(b, 14);
    if (dib != 12 && dib != 40 && dib != 52 && dib != 56 && dib != 108 && dib != 124) return std::nullopt;
    const std::uint32_t size = le32(b, 2);
    if (size < 64 || size > GiB) return std::nullopt;
    return hit(size, "bmp", "imagen");
}

std::optional<CarveHit> riff_rule(SourceReader& r) {
    Bytes b = r.source_read(0, 12);
    if (b.size() < 12) return std::nullopt;
    std::string_view ext, category;
    if (has(b, 8, "AVI ")) {
        ext = "avi";
        category = "vídeo";
    } else if (has(b, 8, "WAVE")) {
        ext = "wav";
        category = "audio";
    } else if (has(b, 8, "WEBP")) {
        ext = "webp";
        category = "imagen";
    } else {
        return std::nullopt;
    }
    // The stored size leaves out the first 8 bytes: 1000 means a file of 1008.
    const std::uint32_t size = le32(b, 4);
    if (size < 56) return std::nullopt;
    return hit(std::uint64_t{size} + 8, ext, category);
}

}  // namespace

// Recognises a format by its opening bytes alone; the rule behind it has to confirm. A header too
// short for a signature simply does not match it.
std::optional<CarveFormat> match_signature(Bytes h) {
    if (h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return CarveFormat::jpeg;
    if (has(h, 0, "\x89PNG\r\n\x1a\n")) return CarveFormat::png;
    if (has(h, 0, "GIF87a") || has(h, 0, "GIF89a")) return CarveFormat::gif;
    if (has(h, 0, "%PDF-")) return CarveFormat::pdf;
    if (has(h, 0, "PK\x03\x04")) return CarveFormat::zip;
    if (has(h, 4, "ftyp")) return CarveFormat::iso_media;
    if (has(h, 0, "7z\xBC\xAF\x27\x1C")) return CarveFormat::seven_zip;
    if (has(h, 0, "BM")) return CarveFormat::bmp;
    if (has(h, 0, "RIFF")) return CarveFormat::riff;
    return std::nullopt;
}

// The reader must already be set to the candidate, because the rules read at offsets from its
// base.
std::optional<CarveHit> carve_rule(CarveFormat format, SourceReader& reader) {
    switch (format) {
        case CarveFormat::jpeg: return jpeg_rule(reader);
        case CarveFormat::png: return png_rule(reader);
        case CarveFormat::gif: return gif_rule(reader);
        case CarveFormat::pdf: return pdf_rule(reader);
        case CarveFormat::zip: return zip_rule(reader);
        case CarveFormat::iso_media: return iso_media_rule(reader);
        case CarveFormat::seven_zip: return seven_zip_rule(reader);
        case CarveFormat::bmp: return bmp_rule(reader);
        case CarveFormat::riff: return riff_rule(reader);
    }
    return std::nullopt;
}

// The single entry for the scan: signature, rule, then the limits that hold for all formats.
std::optional<CarveHit> carve_candidate(SourceReader& reader, Bytes header) {
    if (header.empty()) return std::nullopt;
    const std::uint8_t first = header[0];
    // Covers the first byte of every signature in match_signature. carve_area repeats the list, so
    // a new format must be added in both places or its files are passed over.
    const bool maybe = first == '%' || first == '7' || first == 'B' || first == 'G' || first == 'P' || first == 'R' ||
                       first == 0x89 || first == 0xFF || (header.size() >= 8 && has(header, 4, "ftyp"));
    if (!maybe) return std::nullopt;
    const auto format = match_signature(header);
    if (!format) return std::nullopt;
    auto found = carve_rule(*format, reader);
    if (!found || found->size < carve_min_size) return std::nullopt;
    // Several rules add up sizes without reading the last byte, so the end is checked here. The
    // second test covers an area ending at UINT64_MAX, where the capped sum would not exceed it.
    if (add(reader.base(), found->size) > reader.area_end() || reader.base() > UINT64_MAX - found->size)
        return std::nullopt;
    return found;
}

}  // namespace vd::recover
