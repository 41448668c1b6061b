/*
 * Produces the bytes of MFT records and of the values that go inside them. The RecordBuilder
 * constructor writes the header, each attribute call appends at pos_ and moves it on, and finish()
 * closes the record. Attributes stay in call order, so callers add them in the order the record
 * should have. The buffer never grows: the caller picks a size that holds the attributes and the
 * end marker. The free functions build attribute values and runlists to pass to resident() and
 * nonresident().
 */
#pragma once
// Builds FILE records the way NTFS lays them out: header, attributes, end
// marker, and the update-sequence array written over each 512-byte stride.
// Used by the unit tests, the fuzz seeds and the MFT benchmark's generator.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vd/platform/wide_text.hpp"

namespace vd::recover::test {

// These helpers store little-endian values over existing bytes; the vector must already reach past
// the last byte written.
inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class RecordBuilder {
public:
    // The size should be a multiple of 512, the stride of the fixups. Flag 1 marks a record in
    // use.
    explicit RecordBuilder(std::size_t size = 1024, std::uint16_t flags = 1, std::uint16_t sequence = 1)
        : buf_(size, 0) {
        buf_[0] = 'F', buf_[1] = 'I', buf_[2] = 'L', buf_[3] = 'E';
        // One check value plus one saved pair per stride: 1,024 / 512 + 1 = 3.
        const std::uint16_t count = static_cast<std::uint16_t>(size / 512 + 1);
        put16(buf_, 4, 48);  // update-sequence array right after the header
        put16(buf_, 6, count);
        put16(buf_, 16, sequence);
        put16(buf_, 22, flags);
        put32(buf_, 28, static_cast<std::uint32_t>(size));
        // Attributes start on an 8-byte boundary: 48 + 2 × 3 = 54 is rounded up to 56.
        pos_ = (48 + 2 * count + 7) / 8 * 8;
        put16(buf_, 20, static_cast<std::uint16_t>(pos_));
    }

    // Gives direct access for fields the builder has no call for; changes made before finish() end
    // up in its result.
    std::vector<std::uint8_t>& bytes() { return buf_; }

    // The reference is stored as given, so any sequence number must already be in its top 16 bits.
    RecordBuilder& base_reference(std::uint64_t ref) {
        put64(buf_, 32, ref);
        return *this;
    }

    // A resident attribute; the value follows the 24-byte header (and the name).
    RecordBuilder& resident(std::uint32_t type, std::span<const std::uint8_t> value, std::uint16_t flags = 0,
                            const std::string& name = {}) {
        const auto name16 = platform::utf8_to_utf16le(name);
        // A three-unit name ends at 24 + 6 = 30, so the value starts at 32; without a name it
        // starts at 24.
        const std::size_t value_at = (24 + name16.size() + 7) / 8 * 8;
        // The padded length is what leads a reader to the next attribute, while the exact value
        // size is stored separately at 16.
        const std::size_t length = (value_at + value.size() + 7) / 8 * 8;
        put32(buf_, pos_, type);
        put32(buf_, pos_ + 4, static_cast<std::uint32_t>(length));
        buf_[pos_ + 8] = 0;
        buf_[pos_ + 9] = static_cast<std::uint8_t>(name16.size() / 2);
        put16(buf_, pos_ + 10, 24);
        put16(buf_, pos_ + 12, flags);
        put32(buf_, pos_ + 16, static_cast<std::uint32_t>(value.size()));
        put16(buf_, pos_ + 20, static_cast<std::uint16_t>(value_at));
        std::copy(name16.begin(), name16.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 24));
        std::copy(value.begin(), value.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + value_at));
        pos_ += length;
        return *this;
    }

    // A non-resident attribute with its runlist after the 64-byte header.
    RecordBuilder& nonresident(std::uint32_t type, std::span<const std::uint8_t> runlist, std::uint64_t real_size,
                               std::uint16_t flags = 0, const std::string& name = {}) {
        const auto name16 = platform::utf8_to_utf16le(name);
        const std::size_t runs_at = (64 + name16.size() + 7) / 8 * 8;
        const std::size_t length = (runs_at + runlist.size() + 7) / 8 * 8;
        put32(buf_, pos_, type);
        put32(buf_, pos_ + 4, static_cast<std::uint32_t>(length));
        buf_[pos_ + 8] = 1;
        buf_[pos_ + 9] = static_cast<std::uint8_t>(name16.size() / 2);
        put16(buf_, pos_ + 10, 64);
        put16(buf_, pos_ + 12, flags);
        put16(buf_, pos_ + 32, static_cast<std::uint16_t>(runs_at));
        // The allocated size assumes 4,096-byte clusters: 5,000 bytes become 8,192. It comes from
        // real_size alone, so the caller keeps the runlist in agreement.
        put64(buf_, pos_ + 40, (real_size + 4095) / 4096 * 4096);
        put64(buf_, pos_ + 48, real_size);
        put64(buf_, pos_ + 56, real_size);
        std::copy(name16.begin(), name16.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 64));
        std::copy(runlist.begin(), runlist.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + runs_at));
        pos_ += length;
        return *this;
    }

    // End marker, bytes in use, and the fixup applied in reverse.
    std::vector<std::uint8_t> finish(std::uint16_t check = 0x0102) {
        put32(buf_, pos_, 0xFFFFFFFF);
        // The bytes in use count the four-byte marker and four more after it.
        put32(buf_, 24, static_cast<std::uint32_t>(pos_ + 8));
        const std::size_t usa = 48;
        const std::size_t count = buf_.size() / 512 + 1;
        put16(buf_, usa, check);
        for (std::size_t i = 1; i < count; ++i) {
            // The real bytes are saved before the check value replaces them. In a 1,024-byte
            // record, bytes 510 and 511 go to 50 and 51, and bytes 1,022 and 1,023 go to 52 and
            // 53.
            buf_[usa + 2 * i] = buf_[i * 512 - 2];
            buf_[usa + 2 * i + 1] = buf_[i * 512 - 1];
            put16(buf_, i * 512 - 2, check);
        }
        return buf_;
    }

