#pragma once
// Windows virtual-key codes and typed characters as X keysyms.

#include <cstdint>

namespace vd::remote::x11 {

// The keysym of the key a Windows virtual-key code names; 0 for codes with
// no key here (mouse buttons, IME and OEM-specific codes). Letter keys give
// the lower-case keysym: the case comes from the Shift the technician holds.
std::uint32_t keysym_for_vk(std::uint16_t vk);

// The keysym that types character `c`: Latin-1 keysyms are the code points,
// the rest of Unicode the 0x01000000 range; Return, Tab, BackSpace and
// Escape for their control characters; 0 for other control characters,
// surrogates and values beyond Unicode.
std::uint32_t keysym_for_char(char32_t c);

}  // namespace vd::remote::x11
