// The screen of an X server for the push thread of a remote session.

// Before Xlib, whose macros (Status, None, Bool) would clash with ours.
#include "vd/remote/x11/devices.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "pixels.hpp"

namespace vd::remote::x11 {
namespace {

constexpr const char* kNoScreen = "no hay pantalla que capturar";
constexpr const char* kNoAccess = "no se pudo acceder a la pantalla";
constexpr const char* kNoCopy = "no se pudo copiar la pantalla";

// An image of the screen's size in a shared memory segment the server
// writes into: one XShmGetImage per frame and no copy through the socket.
class SharedImage {
public:
    SharedImage() = default;
    ~SharedImage() { reset(); }
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    // A segment of width × height attached to the server, or false when the
    // server or the system refused it.
    bool create(Connection& connection, unsigned width, unsigned height) {
        reset();
        Display* display = connection.get();
        const int screen = DefaultScreen(display);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                                 static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                                 &info_, width, height);
        if (!image_) return false;
        connection_ = &connection;
        const auto bytes = static_cast<std::size_t>(image_->bytes_per_line) * height;
        info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (info_.shmid < 0) return reset(), false;
        info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
            info_.shmaddr = nullptr;
            return reset(), false;
        }
        image_->data = info_.shmaddr;
        info_.readOnly = False;
        connection.take_error(false);
        attached_ = XShmAttach(display, &info_) && connection.take_error() == 0;
        // Marked for removal now, so the segment goes with the last detach
        // even if this program dies.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        if (!attached_) return reset(), false;
        width_ = width;
        height_ = height;
        return true;
    }

    void reset() {
        if (attached_ && connection_->usable()) {
            XShmDetach(connection_->get(), &info_);
            connection_->take_error();
        }
        attached_ = false;
        if (info_.shmaddr) shmdt(info_.shmaddr);
        if (info_.shmid >= 0 && !info_.shmaddr) shmctl(info_.shmid, IPC_RMID, nullptr);
        info_ = XShmSegmentInfo{};
        info_.shmid = -1;
        if (image_) {
            image_->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image_);
            image_ = nullptr;
        }
        width_ = height_ = 0;
    }

    bool fits(unsigned width, unsigned height) const { return image_ && width == width_ && height == height_; }
    XImage* image() const { return image_; }

private:
    Connection* connection_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{0, -1, nullptr, False};
    bool attached_ = false;
    unsigned width_ = 0, height_ = 0;
};

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

class X11Capturer final : public ScreenCapturer {
public:
    explicit X11Capturer(CaptureOptions options) : options_(std::move(options)) {}

    ScreenSize size() override {
        if (!connect().empty()) return {};
        const auto [width, height] = root_size();
        return {width, height};
    }

    vd::Result<Frame, std::string> capture() override {
        Frame frame;
        if (auto done = capture_into(frame); !done) return vd::fail(std::move(done).error());
        return frame;
    }

    vd::Result<void, std::string> capture_into(Frame& frame) override {
        if (auto failure = connect(); !failure.empty()) return vd::fail(std::move(failure));
        const auto [width, height] = root_size();
        if (!connection_.usable()) return vd::fail(std::string(kNoAccess));
        if (width == 0 || height == 0) return vd::fail(std::string(kNoScreen));

        Display* display = connection_.get();
        const Window root = DefaultRootWindow(display);
        XImage* image = nullptr;
        std::unique_ptr<XImage, ImageDeleter> own_image;
        if (use_shm_ && !shared_.fits(width, height) && !shared_.create(connection_, width, height)) {
            // A remote server or a full system: the socket it is, for the
            // whole connection.
            use_shm_ = false;
        }
        if (use_shm_) {
            connection_.take_error(false);
            if (!XShmGetImage(display, root, shared_.image(), 0, 0, AllPlanes)) return vd::fail(copy_failure());
            image = shared_.image();
        } else {
            own_image.reset(XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap));
            if (!own_image) return vd::fail(copy_failure());
            image = own_image.get();
        }
        PixelFormat format;
        if (!read_format(format)) return vd::fail(copy_failure());

        // Every byte is written below, so a buffer handed back by the push
        // thread is reused as it is: no allocation and no clearing.
        frame.width = width;
        frame.height = height;
        frame.pixels.resize(static_cast<std::size_t>(width) * height * 4);
        convert_image(*image, format, frame.pixels.data());
        return {};
    }

private:
    // Empty when connected; otherwise the failure text.
    std::string connect() {
        if (connection_.usable()) return {};
        shared_.reset();
        switch (connection_.open(options_.display)) {
            case Connection::OpenResult::no_display: return kNoScreen;
            case Connection::OpenResult::refused: return kNoAccess;
            case Connection::OpenResult::opened: break;
        }
        use_shm_ = options_.shared_memory && XShmQueryExtension(connection_.get());
        return {};
    }

    std::pair<unsigned, unsigned> root_size() {
        Display* display = connection_.get();
        Window root_back = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(display, DefaultRootWindow(display), &root_back, &x, &y, &width, &height, &border, &depth))
            return {0, 0};
        return {width, height};
    }

    std::string copy_failure() { return connection_.lost() ? kNoAccess : kNoCopy; }

    bool read_format(PixelFormat& format) {
        Display* display = connection_.get();
        Visual* visual = DefaultVisual(display, DefaultScreen(display));
        if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
            format.masked = true;
            format.red_mask = visual->red_mask;
            format.green_mask = visual->green_mask;
            format.blue_mask = visual->blue_mask;
            return true;
        }
        // A colour-mapped screen: the default colormap says what each pixel
        // value shows; asked every frame, since programs change it.
        const int entries = visual->map_entries;
        if (entries <= 0 || entries > 4096) return false;
        colors_.resize(static_cast<std::size_t>(entries));
        for (int i = 0; i < entries; ++i) colors_[static_cast<std::size_t>(i)].pixel = static_cast<unsigned long>(i);
        connection_.take_error(false);
        XQueryColors(display, DefaultColormap(display, DefaultScreen(display)), colors_.data(), entries);
        if (connection_.take_error(false) != 0 || !connection_.usable()) return false;
        palette_.bgr.resize(static_cast<std::size_t>(entries) * 3);
        for (std::size_t i = 0; i < colors_.size(); ++i) {
            palette_.bgr[i * 3 + 0] = static_cast<std::uint8_t>(colors_[i].blue >> 8);
            palette_.bgr[i * 3 + 1] = static_cast<std::uint8_t>(colors_[i].green >> 8);
            palette_.bgr[i * 3 + 2] = static_cast<std::uint8_t>(colors_[i].red >> 8);
        }
        format.masked = false;
        format.palette = &palette_;
        return true;
    }

    CaptureOptions options_;
    Connection connection_;
    SharedImage shared_;  // after the connection: detached before it closes
    bool use_shm_ = false;
    std::vector<XColor> colors_;
    Palette palette_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> new_screen_capturer(CaptureOptions options) {
    return std::make_unique<X11Capturer>(std::move(options));
}

}  // namespace vd::remote::x11
