/*
 * Reads and writes whole files through POSIX descriptors, turning each errno into an error that
 * names the operation and path. A small guard closes the descriptor on early returns, while the
 * writers close it themselves so that a failing close is reported. Both writers send their bytes
 * through one loop; one overwrites the file in place, the other builds a temporary file and
 * renames it over the target as its last step.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/crypto.h"
#include "base/hex.h"

namespace base {

namespace {
// A negative fd means there is nothing to close. Code that closes the descriptor itself must set
// fd to -1, or the destructor would close a number that may by then belong to another file.
struct fileDescriptor {
    int fd;
    ~fileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

error systemError(std::string_view op, std::string_view path, int errnoValue) {
    std::string reason = std::strerror(errnoValue);
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return error(std::string(op) + " " + std::string(path) + ": " + reason,
                 std::error_code(errnoValue, std::generic_category()));
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that accepts nothing sets no errno and would repeat forever, so it is reported
        // as EIO.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

result<std::string> readFile(const std::string& path) {
    fileDescriptor f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(systemError("open", path, errno));
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(systemError("read", path, errno));
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    fileDescriptor f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(systemError("open", path, errno));
    // One allocation up front: growing the string would free copies of the bytes unwiped.
    std::string data(limit + 1, '\0');
    std::size_t got = 0;
    // The buffer has one byte more than the limit, and that byte reveals an oversized file. With a
    // limit of 10, a 10-byte file ends with got at 10 and passes; a longer one fills all 11 and is
    // refused.
    while (got < data.size()) {
        ssize_t n = ::read(f.fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            wipe({reinterpret_cast<std::uint8_t*>(data.data()), data.size()});
            return fail(systemError("read", path, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) {
        wipe({reinterpret_cast<std::uint8_t*>(data.data()), data.size()});
        return fail(error("read " + path + ": file larger than " + std::to_string(limit) + " bytes",
                          std::error_code(EFBIG, std::generic_category())));
    }
    data.resize(got);  // shrinking keeps the buffer
    return data;
}

status makeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(systemError("mkdir", path, ENOTDIR));
    }
    auto slash = path.find_last_of('/');
    // Ancestors are made first: "a/b/c" recurses to "a/b", then "a". A slash at index 0 stops the
    // recursion, so "/a" does not try to create the root.
    if (slash != std::string::npos && slash > 0) {
        auto parent = makeDirectories(path.substr(0, slash), mode);
        if (!parent) return parent;
    }
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(systemError("mkdir", path, errno));
    return {};
}

status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
    fileDescriptor f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (f.fd < 0) return fail(systemError("open", path, errno));
    if (int err = writeAll(f.fd, bytes); err != 0) return fail(systemError("write", path, err));
    if (::close(f.fd) != 0) {
        f.fd = -1;
        return fail(systemError("close", path, errno));
    }
    f.fd = -1;
    return {};
}

}  // namespace base

namespace base {

status replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
    std::array<std::uint8_t, 8> suffix;
    randomBytes(suffix);
    // The temporary name extends the full path, so both names share a directory and the rename
    // does not cross file systems.
    const std::string temp = path + ".tmp-" + hexEncode(suffix);
    fileDescriptor f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (f.fd < 0) return fail(systemError("open", temp, errno));
    // err arrives by value, so the close and unlink here cannot overwrite the errno being
    // reported.
    auto failed = [&](std::string_view op, int err) {
        if (f.fd >= 0) ::close(f.fd);
        f.fd = -1;
        ::unlink(temp.c_str());
        return fail(systemError(op, temp, err));
    };
    if (int err = writeAll(f.fd, bytes); err != 0) return failed("write", err);
    // The data is synced before the rename, so that after a crash the final name does not refer to
    // contents that were never stored.
    if (::fsync(f.fd) != 0) return failed("sync", errno);
    int closed = ::close(f.fd);
    f.fd = -1;
    if (closed != 0) return failed("close", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(systemError("rename", path, err));
    }
    return {};
}

}  // namespace base
