#pragma once
// Where recovered files go: the destination rules (a real folder, not a
// system folder, not the scanned drive unless allowed, writable) and
// collision-free names. The destination is opened once, descriptor-relative
// through the drive map, and every file is created in it with
// O_EXCL|O_NOFOLLOW, so nothing existing is ever overwritten and a folder
// swapped for a link after the check is never followed.
//
// Errors (RecoverError): bad destination with the texts below; io for a
// creation that fails for any reason but "already exists".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vd/base/unique_fd.hpp"
#include "vd/platform/devices.hpp"
#include "vd/platform/paths.hpp"
#include "vd/recover/error.hpp"

namespace vd::recover {

inline constexpr std::uint32_t max_name_variants = 9'999;

struct Destination {
    std::string path;  // canonical text, with the extended-length prefix "\\?\"
    vd::unique_fd dir;
};

// Refusals, in order: "elige una carpeta de destino con ruta completa", "la
// carpeta de destino no existe", "el destino debe ser una carpeta normal",
// "no se puede guardar dentro de carpetas del sistema", "la unidad {}: es el
// origen: …", "no se puede escribir en esa carpeta: {}". A link anywhere on
// the way is refused rather than resolved. A probe file named after the
// process id is created and removed. The scanned volume is the one behind the
// scanned letter in `devices`: a destination on that device is refused under
// any letter (a folder of it mapped again as another drive included).
RecoverResult<Destination> check_destination(const platform::DriveMap& drives, const platform::DeviceMap& devices,
                                            std::string_view destination, std::optional<char> scanned_letter,
                                            bool allow_same_drive);

// A single path component Windows accepts: forbidden and control characters
// as "_", dots and spaces trimmed, "archivo" for nothing, reserved device
// names prefixed with "_", at most about 140 characters.
std::string sanitize_file_name(std::string_view name);

struct CreatedFile {
    vd::unique_fd fd;  // open for writing
    std::string name;  // as created in the folder
    std::string path;  // folder text + "\" + name
};
// The sanitized name or "stem (k).ext", k = 1 … 9,999, created exclusively in
// `dir`; "demasiados archivos con el mismo nombre" when all exist.
RecoverResult<CreatedFile> unique_file_path(int dir, std::string_view folder_text, std::string_view name);
// Gives the unnamed file `unnamed` (platform::open_unnamed in `dir`) the
// first free name of the same series, never replacing a file; on success the
// result owns the descriptor.
RecoverResult<CreatedFile> name_unnamed_file(int dir, std::string_view folder_text, std::string_view name,
                                             vd::unique_fd& unnamed);
// Removes a file this module created (a copy that failed); errors ignored.
void discard_created_file(int dir, const CreatedFile& file) noexcept;

struct CreatedFolder {
    vd::unique_fd fd;  // the new folder, opened
    std::string name;
    std::string path;
};
// The sanitized name or "name (k)" as a new folder in `parent`;
// "demasiadas carpetas con el mismo nombre" when all exist.
RecoverResult<CreatedFolder> unique_folder_path(int parent, std::string_view parent_text, std::string_view name);

}  // namespace vd::recover
