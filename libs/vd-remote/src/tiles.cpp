/*
 * Turns screen pictures into JPEG tiles and packs them into a frame message. For each row of
 * tiles, TileDiffer compares the pixels with the picture it kept, and JpegEncoder converts the
 * stretch from the first to the last changed tile into YCbCr planes, then compresses each changed
 * tile out of them. load_band must therefore succeed before encode_from_band, and its planes serve
 * until the next load_band. The Compressor underneath keeps the tables of one quality and puts
 * them into each image.
 */
#include "vd/remote/tiles.hpp"

// jpeglib.h needs the definitions of stdio.h first.
#include <cstdio>

#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace vd::remote {

namespace {

// Chroma is halved both ways below quality 90 and kept whole from 90 up. load_band sizes its
// planes by this answer and write_tables sets the sampling factors by it: the two must agree, or
// the compressor would read the planes wrongly.
int subsampling_for(int quality) { return quality < 90 ? TJSAMP_420 : TJSAMP_444; }

constexpr std::uint8_t kSof0 = 0xC0, kSos = 0xDA, kDqt = 0xDB, kDht = 0xC4, kEoi = 0xD9;

// The marker segments of a JPEG file, SOI excepted: calls `segment` with each
// one's marker and bytes, up to and including SOS (its bytes then run to the
// end). False when the bytes are not such a file.
template <typename Segment>
bool walk_segments(const std::uint8_t* data, std::size_t size, Segment&& segment) {
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return false;
    std::size_t at = 2;
    while (at + 2 <= size && data[at] == 0xFF) {
        const std::uint8_t marker = data[at + 1];
        // Reached before any SOS in a file that holds tables alone, which is what write_tables
        // produces.
        if (marker == kEoi) return true;
        if (at + 4 > size) return false;
        // The length field counts itself but not the two marker bytes: a field of 67 makes a
        // segment of 69 bytes.
        const std::size_t length = 2 + (std::size_t{data[at + 2]} << 8 | data[at + 3]);
        // The scan data after SOS has no length of its own, so the walk can't step over it and
        // hands on the rest as one piece.
        if (marker == kSos) return segment(marker, data + at, size - at);
        // A total below 4 would mean a field smaller than its own two bytes.
        if (length < 4 || at + length > size || !segment(marker, data + at, length)) return false;
        at += length;
    }
    return false;
}

}  // namespace

// One libjpeg compressor for every image of one quality. The tables are
// written once, left out of each image and copied back in where libjpeg
// would have put them: a tile costs neither their making nor their writing.
struct JpegEncoder::Compressor {
    // `base` has to stay the first member: error_exit casts libjpeg's pointer to it back to
    // Errors. The same holds for Output and its callbacks.
    struct Errors {
        jpeg_error_mgr base;
        std::jmp_buf jump;
    };
    struct Output {
        jpeg_destination_mgr base;
        std::uint8_t* data;
        std::size_t capacity;
        std::size_t used;
    };

