/*
 * Builds the callbacks through which commands reach the Linux desktop: file picker, address
 * opener, elevated relaunch, process starter and the devices of a remote session. The names of the
 * helper programs are read from the environment at each use, so a changed setting applies to the
 * next call. For the picker, opener and process starter, a failed start comes back as text, while
 * a program that ran reports its exit code even when it is not zero.
 */
#include "ports.hpp"

#include <cerrno>
#include <cstdlib>

#include "process.hpp"
#include "relaunch.hpp"
#include "vd/base/utf8.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/base/os_error.hpp"
#include "vd/remote/x11/devices.hpp"

namespace vd::desktop {

namespace {

// A variable set to nothing counts as unset: an empty VELDRIN_ZENITY still gives zenity.
std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

std::string zenity_program() { return setting("VELDRIN_ZENITY", "zenity"); }
std::string pkexec_program() { return setting("VELDRIN_PKEXEC", "pkexec"); }
std::string opener_program() { return setting("VELDRIN_OPENER", "xdg-open"); }

vd::Result<std::optional<std::string>, std::string> picked_path(int exit_code, std::string_view out,
                                                                const platform::DriveMap& drives) {
    // path is a view into text, so text has to stay alive and unchanged until the function
    // returns.
    const std::string text = vd::lossy_utf8(out);
    const std::string_view path = platform::trim_white_space(text);
    // A printed path wins over the exit code, which is looked at only when the output is blank.
    if (!path.empty()) {
        if (auto win = drives.to_windows(path)) return std::optional<std::string>(std::move(*win));
        // A path that no drive holds is kept in its Linux form.
        return std::optional<std::string>(std::string(path));
    }
    // zenity answers 1 for a cancelled dialog; 0 with nothing is nothing chosen too.
    if (exit_code == 0 || exit_code == 1) return std::optional<std::string>();
    return vd::fail(std::string("El explorador del sistema no se pudo abrir. Escribe la ruta a mano."));
}

Ports linux_ports(std::function<void(int)> exit, std::string relaunch_target, platform::DriveMap drives,
                  PortableService* portable) {
    Ports ports;
    ports.exit = std::move(exit);
    ports.drives = std::move(drives);
    ports.portable = portable;
    // The closure owns the target, because the port is called after this function has returned.
    ports.relaunch_elevated = [target = std::move(relaunch_target)]() -> vd::Result<int, std::string> {
        return relaunch_elevated(pkexec_program(), target);
    };
    ports.pick = [](PickKind kind) -> vd::Result<ChildExit, std::string> {
        std::vector<std::string> argv{zenity_program(), "--file-selection"};
        if (kind == PickKind::folder) {
            argv.push_back("--directory");
            argv.push_back("--title=Elige la carpeta o unidad que quieres analizar");
        } else {
            argv.push_back("--title=Elige el archivo que quieres analizar");
        }
        // Exit code and output go back unread; picked_path is what interprets them.
        return run_child(argv, ChildOptions{.capture_stdout = true, .null_stdin = true});
    };
    ports.open = [](const std::string& url) -> vd::Result<int, std::string> {
        // The address is a single argv element, so a space or & in it does not split it.
        auto done = run_child({opener_program(), url}, ChildOptions{.null_stdio = true});
        if (!done) return vd::fail(std::move(done).error());
        return done->exit_code;
    };
    ports.run_waiting = [](const std::vector<std::string>& argv) -> vd::Result<int, std::string> {
        auto done = run_child(argv, ChildOptions{});
        if (!done) return vd::fail(std::move(done).error());
        return done->exit_code;
    };
    // A remote session shares the X server of DISPLAY; each session opens
    // its own connections when it first captures and replays.
    ports.new_screen_capturer = [] { return remote::x11::new_screen_capturer(); };
    ports.new_input_injector = [] { return remote::x11::new_input_injector(); };
    // steady_now is left empty, which selects the system's clock.
    return ports;
}

}  // namespace vd::desktop
