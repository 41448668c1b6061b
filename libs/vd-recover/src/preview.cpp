/*
 * Turns one item of the last scan into a preview that is an image, a text or a note saying why
 * there is none. The item's backing decides how its first bytes are fetched: from an MFT record,
 * resident or in runs, or from a plain byte range of the source. Those bytes, capped at the
 * preview limit, then go to a classifier that tries image signatures first and text second. Failed
 * lookups and reads are errors, while an item that cannot be shown is a normal reply with a note.
 */
#include "vd/recover/preview.hpp"

#include <cstring>
#include <limits>

#include "item_data.hpp"
#include "vd/base/utf8.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/ipc/frame.hpp"
#include "vd/ipc/reply.hpp"

namespace vd::recover {
namespace {

constexpr std::string_view no_preview_note = "No hay vista previa para este tipo de archivo.";

ipc::PreviewDto none(std::string_view note) { return {"none", {}, std::string(note)}; }

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
    return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// Each 3 bytes become 4 characters, and a rest of one or two bytes is padded with equals signs.
// The single byte 77 gives indexes 19 and 16, so the output is TQ==.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
}

// Whether the reply carrying `preview` fits one frame, with the largest id.
bool fits_one_frame(const ipc::PreviewDto& preview) {
    const ipc::Reply reply{ipc::RecoverReply{preview}};
    // The encoded reply is measured, not estimated, because the frame limit applies to the whole
    // text around the image data too.
    return ipc::response_text(std::numeric_limits<std::uint64_t>::max(), reply).size() <= ipc::MAX_FRAME_LEN;
}

}  // namespace

std::string_view image_media_type(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, 0, "\xFF\xD8\xFF")) return "image/jpeg";
    if (starts_with(bytes, 0, "\x89PNG")) return "image/png";
    if (starts_with(bytes, 0, "GIF8")) return "image/gif";
    // Two letters are a weak signature, so shorter input starting with BM is left to the text
    // check.
    if (starts_with(bytes, 0, "BM") && bytes.size() >= 31) return "image/bmp";
    // Bytes 4 to 7 hold the RIFF size and are not compared.
    if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP") && bytes.size() >= 13) return "image/webp";
    return {};
}

// The result is a view into the given bytes, so they must outlive it. A character cut in half by
// the limit is dropped: if C3 A9 is cut after C3, the text ends before C3. An invalid first byte
// gives an empty view.
std::string_view decode_utf8_prefix(std::span<const std::uint8_t> bytes, std::size_t n) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(n, bytes.size()));
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Char c = vd::decode_utf8(text, i);
        if (!c.valid) break;
        i += c.length;
    }
    return text.substr(0, i);
}

std::size_t count_text_chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        // The call moves the index forward itself. Control characters do not count as text, apart
        // from tab, line feed and carriage return.
        const char32_t c = vd::next_code_point(text, i);
        if ((c >= 32 && !(c >= 127 && c <= 159)) || c == 9 || c == 10 || c == 13) ++n;
    }
    return n;
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) i += vd::decode_utf8(text, i).length;
    return n;
}

ipc::PreviewDto preview_bytes(std::span<const std::uint8_t> bytes, std::uint64_t item_size) {
    if (bytes.empty()) return none(no_preview_note);
    if (const std::string_view media = image_media_type(bytes); !media.empty()) {
        // The item's full size is tested because the bytes were already capped by the caller; a
        // large image would otherwise pass and be sent cut short.
        if (item_size > max_preview_bytes)
            return none("La imagen es demasiado grande para la vista previa (más de 4 MiB).");
        ipc::PreviewDto image{"image", "data:", {}};
        image.data.append(media);
        image.data.append(";base64,");
        append_base64(image.data, bytes);
        if (!fits_one_frame(image))
            return none("La imagen es demasiado grande para enviarla como vista previa; recupérala para verla.");
        return image;
    }
    const std::string_view text = decode_utf8_prefix(bytes, std::min(bytes.size(), max_text_preview_bytes));
    // The division rounds down, so at least 97 in 100 characters must be text: 193 of 200 gives 96
    // and is refused, 194 gives 97 and passes.
    if (text.empty() || count_text_chars(text) * 100 / std::max<std::size_t>(count_chars(text), 1) < 97)
        return none(no_preview_note);
    return {"text", std::string(text), {}};
}

vd::Result<ipc::PreviewDto> recover_preview(const RecoveryState& state, std::string_view id) {
    const SharedScanResult scan = state.last_scan();
    if (!scan) return vd::fail(vd::ErrorCode::no_scan, std::string(no_scan_text));
    const auto position = scan->find(id);
    if (!position) return vd::fail(vd::ErrorCode::not_found, "elemento desconocido");
    // The same position indexes both the items and their backings, so the two must stay in step.
    const ipc::RecoverItem& item = scan->items[*position];
    // Both health checks come before any read, so these items cost no disk access.
    if (item.health == "lost") return none("Sus datos ya se han sobrescrito: la vista previa no sería fiable.");
    if (item.health == "unsupported") return none("Este archivo no se puede leer (cifrado o comprimido).");

    std::vector<std::uint8_t> bytes;
    const ItemBacking& backing = scan->backing.at(*position);
    if (const auto* entry = std::get_if<MftEntry>(&backing)) {
        auto record = detail::current_mft_data(*scan, *entry);
        if (!record) return vd::fail(recover_error_reply(std::move(record).error()));
        if (auto* resident = std::get_if<ResidentData>(&record->data)) {
            bytes = std::move(resident->bytes);
            if (bytes.size() > max_preview_bytes) bytes.resize(max_preview_bytes);
        } else {
            const auto& runs = std::get<RunData>(record->data).runs;
            // The buffer is sized first because its length sets how much is read, starting at
            // offset 0 of the data.
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(record->data_size, max_preview_bytes)));
            if (auto read = read_nonresident(*scan->volume, runs, 0, bytes); !read)
                return vd::fail(recover_error_reply(std::move(read).error()));
        }
    } else {
        // This branch takes whatever is not an MFT entry, and std::get throws on another
        // alternative. A new kind of backing needs its own branch.
        const ByteRange& range = std::get<ByteRange>(backing);
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(range.length, max_preview_bytes)));
        if (!bytes.empty()) {
            auto got = device_read_at(*scan->source, range.offset, bytes);
            if (!got) return vd::fail(recover_error_reply(std::move(got).error()));
            // A short read must shrink the buffer, or the zeros left at its end would count as
            // control characters and could turn a text away.
            bytes.resize(*got);
        }
    }
    return preview_bytes(bytes, item.size);
}

}  // namespace vd::recover
