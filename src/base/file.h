// Whole-file reads and writes with explicit modes, with errors that name the operation and the path.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// The error carries errno's code, so callers can tell a missing file (std::errc::no_such_file_or_directory).
[[nodiscard]] result<std::string> readFile(const std::string& path);
// The same for a file that may hold a secret and has no business being large: a file over `limit`
// bytes is refused ("read <path>: file larger than <limit> bytes", EFBIG) without being read whole,
// and no partial copy of its bytes is left behind in freed memory.
[[nodiscard]] result<std::string> readSmallFile(const std::string& path, std::size_t limit);
// Creates the directory and every missing ancestor with the mode (limited by the umask); existing ones keep theirs.
[[nodiscard]] status makeDirectories(const std::string& path, mode_t mode);
// Creates the file with the mode (limited by the umask), or empties it if it exists, and writes the bytes.
[[nodiscard]] status writeFile(const std::string& path, std::string_view bytes, mode_t mode);

// Writes the bytes to a new file beside `path` (created with O_EXCL|O_NOFOLLOW and the mode, so a
// planted file or link there is never written through), syncs it and renames it over `path`. On
// failure the temporary file is removed and `path` is left as it was.
[[nodiscard]] status replaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Writes every byte, retrying after interruptions and short writes; 0, or the errno that stopped it.
[[nodiscard]] int writeAll(int fd, std::string_view bytes);

// "op path: reason" for the current errno, in the lower-case style of the program's messages.
[[nodiscard]] error systemError(std::string_view op, std::string_view path, int errnoValue);

}  // namespace base
