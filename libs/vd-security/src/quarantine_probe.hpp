#pragma once
// A seam for tests: called at the moments where a swapped-in link would do
// harm, so a test can swap one in exactly there. Null in the programs.

namespace vd::security::detail {

enum class QuarantineStage {
    put_before_link,       // the container's content is written; it is about to get its name
    put_before_unlink,     // the item is written; the source name is about to go
    restore_before_move,   // the content is verified; the temporary file is about to move into place
    restore_written,       // the content is written, not yet verified or named
};
using QuarantineProbe = void (*)(QuarantineStage stage);
void set_quarantine_probe(QuarantineProbe probe) noexcept;

}  // namespace vd::security::detail
