#pragma once
// Replies whose lists grow with the data (a full Recycle Bin, thousands of
// applications, a restore of many files) must still fit one frame. The one
// rule for all of them: the counts stay whole and each list keeps its first
// items, which its producer orders most relevant first; a record with a place
// for notes says how many were left out. Paged replies (history pages, scan
// results) keep their `total`, so the client pages on from what it got.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vd/ipc/frame.hpp"
#include "vd/ipc/reply.hpp"

namespace vd::ipc {

// The note a record with notes gets when its lists were cut.
std::string cut_note(std::size_t left_out);

// Cuts the growing lists of `reply` so that its response text (with `id`)
// takes at most `limit` bytes; a reply that fits is left as it is. Returns
// how many list items were left out. A reply whose fixed part alone is over
// the limit keeps none of its list items and still does not fit; the caller
// checks the size it writes.
std::size_t fit_reply(std::uint64_t id, Reply& reply, std::size_t limit = MAX_FRAME_LEN);

}  // namespace vd::ipc
