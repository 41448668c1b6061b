#pragma once
// The quarantine: a detected file's content, scrambled with a keystream of a
// fresh random key, in a "VDQ1" container of the quarantine folder, with a
// metadata file beside it; listed, restored to where it was, or deleted.
//
// Threat: the service runs as root on paths that users can write. A file is
// opened once (O_NOFOLLOW, descriptor-relative from its drive root), checked
// to be a regular file on that descriptor, hashed and copied from it, and its
// name is removed only while it still leads to the same file. A restore never
// replaces what is at the target (no-replace rename or link), creates missing
// folders without following links, and writes nothing until the content of
// the container matches the recorded SHA-256.
//
// Cost: put and restore read and write the whole file (run them as blocking
// jobs); one 256 KiB buffer each, whatever the size.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/security_records.hpp"
#include "vd/platform/paths.hpp"
#include "vd/security/folder.hpp"
#include "vd/security/state.hpp"

namespace vd::security {

inline constexpr std::string_view quarantine_magic = "VDQ1";
inline constexpr std::size_t quarantine_buffer_size = 4'194'304;

// The metadata file of one item, written compactly in this key order.
struct QuarantineMeta {
    std::string id;
    std::string original_path;  // Windows path as text
    std::string threat;
    std::string engine;
    std::string sha256;  // of the unscrambled content, lower-case hex
    std::uint64_t size = 0;
    std::uint64_t quarantined_at = 0;
    std::string key;  // 32 bytes as lower-case hex
    friend bool operator==(const QuarantineMeta&, const QuarantineMeta&) = default;
};

// Two lower-case hex digits a byte.
std::string to_hex(std::span<const unsigned char> bytes);

// XORs `buffer` in place with the keystream of `key`; `offset` is the content
// offset of its first byte. Byte p uses byte p % 32 of
// SHA-256(key || u64le(p / 32)). Scrambling and unscrambling are the same.
void apply_keystream(std::span<const unsigned char> key, std::span<unsigned char> buffer, std::uint64_t offset);

// Exactly 32 characters, each 0-9 or a-f.
bool valid_item_id(std::string_view id);

std::string render_quarantine_meta(const QuarantineMeta& meta);
// All eight keys required, in any order; other keys skipped; a key twice, a
// wrong type or trailing text: none.
std::optional<QuarantineMeta> parse_quarantine_meta(std::string_view bytes);

// Errors (`bad_request`): "identificador no válido", "no existe en la
// cuarentena", "metadatos dañados".
vd::Result<QuarantineMeta> read_quarantine_meta(SecurityFolder& folder, std::string_view id);

struct QuarantinedFacts {
    std::string original_path;
    std::string threat;
    std::string engine;
};
// For history entries: none on any error.
std::optional<QuarantinedFacts> find_quarantined(SecurityFolder& folder, std::string_view id);

// Quarantines the file at the Windows path `path` of `drives`. Errors
// (`bad_request`) with the texts of the quarantine; a failed put leaves no
// item and the file where it was.
vd::Result<vd::ipc::QuarantineItem> quarantine_put(SecurityFolder& folder, const platform::DriveMap& drives,
                                                   std::string_view path, std::string_view threat,
                                                   std::string_view engine, std::uint64_t quarantined_at);

// Quarantines the file a walk saw, reopened by its identity (see
// platform::reopen_seen); the metadata keeps its path text. A file that is
// not the one seen any more: "el archivo cambió durante la operación".
vd::Result<vd::ipc::QuarantineItem> quarantine_put_seen(SecurityFolder& folder, const platform::DriveMap& drives,
                                                        const platform::SeenEntry& seen, std::string_view threat,
                                                        std::string_view engine, std::uint64_t quarantined_at);

// At start: removes what an interrupted put left in the quarantine folder
// (temporary containers, containers and owner records without metadata).
void sweep_quarantine(SecurityFolder& folder);

// Newest first (stable for equal times). Never fails: what cannot be read is left out.
std::vector<vd::ipc::QuarantineItem> list_quarantine(SecurityFolder& folder);

// Puts the file back at its original path, with the owner, group and
// permission bits it had (set-id bits dropped; unknown: the owner of the
// folder it lands in, 0600), and removes the item; history "restored". The
// content is written unnamed and named only once verified, and only while
// its folder is still the one the original path leads to ("la carpeta de la
// ruta original ya no está donde se comprobó; no se restaura"). With
// `required_owner`, an item that another user owned is refused: "solo puedes
// restaurar archivos que eran tuyos". Errors (`bad_request`) with the texts
// of the quarantine.
vd::Status restore_quarantined(SecurityFolder& folder, const platform::DriveMap& drives, std::string_view id,
                               std::optional<uid_t> required_owner = std::nullopt);

// Removes the item for good; history "deleted". An invalid, missing or
// damaged item is refused before anything is removed.
vd::Status delete_quarantined(SecurityFolder& folder, std::string_view id);

// Sets the state of every detection with `id`, in the last scan and in the
// real-time alerts (scan status lock, then alerts lock).
void mark_detection_state(SecurityState& state, std::string_view id, vd::ipc::DetectionState to);

// Quarantines the detections of the last scan or the real-time alerts by id.
// An id asked for twice in one request is handled once; a detection already
// quarantined is tried again but never marked "failed" by that attempt.
vd::ipc::QuarantineResult quarantine_detection(SecurityState& state, const platform::DriveMap& drives,
                                               const std::vector<std::string>& ids);

// --- operations of the security call --------------------------------------------------

// `quarantine`: blocking, run it as a job.
vd::ipc::QuarantineResult op_quarantine(SecurityState& state, const platform::DriveMap& drives,
                                        const std::vector<std::string>& ids);
vd::ipc::SecurityReply::QuarantineList op_quarantine_list(SecurityState& state);
// `restore`: blocking, run it as a job. `bad_request` with the text.
vd::Status op_restore(SecurityState& state, const platform::DriveMap& drives, std::string_view id,
                      std::optional<uid_t> required_owner = std::nullopt);
// `delete_quarantined`: `bad_request` with the text.
vd::Status op_delete_quarantined(SecurityState& state, std::string_view id);

}  // namespace vd::security
