#pragma once
// Writing a whole file so that a reader, a crash or a second writer never
// sees it half written: the bytes go to an unnamed file (O_TMPFILE) that gets
// a name only once it is complete and on disk; a file system without unnamed
// files gets a sibling under a name unique to this save. Either way two saves
// at once never share a temporary file.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vd {

enum class Replace : bool { no, yes };

// Writes `bytes` as `name` in the folder `dir` (a descriptor, or AT_FDCWD for
// a path), with exactly `mode` whatever the umask, flushed to disk, then in
// place: over an existing file only with Replace::yes, otherwise EEXIST and
// the file stays as it was. The folder is flushed so the name survives a
// power cut. 0, or the errno of the step that failed; nothing is left behind.
int replace_file(int dir, const std::string& name, std::string_view bytes, mode_t mode, Replace replace) noexcept;

}  // namespace vd