    Compressor() {
        // Set before create(), since jpeg_create_compress already reports its errors through this
        // manager.
        cinfo.err = jpeg_std_error(&errors.base);
        // libjpeg's errors end in a jump back to the call that started the work.
        errors.base.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); };
        errors.base.output_message = [](j_common_ptr) {};
        output.base.init_destination = [](j_compress_ptr c) {
            auto* out = reinterpret_cast<Output*>(c->dest);
            // Runs at the start of each write, so use_scratch must have chosen the buffer by then.
            out->base.next_output_byte = out->data;
            out->base.free_in_buffer = out->capacity;
        };
        // The buffer is sized for the worst case: running out is an error.
        output.base.empty_output_buffer = [](j_compress_ptr c) -> boolean {
            (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
            // Not reached, as error_exit jumps away; it is there for the return type.
            return FALSE;
        };
        output.base.term_destination = [](j_compress_ptr c) {
            auto* out = reinterpret_cast<Output*>(c->dest);
            // With 4096 bytes of capacity and 3500 still free, 596 were used. An aborted write
            // doesn't get here and leaves `used` at 0.
            out->used = out->capacity - out->base.free_in_buffer;
        };
        created = create();
    }
    ~Compressor() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
    // cinfo points at errors and output inside this same object, so a copy would still refer to
    // the original's members.
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Settings and tables for `quality`, as TurboJPEG chooses them.
    bool configure(int quality) {
        if (!created) return false;
        if (quality == configured) return true;
        // Cleared before the work starts: if a step below fails, compress refuses and the next
        // configure builds the tables again, even for the quality that was set before.
        configured = -1;
        use_scratch(4096);
        if (!write_tables(quality)) return false;
        quant_tables.clear();
        huffman_tables.clear();
        // The tables are kept in two groups because they go into an image at two different places.
        // A segment of another kind stops the walk and fails the configuration.
        const bool split = walk_segments(scratch.data(), output.used, [&](std::uint8_t marker, const std::uint8_t* bytes,
                                                                        std::size_t length) {
            auto& into = marker == kDqt ? quant_tables : huffman_tables;
            if (marker != kDqt && marker != kDht) return false;
            into.insert(into.end(), bytes, bytes + length);
            return true;
        });
        if (!split || quant_tables.empty() || huffman_tables.empty()) return false;
        configured = quality;
        return true;
    }

    // One complete JPEG of `width` × `height` from the planes, each given
    // from the image's first sample with the number of rows it holds.
    std::optional<std::vector<std::uint8_t>> compress(const std::uint8_t* const planes[3], const int strides[3],
                                                      const int rows[3], std::uint32_t width, std::uint32_t height,
                                                      int subsampling) {
        // Without a successful configure there are no tables to put into the file.
        if (configured < 0) return std::nullopt;
        // Room for the largest JPEG this size can give, so that empty_output_buffer isn't called
        // in normal work. TurboJPEG reports a bad size as -1.
        const unsigned long worst = tjBufSize(static_cast<int>(width), static_cast<int>(height), subsampling);
        if (worst == static_cast<unsigned long>(-1)) return std::nullopt;
        use_scratch(worst);
        if (!write_image(planes, strides, rows, width, height)) return std::nullopt;
        std::vector<std::uint8_t> file;
        // The image without tables plus both table groups is the exact final size, so the file is
        // allocated once.
        file.reserve(output.used + quant_tables.size() + huffman_tables.size());
        file.insert(file.end(), scratch.data(), scratch.data() + 2);  // SOI
        const bool whole = walk_segments(scratch.data(), output.used, [&](std::uint8_t marker,
                                                                          const std::uint8_t* bytes, std::size_t length) {
            // The finished order is SOI, the JFIF header, DQT, SOF0, DHT, SOS and the scan data. A
            // decoder needs the Huffman tables before that data begins.
            if (marker == kSof0) file.insert(file.end(), quant_tables.begin(), quant_tables.end());
            if (marker == kSos) file.insert(file.end(), huffman_tables.begin(), huffman_tables.end());
            file.insert(file.end(), bytes, bytes + length);
            return true;
        });
        if (!whole) return std::nullopt;
        return file;
    }

