#pragma once
// The remote session's screen and input on an X server.
//
// The capturer reads the default screen's root window through MIT-SHM, or
// XGetImage when the server refuses shared memory (a remote display), and
// returns it as blue, green, red and a spare byte per pixel, top row first,
// whatever the server's visual. Its failure texts:
//   "no hay pantalla que capturar"      no display named, or a screen of size 0
//   "no se pudo acceder a la pantalla"  the display cannot be opened or was lost
//   "no se pudo copiar la pantalla"     the server refused to hand the image over
// The screen's size is read at every capture, so a resolution change shows
// in the next frame; a lost connection is opened again at the next call.
//
// The injector replays events through XTest: moves on the 0..65535 scale to
// the screen's pixels, buttons 0/1/2 as X buttons 1/3/2, the wheel as clicks
// of buttons 4/5 per 120 units, Windows virtual keys through their keysyms,
// and characters through a spare keycode mapped to the character. Keys and
// buttons still held when it ends are released, and the spare keycodes get
// their empty mapping back.
//
// Each object owns its own connection to the server and is used by one
// thread only. Protocol errors and a lost connection on these connections
// never end the program: they are trapped and become failures or lost input.

#include <memory>
#include <string>

#include "vd/remote/devices.hpp"

namespace vd::remote::x11 {

struct CaptureOptions {
    std::string display;        // empty: the DISPLAY variable
    bool shared_memory = true;  // false: always XGetImage (benchmarks, tests)
};

std::unique_ptr<ScreenCapturer> new_screen_capturer(CaptureOptions options = {});

// `display` empty: the DISPLAY variable.
std::unique_ptr<InputInjector> new_input_injector(std::string display = {});

}  // namespace vd::remote::x11
