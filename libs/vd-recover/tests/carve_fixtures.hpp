#pragma once
// Small but well-formed files of the nine carved formats, written here byte
// by byte (CRCs, checksums and structure as the formats define them), so
// the carving tests need no image library.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vd::recover::test {

using Blob = std::vector<std::uint8_t>;

inline void put(Blob& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void put_le(Blob& b, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_be(Blob& b, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Blob random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Blob b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(gen());
    return b;
}
// Random bytes that never contain FF, so they can sit inside JPEG entropy data.
inline Blob random_no_ff(std::size_t n, std::uint32_t seed) {
    Blob b = random_bytes(n, seed);
    for (auto& c : b)
        if (c == 0xFF) c = 0x7F;
    return b;
}

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
inline std::uint32_t crc32(const Blob& b) { return crc32(b.data(), b.size()); }

// Baseline JPEG structure: SOI, APP0, DQT, SOF0, DHT, SOS, entropy data
// with a stuffed FF 00 and a restart marker, EOI.
inline Blob make_jpeg(std::size_t body, std::uint32_t seed) {
    Blob b{0xFF, 0xD8};
    b.insert(b.end(), {0xFF, 0xE0, 0x00, 0x10});
    put(b, std::string_view("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
    b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    for (int i = 0; i < 64; ++i) b.push_back(static_cast<std::uint8_t>(1 + i));
    b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00});
    b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
    for (int i = 0; i < 15; ++i) b.push_back(0);
    b.push_back(0x00);
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    Blob data = random_no_ff(body, seed);
    b.insert(b.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(body / 2));
    b.insert(b.end(), {0xFF, 0x00, 0xFF, 0xD0});
    b.insert(b.end(), data.begin() + static_cast<std::ptrdiff_t>(body / 2), data.end());
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// A decodable baseline JPEG: a uniform grey image of `bw` × `bh` blocks,
// one-code Huffman tables (DC difference 0, then end of block), restart
// markers every `restart` blocks.
inline Blob make_grey_jpeg(std::uint16_t bw, std::uint16_t bh, std::uint16_t restart = 64) {
    Blob b{0xFF, 0xD8};
    b.insert(b.end(), {0xFF, 0xE0, 0x00, 0x10});
    put(b, std::string_view("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
    b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    for (int i = 0; i < 64; ++i) b.push_back(1);
    const std::uint16_t w = static_cast<std::uint16_t>(bw * 8), h = static_cast<std::uint16_t>(bh * 8);
    b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08});
    put_be(b, h, 2);
    put_be(b, w, 2);
    b.insert(b.end(), {0x01, 0x01, 0x11, 0x00});
    for (std::uint8_t table : {0x00, 0x10}) {  // DC 0 and AC 0: one 1-bit code for symbol 0
        b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, table, 0x01});
        for (int i = 0; i < 15; ++i) b.push_back(0);
        b.push_back(0x00);
    }
    b.insert(b.end(), {0xFF, 0xDD, 0x00, 0x04});
    put_be(b, restart, 2);
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    // Two zero bits per block, each interval padded with one bits.
    const std::size_t blocks = std::size_t{bw} * bh;
    std::uint8_t marker = 0;
    for (std::size_t done = 0; done < blocks;) {
        const std::size_t n = std::min<std::size_t>(restart, blocks - done);
        const std::size_t bits = 2 * n;
        b.insert(b.end(), bits / 8, 0x00);
        if (bits % 8) b.push_back(static_cast<std::uint8_t>(0xFF >> (bits % 8)));
        done += n;
        if (done < blocks) {
            b.insert(b.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + marker)});
            marker = (marker + 1) & 7;
        }
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

inline void png_chunk(Blob& b, std::string_view type, const Blob& data) {
    put_be(b, data.size(), 4);
    Blob typed;
    put(typed, type);
    typed.insert(typed.end(), data.begin(), data.end());
    b.insert(b.end(), typed.begin(), typed.end());
    put_be(b, crc32(typed), 4);
}
// A grey image of `side` × `side` pixels, its rows in stored deflate blocks.
inline Blob make_png(std::uint32_t side, std::uint32_t seed) {
    Blob b;
    put(b, "\x89PNG\r\n\x1a\n");
    Blob ihdr;
    put_be(ihdr, side, 4);
    put_be(ihdr, side, 4);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    png_chunk(b, "IHDR", ihdr);
    Blob raw;
    Blob px = random_bytes(std::size_t{side} * side, seed);
    for (std::uint32_t y = 0; y < side; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), px.begin() + y * side, px.begin() + (y + 1) * side);
    }
    Blob z{0x78, 0x01};
    for (std::size_t at = 0; at < raw.size();) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        put_le(z, n, 2);
        put_le(z, ~n & 0xFFFF, 2);
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    std::uint32_t a = 1, s = 0;
    for (auto c : raw) {
        a = (a + c) % 65521;
        s = (s + a) % 65521;
    }
    put_be(z, (s << 16) | a, 4);
    png_chunk(b, "IDAT", z);
    png_chunk(b, "IEND", {});
    return b;
}

