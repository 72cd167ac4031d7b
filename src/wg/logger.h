// The engine's leveled logger: "ERROR: " or "DEBUG: ", a prefix, the local date and time, a blank,
// then the message. Messages name peers by their short key form and never carry key material.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace wg {

class logger {
public:
    static constexpr int silent = 0, errors = 1, debugging = 2;

    // Lines go to standard error unless a sink is given (tests collect them).
    logger(int level = errors, std::string prefix = "wg: ",
           std::function<void(std::string_view line)> sink = nullptr);

    void error(std::string_view message) const;
    void debug(std::string_view message) const;
    [[nodiscard]] bool debugEnabled() const { return level_ >= debugging; }

    // "YYYY/MM/DD HH:MM:SS" in local time.
    [[nodiscard]] static std::string localTimestamp();

private:
    void write(std::string_view level, std::string_view message) const;

    int level_;
    std::string prefix_;
    std::function<void(std::string_view)> sink_;
};

}  // namespace wg
