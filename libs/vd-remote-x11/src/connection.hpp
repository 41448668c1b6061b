#pragma once
// One connection to an X server, owned by one object and used by one thread.
// Xlib's default handlers end the process on a protocol error or a lost
// server; for our connections the errors are kept here instead, so a
// refused request becomes a failure and a lost server a closed connection.
// Connections of the rest of the program (the window's) keep the handlers
// they had.

#include <X11/Xlib.h>

#include <string>

namespace vd::remote::x11 {

class Connection {
public:
    enum class OpenResult { opened, no_display, refused };

    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // `name` empty: the DISPLAY variable; no name at all is no_display.
    OpenResult open(const std::string& name);
    void close();

    Display* get() const { return display_; }
    // Open and not lost.
    bool usable() const;
    // The server went away; close() and open() again.
    bool lost() const;
    // The first protocol error (its X error code) since the last call, after
    // waiting for the server to handle every request sent so far when `sync`.
    int take_error(bool sync = true);

private:
    Display* display_ = nullptr;
};

}  // namespace vd::remote::x11