private:
    // Must come before each write. The buffer grows but doesn't shrink, and as a resize can move
    // it, the pointer is taken afresh each time.
    void use_scratch(std::size_t size) {
        if (scratch.size() < size) scratch.resize(size);
        output.data = scratch.data();
        output.capacity = scratch.size();
        output.used = 0;
    }

    // The calls into libjpeg, each behind its own jump point: nothing here
    // may need destroying when an error jumps back.
    bool create() {
        // setjmp returns 0 when called and 1 when error_exit jumps back, so this branch is the
        // failure path of the calls below it.
        if (setjmp(errors.jump) != 0) return false;
        jpeg_create_compress(&cinfo);
        // jpeg_create_compress clears the struct apart from the error manager and client data, so
        // a destination set earlier would be lost.
        cinfo.dest = &output.base;
        return true;
    }

    bool write_tables(int quality) {
        if (setjmp(errors.jump) != 0) {
            // Puts the compressor back to idle while keeping it allocated, so that it can start
            // another job after an error.
            jpeg_abort_compress(&cinfo);
            return false;
        }
        // The input colour space has to be known before jpeg_set_defaults, which picks its
        // defaults by it.
        cinfo.in_color_space = JCS_YCbCr;
        cinfo.input_components = 3;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
        jpeg_set_colorspace(&cinfo, JCS_YCbCr);
        const int luma = subsampling_for(quality) == TJSAMP_420 ? 2 : 1;
        // Set after jpeg_set_colorspace, which writes sampling factors of its own. Luma 2 against
        // chroma 1 means one chroma sample for 2 × 2 pixels.
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = luma;
        for (int i = 1; i < 3; ++i) cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
        // The planes are already converted and subsampled, so libjpeg must skip both steps;
        // jpeg_write_raw_data requires this setting.
        cinfo.raw_data_in = TRUE;
        // Marks every table as written: the images leave them out.
        jpeg_write_tables(&cinfo);
        return true;
    }

    // Writes one image without its tables into scratch. The settings come from the last
    // write_tables; just the size changes from image to image.
    bool write_image(const std::uint8_t* const planes[3], const int strides[3], const int rows[3],
                     std::uint32_t width, std::uint32_t height) {
        if (setjmp(errors.jump) != 0) {
            jpeg_abort_compress(&cinfo);
            return false;
        }
        cinfo.image_width = width;
        cinfo.image_height = height;
        // FALSE leaves the tables marked as written; TRUE would put them into the image, and
        // compress would then add them a second time.
        jpeg_start_compress(&cinfo, FALSE);
        // Luma rows per call: 16 with halved chroma, 8 without. Read after jpeg_start_compress,
        // which works out max_v_samp_factor.
        const int band = cinfo.max_v_samp_factor * DCTSIZE;
        JSAMPROW pointers[3][2 * DCTSIZE];
        JSAMPARRAY parts[3] = {pointers[0], pointers[1], pointers[2]};
        for (int top = 0; top < static_cast<int>(height); top += band) {
            for (int i = 0; i < 3; ++i) {
                const int v = cinfo.comp_info[i].v_samp_factor;
                // For a 20-row image with halved chroma, the second band has top 16. Luma asks for
                // rows 16 to 31 and repeats row 19 from 20 on; chroma starts at 16 * 1 / 2 = 8 and
                // repeats row 9 from 10 on.
                const int first = top * v / cinfo.max_v_samp_factor;
                // Rows past the plane's last repeat it, as TurboJPEG pads.
                for (int r = 0; r < v * DCTSIZE; ++r)
                    pointers[i][r] = const_cast<JSAMPROW>(planes[i] + std::min(first + r, rows[i] - 1) * strides[i]);
            }
            jpeg_write_raw_data(&cinfo, parts, static_cast<JDIMENSION>(band));
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }

    Errors errors{};
    Output output{};
    jpeg_compress_struct cinfo{};
    bool created = false;
    // The quality the two table vectors belong to, or -1 when they can't be used.
    int configured = -1;
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> quant_tables;    // DQT segments
    std::vector<std::uint8_t> huffman_tables;  // DHT segments
};

JpegEncoder::JpegEncoder() : compressor_(std::make_unique<Compressor>()), converter_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (converter_ != nullptr) tjDestroy(static_cast<tjhandle>(converter_));
}

