/*
 * Turns key codes and characters into X keysyms by pure lookup, with no server call and no mutable
 * state. Key codes index a 256-entry table built at compile time; characters are computed by
 * range. Both return 0 when nothing matches, which the injector compares with NoSymbol to drop the
 * input.
 */
#include "keymap.hpp"

#include <X11/keysym.h>

#include <array>

namespace vd::remote::x11 {
namespace {

struct VkKey {
    std::uint16_t vk;
    std::uint32_t keysym;
};

// Codes that map one to one; letters, digits, keypad digits and F-keys are
// ranges, filled in below.
constexpr VkKey kNamedKeys[] = {
    {0x08, XK_BackSpace}, {0x09, XK_Tab},       {0x0C, XK_Clear},     {0x0D, XK_Return},
    {0x10, XK_Shift_L},   {0x11, XK_Control_L}, {0x12, XK_Alt_L},     {0x13, XK_Pause},
    {0x14, XK_Caps_Lock}, {0x1B, XK_Escape},    {0x20, XK_space},     {0x21, XK_Prior},
    {0x22, XK_Next},      {0x23, XK_End},       {0x24, XK_Home},      {0x25, XK_Left},
    {0x26, XK_Up},        {0x27, XK_Right},     {0x28, XK_Down},      {0x29, XK_Select},
    {0x2A, XK_Print},     {0x2B, XK_Execute},   {0x2C, XK_Print},     {0x2D, XK_Insert},
    {0x2E, XK_Delete},    {0x2F, XK_Help},      {0x5B, XK_Super_L},   {0x5C, XK_Super_R},
    {0x5D, XK_Menu},      {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add},  {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide}, {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock}, {0xA0, XK_Shift_L}, {0xA1, XK_Shift_R},   {0xA2, XK_Control_L},
    {0xA3, XK_Control_R}, {0xA4, XK_Alt_L},     {0xA5, XK_Alt_R},
    // The punctuation keys of the US layout, as Windows names them.
    {0xBA, XK_semicolon}, {0xBB, XK_equal},     {0xBC, XK_comma},     {0xBD, XK_minus},
    {0xBE, XK_period},    {0xBF, XK_slash},     {0xC0, XK_grave},     {0xDB, XK_bracketleft},
    {0xDC, XK_backslash}, {0xDD, XK_bracketright}, {0xDE, XK_apostrophe}, {0xE2, XK_less},
};

// Slots start at zero, so a code nobody fills reads as "no key". Since this runs at compile time,
// a named code above 0xFF would stop the build instead of writing past the table.
constexpr std::array<std::uint32_t, 256> build_vk_table() {
    std::array<std::uint32_t, 256> table{};
    for (const VkKey& key : kNamedKeys) table[key.vk] = key.keysym;
    for (std::uint32_t i = 0; i < 10; ++i) {
        table[0x30 + i] = XK_0 + i;
        table[0x60 + i] = XK_KP_0 + i;
    }
    // Relies on consecutive keysyms: 0x43 is i = 2, giving XK_a + 2, XK_c.
    for (std::uint32_t i = 0; i < 26; ++i) table[0x41 + i] = XK_a + i;
    for (std::uint32_t i = 0; i < 24; ++i) table[0x70 + i] = XK_F1 + i;
    return table;
}

constexpr std::array<std::uint32_t, 256> kVkTable = build_vk_table();

}  // namespace

// The bound matters because vk is 16 bits wide and the table ends at 0xFF.
std::uint32_t keysym_for_vk(std::uint16_t vk) { return vk < kVkTable.size() ? kVkTable[vk] : 0; }

std::uint32_t keysym_for_char(char32_t c) {
    // Must precede the range checks, which would reject these control characters. CR and LF each
    // give Return, so a CR LF pair types two.
    switch (c) {
        case U'\r':
        case U'\n': return XK_Return;
        case U'\t': return XK_Tab;
        case U'\b': return XK_BackSpace;
        case U'\x1b': return XK_Escape;
        default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    if (c >= 0xD800 && c <= 0xDFFF) return 0;
    if (c > 0x10FFFF) return 0;
    if (c <= 0xFF) return static_cast<std::uint32_t>(c);
    // For example, U+20AC becomes 0x010020AC.
    return 0x01000000u | static_cast<std::uint32_t>(c);
}

}  // namespace vd::remote::x11
