#pragma once
// Signature carving: files found by their content on a volume, disk or image.
//
// The area is read in 4 MiB windows; only sector starts (every 512 bytes) are
// candidates, and only those whose first byte can open one of the nine known
// formats are looked at further. Each format's rule follows the file's own
// structure through a SourceReader that never reads past the area end, and
// every rule has a step limit, so a hostile image costs bounded work per
// candidate. A hit makes the scan jump past the file.
//
// On NTFS with a readable cluster bitmap only free clusters are looked at:
// windows whose 4 KiB pages all lie on clusters in use are not read at all.
//
// Cost: one 4 MiB window buffer and one look-ahead reader (256 KiB, up to
// 2 MiB for a ZIP central directory) per scan. Blocking: run it on a thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/ipc/calls.hpp"
#include "vd/ipc/recover_records.hpp"
#include "vd/recover/dev.hpp"
#include "vd/recover/ntfs.hpp"

namespace vd::recover {

inline constexpr std::uint64_t carve_window_size = 4 * 1024 * 1024;
inline constexpr std::size_t carve_hit_limit = 200'000;
inline constexpr std::uint64_t carve_min_size = 64;

inline constexpr std::string_view carve_progress_text = "Buscando archivos por su contenido";
inline constexpr std::string_view carve_whole_area_note =
    "No es NTFS o no se pudo leer su mapa de clústeres: se analiza todo el espacio, y pueden salir también "
    "archivos existentes.";
inline constexpr std::string_view carve_limit_note = "Se alcanzó el límite de resultados.";
inline constexpr std::string_view carve_item_note =
    "Se encontró por su contenido: el nombre y la fecha originales no se conservan.";

// The volume's cluster bitmap as the scan sees it: bit set = cluster in use,
// least significant bit first. The bytes are borrowed (from the volume).
struct BitmapView {
    std::span<const std::uint8_t> bits;
    std::uint64_t volume_start = 0;  // byte offset of the volume on the source
    std::uint64_t cluster_size = 0;  // never 0 in a view that is used
};

// [start, end) on the source.
struct CarveArea {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<BitmapView> bitmap;
};

// One hit: a byte range of the source and what its result shows.
struct CarvedRange {
    std::string ext;
    std::string category;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    friend bool operator==(const CarvedRange&, const CarvedRange&) = default;
};

// The nine formats, in the order a candidate's signature is compared.
enum class CarveFormat : std::uint8_t { jpeg, png, gif, pdf, zip, iso_media, seven_zip, bmp, riff };
inline constexpr std::size_t carve_format_count = 9;

// What a format rule found, counted from the candidate.
struct CarveHit {
    std::uint64_t size = 0;
    std::string_view ext;
    std::string_view category;
};

// The format whose signature the header starts with (bytes 4 to 7 for the
// media boxes), none when no signature matches.
std::optional<CarveFormat> match_signature(std::span<const std::uint8_t> header);

// One format's rule over the candidate the reader is aimed at. It does not
// check the size against the minimum or the area; carve_candidate does.
std::optional<CarveHit> carve_rule(CarveFormat format, SourceReader& reader);

// The whole test of one candidate (bitmap aside): the one-byte filter, the
// signature, its rule, then at least 64 bytes and inside the reader's area.
std::optional<CarveHit> carve_candidate(SourceReader& reader, std::span<const std::uint8_t> header);

struct CarveOptions {
    std::size_t hit_limit = carve_hit_limit;  // tests lower it
};

struct CarveOutcome {
    std::vector<CarvedRange> ranges;  // in position order
    std::vector<std::string> notes;   // the limit note when the limit stopped the scan
};

// Called before each window with the bytes done and the area's length, and
// once with (total, total) at a normal end.
using CarveProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Scans the area. Errors: the io error of a window read, cancelled when the
// flag is seen set before a window.
RecoverResult<CarveOutcome> carve_area(const SharedSource& source, const CarveArea& area, const CarveOptions& options,
                                       const std::atomic<bool>& cancel, const CarveProgress& progress);

// The area for a `Source`: the NTFS volume at its offset (through its backup
// boot sector when asked) with its bitmap when that was read; otherwise
// [offset, offset + size or the source's end) with the whole-area note. The
// end is clipped to the source, the start rounded up to a sector.
struct CarvePlan {
    CarveArea area;             // its bitmap view borrows from `volume`
    SharedVolume volume;        // when one opened
    std::vector<std::string> notes;
};
CarvePlan plan_carve_area(const SharedSource& source, const ipc::Source& where);

// The i-th hit (from 0) as a scan result: "c{i}", "recuperado-{i+1:05}.{ext}".
ipc::RecoverItem carved_item(std::size_t index, const CarvedRange& range);

}  // namespace vd::recover
