// Replacing a file without ever leaving it half written: the content goes to
// a temporary file in the same directory, which is synced and then renamed
// over the target.
#pragma once

#include <functional>
#include <string>

namespace qelt {
namespace optiva {

// `writer` receives the open descriptor of the temporary file and returns
// false (with a reason) on failure. On any failure the temporary file is
// removed and the target is left as it was.
bool WriteFileAtomically(const std::string &path, const std::function<bool(int, std::string &)> &writer,
                         std::string &reason);

// Whether `fileName` is a temporary file WriteFileAtomically makes for the
// target `target` ("<target>.tmp-<pid>-<n>"), which only a write that was
// killed leaves behind.
bool IsTemporaryFileFor(const std::string &fileName, const std::string &target);

// Writes all of `size` bytes, retrying short writes.
bool WriteAll(int fd, const char *data, std::size_t size, std::string &reason);

}  // namespace optiva
}  // namespace qelt