private:
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
};

// $FILE_NAME's value: parent reference, times and sizes, then the name.
inline std::vector<std::uint8_t> file_name_value(std::uint64_t parent, std::uint16_t parent_sequence,
                                                 const std::string& name, std::uint8_t name_space) {
    const auto name16 = platform::utf8_to_utf16le(name);
    std::vector<std::uint8_t> v(66 + name16.size(), 0);
    // The low 48 bits hold the record number and the top 16 the sequence: record 5 with sequence 5
    // gives 0x0005000000000005.
    put64(v, 0, (parent & 0xFFFFFFFFFFFFull) | (std::uint64_t{parent_sequence} << 48));
    v[64] = static_cast<std::uint8_t>(name16.size() / 2);
    v[65] = name_space;
    std::copy(name16.begin(), name16.end(), v.begin() + 66);
    return v;
}

// $STANDARD_INFORMATION's value with every time set to `filetime`.
inline std::vector<std::uint8_t> standard_information_value(std::uint64_t filetime) {
    // The four times fill the first 32 bytes; the rest stays zero.
    std::vector<std::uint8_t> v(72, 0);
    for (int i = 0; i < 4; ++i) put64(v, 8 * i, filetime);
    return v;
}

// Runs as (cluster delta sign-aware, length) pairs; delta 0 with hole = true is sparse.
struct RunSpec {
    std::int64_t cluster;  // absolute
    std::uint64_t length;
    // When set, cluster is ignored.
    bool hole = false;
};
// A run is a header byte, the length, then the signed distance from the previous run. Runs {100,
// 8} and {50, 300} give 11 08 64, then 12 2C 01 CE for length 300 and delta -50, then 00.
inline std::vector<std::uint8_t> encode_runlist(const std::vector<RunSpec>& runs) {
    std::vector<std::uint8_t> out;
    std::int64_t previous = 0;
    auto bytes_for_unsigned = [](std::uint64_t v) {
        std::size_t n = 1;
        while (n < 8 && (v >> (8 * n)) != 0) ++n;
        return n;
    };
    auto bytes_for_signed = [](std::int64_t v) {
        std::size_t n = 1;
        while (n < 8) {
            // The range is signed, so 127 fits one byte but 128 needs two; a lone 80 would read
            // back as -128.
            const std::int64_t lo = -(std::int64_t{1} << (8 * n - 1)), hi = (std::int64_t{1} << (8 * n - 1)) - 1;
            if (v >= lo && v <= hi) break;
            ++n;
        }
        return n;
    };
    for (const RunSpec& r : runs) {
        const std::size_t l = bytes_for_unsigned(r.length);
        std::size_t o = 0;
        std::int64_t delta = 0;
        // A hole has no offset bytes and leaves previous alone, so the next real run is measured
        // from the last real one.
        if (!r.hole) {
            delta = r.cluster - previous;
            o = bytes_for_signed(delta);
            previous = r.cluster;
        }
        out.push_back(static_cast<std::uint8_t>((o << 4) | l));
        for (std::size_t i = 0; i < l; ++i) out.push_back(static_cast<std::uint8_t>(r.length >> (8 * i)));
        for (std::size_t i = 0; i < o; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(delta) >> (8 * i)));
    }
    out.push_back(0);
    return out;
}

// Shifts the epoch from 1970 back to 1601, then converts seconds to 100-nanosecond units.
inline std::uint64_t filetime_of_unix(std::int64_t seconds) {
    return static_cast<std::uint64_t>(seconds + 11'644'473'600) * 10'000'000;
}

}  // namespace vd::recover::test
