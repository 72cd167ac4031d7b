// The network lab for end-to-end tests: finding its script, and one topology per test, brought up on
// demand and torn down with the test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// $NETLAB, else the lab beside the source tree.
inline std::optional<std::string> findNetlab() {
    std::vector<std::string> places;
    if (const char* env = std::getenv("NETLAB")) places.emplace_back(env);
    places.push_back(std::string(CORVANE_SOURCE_DIR) + "/../shared/lab/netlab");
    for (const auto& p : places)
        if (std::filesystem::exists(p)) return std::filesystem::canonical(p).string();
    return std::nullopt;
}

// Why a lab test cannot run here, or nothing when it can.
inline std::optional<std::string> labUnavailable() {
    if (::geteuid() != 0) return "needs root: the network lab builds namespaces and NAT";
    if (!findNetlab()) return "no network lab (set NETLAB to the netlab script)";
    return std::nullopt;
}

// One topology: hosts a and b behind the given kinds of NAT, and the relay host.
class labTopology {
public:
    // `prefix` keeps the names of tests that run at once apart.
    explicit labTopology(const std::string& prefix)
        : netlab_(findNetlab().value_or("")), name_(prefix + std::to_string(::getpid() % 100000)) {}
    ~labTopology() {
        if (up_) (void)std::system((netlab_ + " down " + name_ + " >/dev/null 2>&1").c_str());
    }
    labTopology(const labTopology&) = delete;
    labTopology& operator=(const labTopology&) = delete;

    // The command line that brings it up (`more`: further options of netlab up), and whether it came up.
    [[nodiscard]] std::string upCommand(const std::string& a, const std::string& b, const std::string& more = "") const {
        return netlab_ + " up " + name_ + " --a " + a + " --b " + b + (more.empty() ? "" : " " + more) + " >/dev/null 2>&1";
    }
    [[nodiscard]] bool up(const std::string& a, const std::string& b, const std::string& more = "") {
        up_ = true;
        return std::system(upCommand(a, b, more).c_str()) == 0;
    }
    // A command run on one of its hosts.
    [[nodiscard]] std::vector<std::string> exec(const std::string& host, std::vector<std::string> command) const {
        std::vector<std::string> args{netlab_, "exec", name_, host};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }

private:
    std::string netlab_, name_;
    bool up_ = false;
};

}  // namespace e2e