// Converts a stretch of BGRX pixels into planes_, from which encode_from_band cuts its images.
// `pitch` is the byte distance between source rows, so the stretch may lie inside a wider picture.
bool JpegEncoder::load_band(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                            std::uint32_t pitch, std::uint8_t quality) {
    // Zeroed first, so that after a failure encode_from_band refuses instead of reading planes
    // that are half overwritten or of another size.
    band_width_ = band_height_ = 0;
    if (converter_ == nullptr || width == 0 || height == 0 || width > kMaxScreenSide || height > kMaxScreenSide)
        return false;
    if (!compressor_->configure(quality)) return false;
    const int subsampling = subsampling_for(quality);
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    std::size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        widths_[i] = tjPlaneWidth(i, w, subsampling);
        heights_[i] = tjPlaneHeight(i, h, subsampling);
        if (widths_[i] <= 0 || heights_[i] <= 0) return false;
        // libjpeg reads whole blocks of 8 samples, so the stride is rounded up: a plane 100 wide
        // gets 104, and the loop below fills samples 100 to 103 with sample 99.
        strides_[i] = (widths_[i] + DCTSIZE - 1) / DCTSIZE * DCTSIZE;
        // Kept as offsets and not pointers, since the resize below can move planes_.
        offsets_[i] = total;
        total += static_cast<std::size_t>(strides_[i]) * static_cast<std::size_t>(heights_[i]);
    }
    if (planes_.size() < total) planes_.resize(total);
    unsigned char* dst[3] = {planes_.data() + offsets_[0], planes_.data() + offsets_[1], planes_.data() + offsets_[2]};
    if (tjEncodeYUVPlanes(static_cast<tjhandle>(converter_), pixels, w, static_cast<int>(pitch), h, TJPF_BGRX, dst,
                          strides_, subsampling, TJFLAG_FASTDCT) != 0)
        return false;
    // The last block of a row is filled out with copies of its last sample.
    for (int i = 0; i < 3; ++i) {
        const int pad = strides_[i] - widths_[i];
        if (pad == 0) continue;
        for (int r = 0; r < heights_[i]; ++r) {
            std::uint8_t* row = dst[i] + static_cast<std::size_t>(r) * strides_[i];
            std::memset(row + widths_[i], row[widths_[i] - 1], static_cast<std::size_t>(pad));
        }
    }
    // Set last: a width other than 0 tells encode_from_band that the planes are complete.
    band_width_ = width;
    band_height_ = height;
    band_subsampling_ = subsampling;
    return true;
}

// Compresses `width` columns from `x`, over the band's full height. The pixels are not needed any
// more, and several tiles can be cut from one band.
std::optional<std::vector<std::uint8_t>> JpegEncoder::encode_from_band(std::uint32_t x, std::uint32_t width) {
    // x must be even because a halved chroma sample spans two columns. x is checked against the
    // band first, so band_width_ - x can't wrap.
    if (band_width_ == 0 || width == 0 || x % 2 != 0 || x > band_width_ || width > band_width_ - x)
        return std::nullopt;
    // A tile at x 64 starts at chroma sample 32 when chroma is halved, and at 64 when it is whole.
    const std::size_t chroma_x = band_subsampling_ == TJSAMP_444 ? x : x / 2;
    const std::uint8_t* planes[3] = {planes_.data() + offsets_[0] + x, planes_.data() + offsets_[1] + chroma_x,
                                     planes_.data() + offsets_[2] + chroma_x};
    return compressor_->compress(planes, strides_, heights_, width, band_height_, band_subsampling_);
}

// Appends the changed tiles to `tiles` and leaves the kept picture alone; diff and diff_swap
// replace it afterwards. False means a size out of range or too few bytes. Bytes beyond width *
// height * 4 are ignored.
bool TileDiffer::compare(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, bool force,
                         std::vector<Tile>& tiles) {
    if (width == 0 || height == 0 || width > kMaxScreenSide || height > kMaxScreenSide) return false;
    const std::size_t stride = std::size_t{width} * 4;
    const std::size_t length = stride * height;
    if (pixels.size() < length) return false;

    // With no earlier picture of the same size there is nothing to compare, so each tile counts as
    // changed. This also keeps the memcmp below inside previous_.
    const bool complete = force || width != previous_width_ || height != previous_height_ ||
                          previous_.size() != length;
    std::vector<std::uint32_t> changed;  // the x of each changed tile in this row
    for (std::uint32_t y = 0; y < height; y += kTileSide) {
        const std::uint32_t h = std::min(kTileSide, height - y);
        changed.clear();
        for (std::uint32_t x = 0; x < width; x += kTileSide) {
            const std::uint32_t w = std::min(kTileSide, width - x);
            const std::size_t start = std::size_t{y} * stride + std::size_t{x} * 4;
            bool differs = complete;
            // Stops at the first row that differs; with `complete` set it doesn't run at all.
            for (std::uint32_t r = 0; r < h && !differs; ++r) {
                const std::size_t at = start + r * stride;
                differs = std::memcmp(pixels.data() + at, previous_.data() + at, std::size_t{w} * 4) != 0;
            }
            if (differs) changed.push_back(x);
        }
        if (changed.empty()) continue;
        // The colours of the row's changed stretch are converted in one
        // pass, read in place through the screen's row pitch.
        const std::uint32_t first = changed.front();
        // The last tile may be cut by the right edge, so the stretch ends at the screen's width at
        // the latest.
        const std::uint32_t end = std::min(width, changed.back() + kTileSide);
        if (!encoder_.load_band(pixels.data() + std::size_t{y} * stride + std::size_t{first} * 4, end - first, h,
                                static_cast<std::uint32_t>(stride), quality_))
            continue;
        // Unchanged tiles inside the stretch were converted but are not compressed. x - first is a
        // multiple of kTileSide, which has to stay even for encode_from_band to accept it.
        for (const std::uint32_t x : changed) {
            const std::uint32_t w = std::min(kTileSide, width - x);
            auto jpeg = encoder_.encode_from_band(x - first, w);
            if (!jpeg) continue;
            tiles.push_back(Tile{std::move(*jpeg), static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                 static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)});
        }
    }
    return true;
}

