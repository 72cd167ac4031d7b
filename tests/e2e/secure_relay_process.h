// `corvane secure-relay` as a child process on a loopback port of its choosing, with the certificate
// pair and account service URL given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "testing/test_certs.h"

namespace e2e {

class secureRelayProcess {
public:
    secureRelayProcess(const testing_support::testCerts::files& pair, const std::string& authUrl,
                       const std::vector<std::string>& env = {})
        : child_({binary(), "secure-relay", "-listen", "127.0.0.1:0", "-cert", pair.cert, "-cert-key", pair.key,
                  "-auth-url", authUrl},
                 env) {
        auto first = child_.readErrLine();
        const std::string prefix = "relay listening on ";
        if (first && first->starts_with(prefix)) address_ = first->substr(prefix.size());
    }
    // Empty when the relay did not start.
    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] std::uint16_t port() const {
        return static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
    }
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        return child_.readErrLine(limit);
    }

private:
    childProcess child_;
    std::string address_;
};

}  // namespace e2e
