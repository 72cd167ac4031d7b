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

// Reads lines until one matches the pattern; the lines before it are kept. The limit only bounds a
// failing test: a loaded machine running sanitizer builds can take many seconds for a TLS login.
inline std::optional<std::string> lineMatching(childProcess& p, const std::regex& pattern, std::vector<std::string>* before,
                                               std::chrono::milliseconds limit = 60s) {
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
        auto line = p_.readErrLine(30s);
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

inline const std::regex readyLine(R"re(\{"event":"ready","address":"(127\.0\.0\.1|\[::1\]):([0-9]+)"\})re");
inline const std::regex pathLine(R"re(\{"event":"path","path":"(relay|direct)"\})re");

// `corvane connect` with its standard output joined to its standard error, so that events and log lines
// arrive in the order written.
class connectRun {
public:
    connectRun(const std::string& address, std::vector<std::string> flags = {}) : p(arguments(address, std::move(flags))) {}

    // Reads until the "ready" line; false when something else than path events came first.
    bool waitReady(std::chrono::milliseconds limit = 30s) {
        auto end = steady::now() + limit;
        while (steady::now() < end) {
            auto line = p.readErrLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()));
            if (!line) return false;
            std::smatch m;
            if (std::regex_match(*line, m, readyLine)) {
                host = m[1];
                port = static_cast<std::uint16_t>(std::stoi(m[2]));
                return true;
            }
            if (!takePath(*line)) return false;
        }
        return false;
    }
    // Reads path events until one says "direct"; false on anything else or at the limit.
    bool waitDirect(std::chrono::milliseconds limit = 15s) {
        auto end = steady::now() + limit;
        while ((paths.empty() || paths.back() != "direct") && steady::now() < end) {
            auto line = p.readErrLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()));
            if (!line || !takePath(*line)) return false;
        }
        return !paths.empty() && paths.back() == "direct";
    }

    childProcess p;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> paths;
    std::vector<std::string> other;

private:
    bool takePath(const std::string& line) {
        std::smatch m;
        if (!std::regex_match(line, m, pathLine)) {
            other.push_back(line);
            return false;
        }
        paths.push_back(m[1]);
        return true;
    }
    static std::vector<std::string> arguments(const std::string& address, std::vector<std::string> flags) {
        std::vector<std::string> args{binary(), "connect"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back(address);
        return redirected(args, "", "", true);
    }
};

// A TCP peer run by the test: for each connection, echoes what it reads and closes once it has
// echoed `closeAfter` bytes or its input has ended.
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

// A TCP server that serves one connection at a time, as benchmark servers and many small daemons do:
// it reads a request line, answers "answer to <request>\n", reads on until the client's input ends,
// closes, and only then accepts the next connection.
class serialTarget {
public:
    serialTarget() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~serialTarget() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (int c = current_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] int accepted() const { return accepted_; }
    // Whether a connection is accepted and not yet ended.
    [[nodiscard]] bool busy() const { return current_ >= 0; }
    // Waits until no connection is open and `count` were accepted in all.
    [[nodiscard]] bool idleAfter(int count, std::chrono::milliseconds limit) const {
        auto end = steady::now() + limit;
        while ((busy() || accepted() != count) && steady::now() < end) std::this_thread::sleep_for(20ms);
        return !busy() && accepted() == count;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            current_ = c;
            ++accepted_;
            std::string request;
            char ch = 0;
            while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') request += ch;
            if (ch == '\n') {
                std::string answer = "answer to " + request + "\n";
                (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                while (::recv(c, &ch, 1, 0) == 1) {
                }
            }
            current_ = -1;
            ::close(c);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> current_{-1};
    std::thread thread_;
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
