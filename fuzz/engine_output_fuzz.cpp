// Any bytes as the output of ClamAV or Microsoft Defender, and as a path
// ClamAV printed: every parse ends without a crash, and what it gives obeys
// the parsers' own promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vd/platform/paths.hpp"
#include "vd/security/external.hpp"

using namespace vd::security;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const EngineHit& hit : parse_clamscan_output(text)) {
        if (!hit.threat.starts_with("ClamAV.")) std::abort();
        if (hit.path.size() >= text.size()) std::abort();
    }
    if (auto hit = parse_clamscan_line(text)) {
        // The line is rebuilt from its parts: a path, ": ", a name, " FOUND".
        if (text.find(hit->path + ": ") != 0) std::abort();
    }

    const auto defender = parse_defender_output(text, "C:\\raiz");
    for (const EngineHit& hit : defender)
        if (!hit.threat.starts_with("Defender.")) std::abort();

    static const auto drives = vd::platform::DriveMap::parse("C=/mnt/c,E=/media/e");
    static const std::vector<ExternalRoot> roots{{"C:\\Users\\Ana", "/mnt/c/Users/ana"}, {"E:\\", "/media/e"}};
    const std::string windows = clamav_path_to_windows(text, roots, *drives);
    if (text.starts_with("/mnt/c/Users/ana/") && !windows.starts_with("C:\\Users\\Ana")) std::abort();
    return 0;
}
