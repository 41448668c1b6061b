/*
 * Holds the fixed table of cleaning categories and the two accessors that hand it out. Each row
 * points through spans at the pattern arrays above it, so those arrays need static storage and
 * must be declared before the table. A pattern says where to start (the user profiles, the Windows
 * folder or the drive roots) and whether its last component names folders or files; the walking
 * code reads the rows and takes no category-specific branches.
 */
#include "vd/clean/clean.hpp"

#include <array>

namespace vd::clean {
namespace {

using R = CleanRoot;

constexpr std::array user_temp_patterns{
    CleanPathSpec{"AppData/Local/Temp", R::UserProfiles, false},
};
constexpr std::array win_temp_patterns{
    CleanPathSpec{"Temp", R::WindowsFolder, false},
};
// Matches files, so a folder that happens to be called thumbcache_x.db is passed over and not
// emptied.
constexpr std::array thumbnails_patterns{
    CleanPathSpec{"AppData/Local/Microsoft/Windows/Explorer/thumbcache_*.db", R::UserProfiles, true},
};
// The "*" stands for the folders one level below $Recycle.Bin. Those are the matched folders, so
// they stay and their contents go.
constexpr std::array recycle_bin_patterns{
    CleanPathSpec{"$Recycle.Bin/*", R::FixedDriveRoots, false},
};
// The last components name cache folders only, so Cookies or History beside them in the same
// profile are never reached.
constexpr std::array browser_cache_patterns{
    CleanPathSpec{"AppData/Local/Google/Chrome/User Data/*/Cache/Cache_Data", R::UserProfiles, false},
    CleanPathSpec{"AppData/Local/Google/Chrome/User Data/*/Code Cache", R::UserProfiles, false},
    CleanPathSpec{"AppData/Local/Google/Chrome/User Data/*/GPUCache", R::UserProfiles, false},
    CleanPathSpec{"AppData/Local/Microsoft/Edge/User Data/*/Cache/Cache_Data", R::UserProfiles, false},
    CleanPathSpec{"AppData/Local/Microsoft/Edge/User Data/*/Code Cache", R::UserProfiles, false},
    CleanPathSpec{"AppData/Local/Microsoft/Edge/User Data/*/GPUCache", R::UserProfiles, false},
    CleanPathSpec{"AppData/Local/Mozilla/Firefox/Profiles/*/cache2", R::UserProfiles, false},
};
constexpr std::array windows_update_patterns{
    CleanPathSpec{"SoftwareDistribution/Download", R::WindowsFolder, false},
};
constexpr std::array crash_dumps_patterns{
    CleanPathSpec{"AppData/Local/CrashDumps", R::UserProfiles, false},
    CleanPathSpec{"Minidump", R::WindowsFolder, false},
    CleanPathSpec{"MEMORY.DMP", R::WindowsFolder, true},
};

// Spared only directly inside a matched folder; a desktop.ini further down is removed with the
// rest.
constexpr std::array<std::string_view, 1> recycle_bin_keep{"desktop.ini"};

constexpr std::uint64_t one_hour = 3600;

// Row order is the order callers see, and the tests pin it.
constexpr std::array<CleanCategoryDef, 7> catalogue{{
    {"user_temp", "Archivos temporales del usuario",
     "Restos que los programas dejan en la carpeta Temp de cada usuario.",
     user_temp_patterns, {}, one_hour, false},
    {"win_temp", "Archivos temporales de Windows", "Carpeta Temp del sistema (Windows\\Temp).",
     win_temp_patterns, {}, one_hour, false},
    {"thumbnails", "Caché de miniaturas",
     "Miniaturas de imágenes y vídeos que Windows vuelve a generar. Si el Explorador las está usando, se respetan.",
     thumbnails_patterns, {}, 0, false},
    {"recycle_bin", "Papelera de reciclaje",
     "Elimina definitivamente lo que hay en la papelera de todas las unidades. No se puede deshacer.",
     recycle_bin_patterns, recycle_bin_keep, 0, false},
    {"browser_cache", "Caché de navegadores",
     "Caché de Chrome, Edge y Firefox. No toca contraseñas, cookies, historial ni marcadores.",
     browser_cache_patterns, {}, 0, true},
    {"windows_update_cache", "Descargas de Windows Update",
     "Paquetes de actualización ya descargados (SoftwareDistribution\\Download). Windows los vuelve a bajar si hacen falta.",
     windows_update_patterns, {}, one_hour, true},
    {"crash_dumps", "Volcados de errores",
     "Archivos de diagnóstico tras cierres inesperados (CrashDumps, Minidump y MEMORY.DMP).",
     crash_dumps_patterns, {}, 0, true},
}};

}  // namespace

std::span<const CleanCategoryDef> clean_categories() { return catalogue; }

// The pointer refers to the static table, so it stays valid for the whole program and must not be
// freed.
const CleanCategoryDef* clean_category_by_id(std::string_view id) {
    for (const auto& row : catalogue)
        if (row.id == id) return &row;
    return nullptr;
}

}  // namespace vd::clean
