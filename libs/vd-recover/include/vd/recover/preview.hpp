#pragma once
// Preview of one found item: its first bytes read straight from the source
// and shown as a picture (by its signature), as plain text, or not at all.
// Reads at most 4 MiB; claims no job slot, so it runs beside a scan or a
// restore. An image whose reply would not fit one pipe frame answers "none"
// with a note instead, so the connection never drops.
//
// Errors (the reply's): `no_scan`, `not_found` "elemento desconocido", and
// the RecoverError of reading the item through recover_error_reply.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vd/base/result.hpp"
#include "vd/ipc/recover_records.hpp"
#include "vd/recover/state.hpp"

namespace vd::recover {

inline constexpr std::size_t max_preview_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t max_text_preview_bytes = 2048;

vd::Result<ipc::PreviewDto> recover_preview(const RecoveryState& state, std::string_view id);

// The preview of bytes already read; `item_size` is the item's full size.
ipc::PreviewDto preview_bytes(std::span<const std::uint8_t> bytes, std::uint64_t item_size);

// The media type of a picture by its first bytes; empty for anything else.
std::string_view image_media_type(std::span<const std::uint8_t> bytes);

// The longest valid UTF-8 prefix of the first `n` bytes (n ≤ size).
std::string_view decode_utf8_prefix(std::span<const std::uint8_t> bytes, std::size_t n);
// Code points from 32 that are not 127..159, plus tab, line feed and carriage return.
std::size_t count_text_chars(std::string_view text);
std::size_t count_chars(std::string_view text);

}  // namespace vd::recover
