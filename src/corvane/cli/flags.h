// The per-command option parser: one or two dashes, "=value" or the next argument, booleans by name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

class flagSet {
public:
    explicit flagSet(std::string name) : name_(std::move(name)) {}

    // Each registration binds a variable that holds the default until parsing sets it.
    void stringFlag(const std::string& name, std::string* target, std::string defaultValue, std::string help);
    void intFlag(const std::string& name, std::int64_t* target, std::int64_t defaultValue, std::string help);
    void boolFlag(const std::string& name, bool* target, bool defaultValue, std::string help);

    enum class outcome { parsed, helpRequested, failed };
    struct parseResult {
        outcome what;
        std::string message;  // the one error line when parsing failed
    };
    // Stops at the first argument that is no option (or a lone "-"); "--" stops and is dropped.
    [[nodiscard]] parseResult parse(std::span<const std::string> arguments);
    [[nodiscard]] const std::vector<std::string>& positional() const { return positional_; }

    // "Usage of NAME:" and one entry per option in alphabetical order.
    [[nodiscard]] std::string usage() const;

private:
    using target = std::variant<std::string*, std::int64_t*, bool*>;
    struct option {
        target value;
        std::string defaultText;
        std::string help;
    };
    std::string name_;
    std::map<std::string, option> options_;
    std::vector<std::string> positional_;
};

// Signed 64-bit integers in decimal, or with a 0x, 0o or 0b prefix, or octal after a lone leading 0.
// Empty with the reason ("parse error" or "value out of range") on failure.
struct intParse {
    std::optional<std::int64_t> value;
    std::string error;
};
[[nodiscard]] intParse parseInteger(std::string_view text);

// Command-line style entry point: parses, and on failure or help writes to standard error and exits
// with status 2 (failure) or 0 (help), as users of the program expect.
void parseOrExit(flagSet& flags, std::span<const std::string> arguments);

}  // namespace corvane
