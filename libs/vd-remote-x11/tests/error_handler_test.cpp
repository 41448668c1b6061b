// The program's own X error handler (a toolkit's, set before any session)
// keeps getting the errors of its own connections once a capturer and an
// injector have put their traps in. A program of its own, so no earlier
// test has installed the traps first.

#include <gtest/gtest.h>

#include "vd/remote/x11/devices.hpp"

// Xlib last: its macros (None, Status) would break the headers above.
#include <X11/Xlib.h>

#include "xvfb.hpp"

namespace vd::remote::x11 {
namespace {

int toolkit_errors = 0;
int toolkit_handler(Display*, XErrorEvent*) {
    ++toolkit_errors;
    return 0;
}

TEST(ErrorHandler, OtherConnectionsKeepTheProgramsHandler) {
    test::Xvfb server({.screen = "320x200x24"});
    ASSERT_TRUE(server.started());
    XSetErrorHandler(toolkit_handler);
    Display* own = XOpenDisplay(server.display().c_str());
    ASSERT_NE(own, nullptr);

    auto capturer = new_screen_capturer({.display = server.display()});
    auto injector = new_input_injector(server.display());
    ASSERT_TRUE(capturer->capture().has_value());
    injector->inject(Move{1, 1});

    // A request the server refuses, on the program's own connection.
    XFreePixmap(own, 0x7ffffff0);
    XSync(own, False);
    EXPECT_EQ(toolkit_errors, 1);
    XCloseDisplay(own);
}

}  // namespace
}  // namespace vd::remote::x11
