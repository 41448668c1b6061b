// The ends of each range of the virtual-key table and the characters that
// cannot be typed.

#include "keymap.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

namespace vd::remote::x11 {
namespace {

// A result of 0 means the key has no keysym. Ranges are checked at their ends and just past them:
// 0x70 to 0x87 are F1 to F24, and 0x88 gives 0. Letters give the lower-case keysym, as capitals
// come from Shift. Codes above 0xFF fit the 16-bit argument, so they need an answer too.
TEST(Keymap, VirtualKeysGiveTheirKeysyms) {
    struct Case {
        std::uint16_t vk;
        std::uint32_t keysym;
    };
    const Case cases[] = {
        {0x41, XK_a},         {0x5A, XK_z},         {0x30, XK_0},         {0x39, XK_9},
        {0x60, XK_KP_0},      {0x69, XK_KP_9},      {0x6F, XK_KP_Divide}, {0x70, XK_F1},
        {0x87, XK_F24},       {0x21, XK_Prior},     {0x28, XK_Down},      {0x2E, XK_Delete},
        {0xA3, XK_Control_R}, {0xA5, XK_Alt_R},     {0x5B, XK_Super_L},   {0x90, XK_Num_Lock},
        {0x01, 0},            {0x3A, 0},            {0x88, 0},            {0xFF, 0},
        {0x100, 0},           {0xFFFF, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(keysym_for_vk(c.vk), c.keysym) << std::hex << c.vk;
}

// Printable Latin-1 characters are their own keysyms; from 0x100 on the keysym is 0x01000000 plus
// the code point, so 0x20AC gives 0x010020AC. Other control characters, surrogates and values past
// 0x10FFFF give 0.
TEST(Keymap, CharactersGiveTheirKeysyms) {
    struct Case {
        char32_t ch;
        std::uint32_t keysym;
    };
    const Case cases[] = {
        {U'a', XK_a},          {U' ', XK_space},      {U'~', XK_asciitilde}, {0xA0, XK_nobreakspace},
        {0xE9, XK_eacute},     {0xFF, XK_ydiaeresis}, {0x100, 0x01000100},   {0x20AC, 0x010020AC},
        {0x1F600, 0x0101F600}, {0x10FFFF, 0x0110FFFF}, {U'\r', XK_Return},   {U'\n', XK_Return},
        {U'\t', XK_Tab},       {U'\b', XK_BackSpace}, {0x1B, XK_Escape},
        {0x00, 0},             {0x07, 0},             {0x7F, 0},             {0x9F, 0},
        {0xD800, 0},           {0xDFFF, 0},           {0x110000, 0},
    };
    // The cast is needed because C++20 deletes the stream operator for char32_t.
    for (const Case& c : cases) EXPECT_EQ(keysym_for_char(c.ch), c.keysym) << std::hex << static_cast<std::uint32_t>(c.ch);
}

}  // namespace
}  // namespace vd::remote::x11