// Copies the picture for the next comparison and leaves the caller's buffer as it was. An empty
// result means either no change or refused input; refused input leaves the kept picture in place.
std::vector<Tile> TileDiffer::diff(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                   bool force) {
    std::vector<Tile> tiles;
    if (!compare(pixels, width, height, force, tiles)) return tiles;
    const std::size_t length = std::size_t{width} * 4 * height;
    previous_.assign(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(length));
    previous_width_ = width;
    previous_height_ = height;
    return tiles;
}

// As diff, but without a copy where possible: after a swap `pixels` holds the former picture,
// perhaps of another size, and the caller must fill it anew before the next call.
std::vector<Tile> TileDiffer::diff_swap(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                                        bool force) {
    std::vector<Tile> tiles;
    if (!compare(pixels, width, height, force, tiles)) return tiles;
    const std::size_t length = std::size_t{width} * 4 * height;
    // A longer buffer isn't swapped in: previous_ would then have the wrong length, and compare
    // would take the next picture as wholly changed.
    if (pixels.size() == length) {
        previous_.swap(pixels);
    } else {
        previous_.assign(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(length));
    }
    previous_width_ = width;
    previous_height_ = height;
    return tiles;
}

void encode_frame_message(std::uint32_t width, std::uint32_t height, const std::vector<Tile>& tiles,
                          std::vector<std::uint8_t>& out) {
    // The header is 7 bytes and each tile adds 12 before its JPEG: two tiles of 100 and 200 bytes
    // make 7 + 24 + 300 = 331. These numbers must match the writes below, which go through a bare
    // pointer.
    std::size_t total = 7;
    for (const auto& t : tiles) total += 12 + t.jpeg.size();
    out.resize(total);
    std::uint8_t* at = out.data();
    auto put16 = [&](std::uint32_t v) {
        *at++ = static_cast<std::uint8_t>(v >> 8);
        *at++ = static_cast<std::uint8_t>(v);
    };
    *at++ = 0x01;
    put16(width & 0xFFFF);
    put16(height & 0xFFFF);
    put16(static_cast<std::uint32_t>(tiles.size()) & 0xFFFF);
    for (const auto& t : tiles) {
        put16(t.x);
        put16(t.y);
        put16(t.w);
        put16(t.h);
        const auto len = static_cast<std::uint32_t>(t.jpeg.size());
        // The 32-bit length goes out as two halves, high one first: 70000 becomes 0x0001 and
        // 0x1170.
        put16(len >> 16);
        put16(len & 0xFFFF);
        at = std::copy(t.jpeg.begin(), t.jpeg.end(), at);
    }
}

std::vector<std::uint8_t> encode_frame_message(std::uint32_t width, std::uint32_t height,
                                               const std::vector<Tile>& tiles) {
    std::vector<std::uint8_t> out;
    encode_frame_message(width, height, tiles, out);
    return out;
}

}  // namespace vd::remote
