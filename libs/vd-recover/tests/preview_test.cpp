// What a preview shows for given first bytes, and the text counts behind it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vd/ipc/codec.hpp"
#include "vd/ipc/frame.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/recover/preview.hpp"

namespace vd::recover {
namespace {

// Checks how the first bytes of a file become a preview: a picture as a base64 data URL, a run of
// text, or "none" with a note for the user. Cases are written as strings, turned into byte vectors
// by bytes_of and passed to preview_bytes together with the file's full size. Further tests cover
// where text is cut, whether a picture's reply fits one frame, and the character counts and UTF-8
// prefix decoding.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.append(piece);
    return s;
}

constexpr std::string_view no_preview = "No hay vista previa para este tipo de archivo.";

TEST(PreviewBytes, DecidesByContent) {
    // 97 text characters in 100 still pass as text, while the case with 96 in 100 does not. One
    // more letter gives 98 in 101, just above 97%.
    const std::string hundred = repeat("a", 97) + "\x01\x02\x03";
    struct Case {
        const char* what;
        std::string bytes;
        // The full size is given apart from the bytes, so six bytes can stand for a 6 MiB picture
        // that must be refused.
        std::uint64_t size;  // 0: the bytes' length
        std::string format, data, note;
    };
    const Case cases[] = {
        {"nothing", "", 0, "none", "", std::string(no_preview)},
        {"gif", "GIF89a", 0, "image", "data:image/gif;base64,R0lGODlh", ""},
        {"jpeg, padded", "\xFF\xD8\xFF\xE0", 0, "image", "data:image/jpeg;base64,/9j/4A==", ""},
        {"png", "\x89PNG\r", 0, "image", "data:image/png;base64,iVBORw0=", ""},
        {"bmp of 31 bytes", "BM" + repeat("\x01", 29), 0, "image",
         "data:image/bmp;base64,Qk0BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==", ""},
        {"bmp of 30 bytes goes to the text test", "BM" + repeat("a", 28), 0, "text", "BM" + repeat("a", 28), ""},
        {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), 0, "image", "data:image/webp;base64,UklGRhAAAABXRUJQVlA4IA==", ""},
        {"a wave file is no picture", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), 0, "none", "",
         std::string(no_preview)},
        {"png over 4 MiB", "\x89PNG\r\n", 6u << 20, "none", "",
         "La imagen es demasiado grande para la vista previa (más de 4 MiB)."},
        {"100 chars, 3 controls", hundred, 0, "text", hundred, ""},
        {"100 chars, 4 controls", repeat("a", 96) + "\x01\x02\x03\x04", 0, "none", "", std::string(no_preview)},
        {"101 chars, 3 controls", hundred + "b", 0, "text", hundred + "b", ""},
        {"tab, line feed, return count as text", "a\tb\r\nc", 0, "text", "a\tb\r\nc", ""},
        {"first byte invalid", "\x80hola", 0, "none", "", std::string(no_preview)},
        {"the valid prefix", "hola\xFF\xFE", 0, "text", "hola", ""},
        {"C1 controls are not text", repeat("\xC2\x85", 10), 0, "none", "", std::string(no_preview)},
    };
    for (const Case& c : cases) {
        const auto b = bytes_of(c.bytes);
        const ipc::PreviewDto got = preview_bytes(b, c.size ? c.size : b.size());
        // The whole reply is compared, so a right format with a wrong note also fails.
        EXPECT_EQ(got, (ipc::PreviewDto{c.format, c.data, c.note})) << c.what;
    }
}

TEST(PreviewBytes, TextStopsAt2048BytesOnACharacterBoundary) {
    // One byte plus 1,023 two-byte letters make 2,047 bytes. The next letter would end at 2,049,
    // so it is left out whole.
    const std::string text = "x" + repeat("ñ", 5000);  // "ñ" straddles byte 2048
    const ipc::PreviewDto got = preview_bytes(bytes_of(text), text.size());
    EXPECT_EQ(got.format, "text");
    EXPECT_EQ(got.data, text.substr(0, 2047));
    // Plain ASCII has a boundary after each byte, so the cut falls at exactly 2,048.
    const std::string plain = repeat("abcd", 2500);
    EXPECT_EQ(preview_bytes(bytes_of(plain), plain.size()).data, plain.substr(0, 2048));
}

// The reply must fit one frame whatever the picture: one that would not
// answers "none" instead of breaking the connection.
TEST(PreviewBytes, APictureIsSentOnlyWhenItsReplyFitsOneFrame) {
    // Both sizes are under the 4 MiB picture limit, so the larger one is refused because of the
    // frame. Base64 adds a third: 3 MiB becomes 4 MiB of text.
    for (std::size_t size : {std::size_t{600} << 10, std::size_t{3} << 20}) {
        std::vector<std::uint8_t> jpeg(size, 0x41);
        jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF;
        const ipc::PreviewDto got = preview_bytes(jpeg, size);
        // The largest id makes the reply's envelope as long as an id can make it.
        const std::string body = ipc::response_text(UINT64_MAX, ipc::Reply{ipc::RecoverReply{got}});
        EXPECT_LE(body.size(), ipc::MAX_FRAME_LEN) << size;
        if (size < (700u << 10)) {
            EXPECT_EQ(got.format, "image");
            // Base64 writes four characters for each started group of three bytes: 614,400 bytes
            // give 204,800 groups and 819,200 characters.
            EXPECT_EQ(got.data.size(), std::string("data:image/jpeg;base64,").size() + (size + 2) / 3 * 4);
        } else {
            EXPECT_EQ(got.format, "none");
            EXPECT_FALSE(got.note.empty());
        }
    }
}

TEST(TextCounts, CountCodePointsAndTextCharacters) {
    struct Case {
        std::string text;
        // Code points are counted, not bytes: "año" takes four bytes but counts three. Tab, line
        // feed and return count as text; DEL (7F) does not.
        std::size_t chars, text_chars;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"año", 3, 3},
        {"a\tb\nc\rd", 7, 7},
        {"\x01\x1f\x7f", 3, 0},
        {"\xC2\x9F\xC2\xA0", 2, 1},  // U+009F is a control, U+00A0 is text
        {"€😀", 2, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(count_chars(c.text), c.chars) << c.text;
        EXPECT_EQ(count_text_chars(c.text), c.text_chars) << c.text;
    }
    const auto b = bytes_of("ab\xE2\x82");  // a truncated "€"
    // An incomplete sequence at the end is dropped, not replaced by a substitute character.
    EXPECT_EQ(decode_utf8_prefix(b, b.size()), "ab");
    EXPECT_EQ(decode_utf8_prefix(b, 1), "a");
}

}  // namespace
}  // namespace vd::recover