// GIF89a with a global colour table, a comment extension and one image whose
// LZW data is a valid stream of clear codes and one pixel, then the trailer.
inline Blob make_gif(std::size_t comment_blocks) {
    Blob b;
    put(b, "GIF89a");
    b.insert(b.end(), {0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00});  // 1×1, table of 2 colours
    b.insert(b.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF});
    b.insert(b.end(), {0x21, 0xFE});
    for (std::size_t i = 0; i < comment_blocks; ++i) {
        b.push_back(100);
        for (int k = 0; k < 100; ++k) b.push_back(static_cast<std::uint8_t>('a' + (i + k) % 26));
    }
    b.push_back(0);
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 0x01, 0x00, 0x01, 0x00, 0x00});
    b.insert(b.end(), {0x02, 0x02, 0x44, 0x01, 0x00});  // code size 2, data 44 01
    b.push_back(0x3B);
    return b;
}

// A one-page PDF with a classic xref table; `update` appends an incremental
// update with its own xref and %%EOF.
inline Blob make_pdf(bool update) {
    std::string s = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    const auto obj = [&](const std::string& body) {
        offsets.push_back(s.size());
        s += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    obj("<< /Type /Catalog /Pages 2 0 R >>");
    obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
    const auto xref = [&](std::size_t first, std::size_t prev) {
        const std::size_t at = s.size();
        char line[32];
        s += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
        for (std::size_t i = first; i < offsets.size(); ++i) {
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[i]);
            s += line;
        }
        s += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R";
        if (prev) s += " /Prev " + std::to_string(prev);
        s += " >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
        return at;
    };
    const std::size_t first = xref(0, 0);
    if (update) {
        obj("<< /Producer (actualizado) >>");
        xref(0, first);
    }
    return Blob(s.begin(), s.end());
}

struct ZipEntry {
    std::string name;
    Blob data;
};
// A stored (uncompressed) ZIP with its central directory and an optional comment.
inline Blob make_zip(const std::vector<ZipEntry>& entries, std::string_view comment = {}) {
    Blob b, cd;
    for (const auto& e : entries) {
        const std::uint32_t crc = crc32(e.data);
        const std::size_t local = b.size();
        put(b, "PK\x03\x04");
        put_le(b, 10, 2);
        put_le(b, 0, 2);
        put_le(b, 0, 2);
        put_le(b, 0, 4);
        put_le(b, crc, 4);
        put_le(b, e.data.size(), 4);
        put_le(b, e.data.size(), 4);
        put_le(b, e.name.size(), 2);
        put_le(b, 0, 2);
        put(b, e.name);
        b.insert(b.end(), e.data.begin(), e.data.end());
        put(cd, "PK\x01\x02");
        put_le(cd, 20, 2);
        put_le(cd, 10, 2);
        put_le(cd, 0, 2);
        put_le(cd, 0, 2);
        put_le(cd, 0, 4);
        put_le(cd, crc, 4);
        put_le(cd, e.data.size(), 4);
        put_le(cd, e.data.size(), 4);
        put_le(cd, e.name.size(), 2);
        put_le(cd, 0, 2);
        put_le(cd, 0, 2);
        put_le(cd, 0, 2);
        put_le(cd, 0, 2);
        put_le(cd, 0, 4);
        put_le(cd, local, 4);
        put(cd, e.name);
    }
    const std::size_t cd_at = b.size();
    b.insert(b.end(), cd.begin(), cd.end());
    put(b, "PK\x05\x06");
    put_le(b, 0, 2);
    put_le(b, 0, 2);
    put_le(b, entries.size(), 2);
    put_le(b, entries.size(), 2);
    put_le(b, cd.size(), 4);
    put_le(b, cd_at, 4);
    put_le(b, comment.size(), 2);
    put(b, comment);
    return b;
}
inline Blob text_blob(std::string_view s) { return Blob(s.begin(), s.end()); }

