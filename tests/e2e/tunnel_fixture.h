// Helpers for whole-process tests of the tunnel commands: a relay, a server and clients as real
// processes on loopback, files for their standard streams, and small TCP peers run by the test.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "process.h"

namespace e2e::tunnel {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

inline std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        auto v = g();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

inline std::string sha256Hex(std::string_view s) {
    return base::hexEncode(base::sha256({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}));
}

inline std::string readWhole(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeWhole(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Compares without printing megabytes when they differ.
inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at " << at;
}

// A directory of the test's own, removed afterwards.
struct scratchDir {
    std::filesystem::path path;
    explicit scratchDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(steady::now().time_since_epoch().count()))) {
        std::filesystem::create_directories(path);
    }
    ~scratchDir() { std::filesystem::remove_all(path); }
    std::filesystem::path operator/(const std::string& f) const { return path / f; }
};

// The program with its standard input and output redirected by the shell; standard error stays
// with the test. An empty path leaves the stream as the process helper makes it: an input that has
// ended, an output nobody reads.
inline std::vector<std::string> redirected(std::vector<std::string> args, const std::string& in, const std::string& out,
                                           bool stdoutToStderr = false) {
    std::string script = "exec \"$0\"";
    for (std::size_t i = 1; i < args.size(); ++i) script += " \"$" + std::to_string(i) + "\"";
    if (!in.empty()) script += " < '" + in + "'";
    if (!out.empty()) script += " > '" + out + "'";
    if (stdoutToStderr) script += " 1>&2";
    std::vector<std::string> cmd{"/bin/sh", "-c", script};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

// Reads lines until one matches the pattern; the lines before it are kept.
inline std::optional<std::string> lineMatching(childProcess& p, const std::regex& pattern, std::vector<std::string>* before,
                                               std::chrono::milliseconds limit = 15s) {
    auto end = steady::now() + limit;
    while (steady::now() < end) {
        auto line = p.readErrLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()));
        if (!line) return std::nullopt;
        if (std::regex_match(*line, pattern)) return line;
        if (before) before->push_back(*line);
    }
    return std::nullopt;
}

// `corvane relay` on a free loopback port.
class relayRun {
public:
    relayRun() : port_(freePort()), p_({binary(), "relay", "-listen", address()}) {
        auto line = p_.readErrLine(10s);
        ready_ = line && line->starts_with("relay listening on");
    }
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::uint16_t port_;
    childProcess p_;
    bool ready_ = false;
};

// `corvane serve` until its listening line; what it logged before that is kept. `env` adds
// environment entries ("NAME=value").
class serveRun {
public:
    serveRun(std::vector<std::string> args, const std::string& in = "/dev/null", const std::string& out = "/dev/null",
             const std::vector<std::string>& env = {})
        : p(redirected(withBinary(std::move(args)), in, out), env) {
        static const std::regex listening("🐈 listening \\((new address|saved key), udp [0-9]+\\): (cv[A-Za-z0-9_-]+)");
        line = lineMatching(p, listening, &before);
        std::smatch m;
        if (line && std::regex_match(*line, m, listening)) address = m[2];
    }

    childProcess p;
    std::optional<std::string> line;
    std::vector<std::string> before;
    std::string address;

private:
    static std::vector<std::string> withBinary(std::vector<std::string> args) {
        args.insert(args.begin(), {binary(), "serve"});
        return args;
    }
};

// A TCP peer run by the test: for each connection, echoes what it reads and closes once it has
// echoed `closeAfter` bytes (the forwarding server never half-closes its target, so the target ends
// each exchange). With `refuse` it only holds the port closed.
class echoTarget {
public:
    explicit echoTarget(std::size_t closeAfter) : closeAfter_(closeAfter) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 128);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~echoTarget() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        std::lock_guard lock(mu_);
        for (auto& t : workers_) t.join();
    }
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] int accepted() const { return accepted_; }

private:
    void acceptLoop() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ++accepted_;
            std::lock_guard lock(mu_);
            workers_.emplace_back([this, c] { echo(c); });
        }
    }
    void echo(int c) {
        std::vector<char> buf(65536);
        std::size_t total = 0;
        while (total < closeAfter_) {
            auto n = ::recv(c, buf.data(), std::min(buf.size(), closeAfter_ - total), 0);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                auto w = ::send(c, buf.data() + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
                if (w <= 0) break;
                at += w;
            }
            total += static_cast<std::size_t>(n);
        }
        ::close(c);
    }

    std::size_t closeAfter_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

// One loopback TCP exchange: sends `data` (then half-closes when asked) while reading until the
// other side ends; what was read.
inline std::string exchange(const std::string& host, std::uint16_t port, const std::string& data, bool halfClose,
                            std::chrono::milliseconds limit = 60s) {
    int fd = ::socket(host.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (host.find(':') == std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return "(connect failed)";
    }
    std::thread sender([&] {
        for (std::size_t at = 0; at < data.size();) {
            auto n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
        if (halfClose) ::shutdown(fd, SHUT_WR);
    });
    std::string got;
    std::vector<char> buf(65536);
    auto end = steady::now() + limit;
    while (steady::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    return got;
}

}  // namespace e2e::tunnel
