// The uninstaller reads texts that any installer wrote into the registry
// (names, publishers, install locations, uninstall strings) and key texts
// that come back from clients: none of it may crash the service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vd/uninstall/host.hpp"
#include "vd/uninstall/leftovers.hpp"
#include "vd/uninstall/profile.hpp"
#include "vd/uninstall/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto location = vd::uninstall::parse_reg_location(text)) {
        // The text form reads back as the same location.
        auto again = vd::uninstall::parse_reg_location(vd::uninstall::reg_location_text(*location));
        if (!again || *again != *location) __builtin_trap();
        (void)vd::uninstall::split_key_path(*location);
    }
    auto split = vd::uninstall::split_uninstall_command(text, [](std::string_view p) { return p.size() % 3 == 0; });
    if (split && split->program.empty()) __builtin_trap();

    // Name, publisher and install location at the first two NULs.
    vd::uninstall::InstalledApp app;
    const std::size_t a = text.find('\0');
    app.name = std::string(text.substr(0, a));
    if (a != std::string_view::npos) {
        const std::string_view rest = text.substr(a + 1);
        const std::size_t b = rest.find('\0');
        app.publisher = std::string(rest.substr(0, b));
        if (b != std::string_view::npos) app.install_location = std::string(rest.substr(b + 1));
    }
    for (const std::string& v : vd::uninstall::name_variants(app))
        if (vd::uninstall::name_key(v).size() <= 3) __builtin_trap();
    (void)vd::uninstall::normalize_path(text);
    (void)vd::uninstall::is_shortcut_root(text);
    vd::uninstall::ProfileContext ctx;
    ctx.windows_dir = "C:\\Windows";
    ctx.public_desktop = "C:\\Users\\Public\\Desktop";
    (void)vd::uninstall::is_removable_path(text, ctx);
    (void)vd::uninstall::may_be_app_folder(app, text, ctx);
    return 0;
}
