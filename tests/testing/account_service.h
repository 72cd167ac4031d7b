// A local account service for tests: a loopback HTTP/1.1 server on its own thread whose answer the
// test sets (a status, a redirect, a stall) and which records every request it receives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One parsed request, filled by handleOne from the bytes of a connection. A header sent twice
// keeps its later value, since the map is written by name.
struct httpRequest {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// The test's thread and the server thread meet only through mu_, arrived_ and the wake pipe. The
// server thread alone touches the connections, so they need no lock.
class accountService {
public:
    enum class mode { answer, stall };

    accountService() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one at bind, and getsockname reads back
        // the number that url() hands out.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 256);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::pipe(wake_);
        // Started last, because serve() polls both the listener and the wake pipe from its first
        // pass.
        thread_ = std::thread([this] { serve(); });
    }
    ~accountService() { stop(); }
    accountService(const accountService&) = delete;
    accountService& operator=(const accountService&) = delete;

    // "http://127.0.0.1:<port>", the relay's -auth-url.
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void answer(int status) {
        std::lock_guard lock(mu_);
        mode_ = mode::answer;
        status_ = status;
    }
    void stall() {
        std::lock_guard lock(mu_);
        mode_ = mode::stall;
    }
    // Closes the listener and every connection: later requests find nobody.
    void stop() {
        // A test may call stop() itself and the destructor calls it again; the exchange lets just
        // the first call join and close.
        if (stopped_.exchange(true)) return;
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
        // The pipe is closed after the join, since serve() still polls its read end until the byte
        // arrives.
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    // Hands back a copy made under the lock, so the test can read it while the server thread goes
    // on recording.
    [[nodiscard]] std::vector<httpRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    [[nodiscard]] std::size_t count() const {
        std::lock_guard lock(mu_);
        return requests_.size();
    }
    // Waits until at least n requests have arrived; false if they did not within the limit.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        // The list never shrinks, so n counts from the start of the service, not from the previous
        // wait.
        return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    }

private:
    struct conn {
        int fd;
        // Bytes received but not yet taken as a request; one request may span several reads, and
        // one read may hold several requests.
        std::string in;
    };

    void serve() {
        std::vector<conn> conns;
        for (;;) {
            // Rebuilt on each pass in a fixed order: the wake pipe at 0, the listener at 1, and
            // connection i - 2 at index i.
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), -1);
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // Added at the end after fds was built, so the indexes below still match and the
                // new connection is first polled on the next pass.
                if (fd >= 0) conns.push_back({fd, {}});
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto& c = conns[i - 2];
                char buf[65536];
                ssize_t n = ::read(c.fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(c.fd);
                    // Only marked here: erasing at once would shift the later connections away
                    // from their fds entries. The sweep after the loop removes it.
                    c.fd = -1;
                    continue;
                }
                c.in.append(buf, static_cast<std::size_t>(n));
                while (handleOne(c)) {}
            }
            std::erase_if(conns, [](const conn& c) { return c.fd < 0; });
        }
        for (auto& c : conns) ::close(c.fd);
        ::close(listener_);
    }

    // Takes one whole request from the connection's input, if there is one, and answers it.
    bool handleOne(conn& c) {
        auto end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        httpRequest r;
        std::string head = c.in.substr(0, end);
        auto lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4,
        // "/a".
        r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            auto e = head.find("\r\n", at);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(at, e - at);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::ranges::transform(name, name.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            // With nothing but spaces the search gives npos, and the erase then empties the value.
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
            at = e + 2;
        }
        std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        // Nothing has been consumed yet, so a request whose body is incomplete is parsed afresh
        // after the next read. With the blank line at 60 and a length of 5, 69 bytes are needed.
        if (c.in.size() < end + 4 + length) return false;
        r.body = c.in.substr(end + 4, length);
        c.in.erase(0, end + 4 + length);

        mode m;
        int status;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(r);
            // Copied under the same lock that records the request, so a test that sees it arrive
            // and then changes the answer affects later requests only.
            m = mode_;
            status = status_;
        }
        arrived_.notify_all();
        if (m == mode::stall) return false;  // never answers on this connection
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
        if (status / 100 == 3) reply += "Location: /elsewhere\r\n";
        // A 204 carries no body; other statuses announce the two bytes of "ok", so the client
        // knows where the reply ends and can reuse the connection.
        reply += status == 204 ? "\r\n" : "Content-Length: 2\r\n\r\nok";
        (void)!::write(c.fd, reply.data(), reply.size());
        return true;
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
    mutable std::mutex mu_;
    std::condition_variable arrived_;
    std::vector<httpRequest> requests_;
    // mu_ guards this, status_ and requests_.
    mode mode_ = mode::answer;
    int status_ = 200;
};

}  // namespace testing_support