inline void box(Blob& b, std::string_view type, const Blob& body) {
    put_be(b, body.size() + 8, 4);
    put(b, type);
    b.insert(b.end(), body.begin(), body.end());
}
// ftyp, moov (with an mvhd), mdat: the boxes a player needs to find.
inline Blob make_mp4(std::string_view brand, std::size_t media, std::uint32_t seed, bool with_moov = true) {
    Blob b, ftyp;
    put(ftyp, brand);
    put_be(ftyp, 0x200, 4);
    put(ftyp, "isommp41");
    box(b, "ftyp", ftyp);
    if (with_moov) {
        Blob mvhd(100, 0), moov;
        mvhd[15] = 0xE8;  // timescale 1000
        box(moov, "mvhd", mvhd);
        box(b, "moov", moov);
    }
    box(b, "mdat", random_bytes(media, seed));
    return b;
}

// The signature header (with its CRCs) of a 7z archive whose packed data is
// `packed` bytes, followed by a small next header.
inline Blob make_7z(std::size_t packed, std::uint32_t seed) {
    Blob data = random_bytes(packed, seed);
    Blob next{0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00};
    Blob start;
    put_le(start, packed, 8);
    put_le(start, next.size(), 8);
    put_le(start, crc32(next), 4);
    Blob b{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04};
    put_le(b, crc32(start), 4);
    b.insert(b.end(), start.begin(), start.end());
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), next.begin(), next.end());
    return b;
}

// A 24-bit BMP with a BITMAPINFOHEADER.
inline Blob make_bmp(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    const std::uint32_t row = (w * 3 + 3) & ~3u;
    const std::uint32_t size = 54 + row * h;
    Blob b;
    put(b, "BM");
    put_le(b, size, 4);
    put_le(b, 0, 4);
    put_le(b, 54, 4);
    put_le(b, 40, 4);
    put_le(b, w, 4);
    put_le(b, h, 4);
    put_le(b, 1, 2);
    put_le(b, 24, 2);
    put_le(b, 0, 4);
    put_le(b, row * h, 4);
    put_le(b, 2835, 4);
    put_le(b, 2835, 4);
    put_le(b, 0, 4);
    put_le(b, 0, 4);
    Blob px = random_bytes(std::size_t{row} * h, seed);
    b.insert(b.end(), px.begin(), px.end());
    return b;
}

// PCM WAVE: 16-bit mono at 8 kHz.
inline Blob make_wav(std::size_t samples, std::uint32_t seed) {
    Blob fmt;
    put_le(fmt, 1, 2);
    put_le(fmt, 1, 2);
    put_le(fmt, 8000, 4);
    put_le(fmt, 16000, 4);
    put_le(fmt, 2, 2);
    put_le(fmt, 16, 2);
    Blob data = random_bytes(samples * 2, seed);
    Blob b;
    put(b, "RIFF");
    put_le(b, 4 + 8 + fmt.size() + 8 + data.size(), 4);
    put(b, "WAVE");
    put(b, "fmt ");
    put_le(b, fmt.size(), 4);
    b.insert(b.end(), fmt.begin(), fmt.end());
    put(b, "data");
    put_le(b, data.size(), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

}  // namespace vd::recover::test
