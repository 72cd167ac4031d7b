// Whole-file reads and writes with explicit modes, with errors that name the operation and the path.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// The error carries errno's code, so callers can tell a missing file (std::errc::no_such_file_or_directory).
[[nodiscard]] result<std::string> readFile(const std::string& path);
// Creates the directory and every missing ancestor with the mode (limited by the umask); existing ones keep theirs.
[[nodiscard]] status makeDirectories(const std::string& path, mode_t mode);
// Creates the file with the mode (limited by the umask), or empties it if it exists, and writes the bytes.
[[nodiscard]] status writeFile(const std::string& path, std::string_view bytes, mode_t mode);

// Writes every byte, retrying after interruptions and short writes; 0, or the errno that stopped it.
[[nodiscard]] int writeAll(int fd, std::string_view bytes);

// "op path: reason" for the current errno, in the lower-case style of the program's messages.
[[nodiscard]] error systemError(std::string_view op, std::string_view path, int errnoValue);

}  // namespace base
