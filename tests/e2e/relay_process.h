// The relay binary as a child process and blocking loopback clients for whole-process relay tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.h"

namespace e2e {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;
using clock_ = std::chrono::steady_clock;

// The relay binary as a child process, its standard error read line by line; optionally under a
// limit on open files, as a crowded server would be.
class relayProcess {
public:
    explicit relayProcess(const std::string& listen, std::optional<int> openFileLimit = std::nullopt)
        : child_(arguments(listen, openFileLimit)) {}

    // The next line on standard error, or nothing when none comes in time.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 3000ms) { return child_.readErrLine(timeout); }
    // Skips lines until one starts with the prefix.
    std::optional<std::string> lineStarting(const std::string& prefix, std::chrono::milliseconds timeout = 3000ms) {
        auto until = clock_::now() + timeout;
        while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_::now()))) {
            if (l->starts_with(prefix)) return l;
        }
        return std::nullopt;
    }
    std::optional<int> exitStatus(std::chrono::milliseconds timeout) { return child_.wait(timeout); }
    int pid() const { return child_.pid(); }
    // Makes the pipe on the relay's standard error as small as the system allows (one page), so that a
    // test that stops reading it stalls the relay's writes soon.
    void shrinkErrorPipe() { ::fcntl(child_.errDescriptor(), F_SETPIPE_SZ, 4096); }

private:
    static std::vector<std::string> arguments(const std::string& listen, std::optional<int> openFileLimit) {
        if (!openFileLimit) return {binary(), "relay", "-listen", listen};
        return {"/bin/sh", "-c", "ulimit -n " + std::to_string(*openFileLimit) + " && exec \"$0\" relay -listen \"$1\"",
                binary(), listen};
    }
    childProcess child_;
};

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A blocking TCP client of the relay.
class client {
public:
    explicit client(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        auto a = loopback(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    ~client() { close(); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const bytes& b) {
        std::size_t at = 0;
        while (at < b.size()) {
            auto n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            at += static_cast<std::size_t>(n);
        }
    }
    // Exactly n bytes, or fewer when the stream ends or nothing comes in time.
    bytes read(std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
        bytes out(n);
        std::size_t got = 0;
        auto until = clock_::now() + timeout;
        while (got < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_::now());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            auto r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    // True when the relay closes the connection within the time (any bytes before are discarded).
    bool closedWithin(std::chrono::milliseconds timeout) {
        auto until = clock_::now() + timeout;
        std::uint8_t sink[65536];
        while (clock_::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max(left.count(), 1L))) <= 0) continue;
            if (::recv(fd_, sink, sizeof sink, 0) <= 0) return true;
        }
        return false;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

inline bytes keyOf(std::uint8_t fill) { return bytes(32, fill); }
inline std::string shortOf(std::uint8_t fill) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", fill, fill, fill, fill);
    return b;
}

inline bytes frame(std::uint8_t type, const bytes& key, const bytes& payload) {
    bytes f{type};
    f.insert(f.end(), key.begin(), key.end());
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Connects and sends the hello and a frame to its own key; returns once that frame comes back, which
// shows that the relay registered it (without reading the relay's log). The relay reads frames only
// after the hello has registered the connection, so one probe is enough.
inline std::unique_ptr<client> joinQuietly(std::uint16_t port, std::uint8_t fill) {
    auto c = std::make_unique<client>(port);
    bytes probe = frame(9, keyOf(fill), {fill});
    c->send(keyOf(fill) + probe);
    if (c->read(probe.size(), 5000ms) == probe) return c;
    return nullptr;
}

}  // namespace e2e
