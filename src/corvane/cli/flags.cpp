// The option parser: option syntax, integer forms, error lines and the option list.
#include "corvane/cli/flags.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "base/file.h"
#include "base/quote.h"

namespace corvane {

namespace {

// Only these exact spellings count, so "yes" or "tRUE" gives an empty result, which parse turns
// into an error.
std::optional<bool> parseBool(std::string_view text) {
    for (auto yes : {"1", "t", "T", "true", "TRUE", "True"})
        if (text == yes) return true;
    for (auto no : {"0", "f", "F", "false", "FALSE", "False"})
        if (text == no) return false;
    return std::nullopt;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than any base in use, so parseInteger refuses a non-digit with the same test that
    // refuses an 8 in octal.
    return 99;
}

// The result of the write is dropped, so parseOrExit goes on to its exit status even when the text
// could not be written.
void writeStderr(const std::string& text) { (void)base::writeAll(STDERR_FILENO, text); }

}  // namespace

intParse parseInteger(std::string_view text) {
    bool negative = false;
    // The sign comes off before the base prefix is looked for, so "-0x10" is -16. A second sign is
    // left in place and fails later as a digit.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The size test leaves a lone "0" to the decimal path, while "010" loses its first 0 and reads
    // as octal 8.
    if (text.size() >= 2 && text[0] == '0') {
        switch (text[1]) {
            case 'x': case 'X': base = 16; text.remove_prefix(2); break;
            case 'o': case 'O': base = 8; text.remove_prefix(2); break;
            case 'b': case 'B': base = 2; text.remove_prefix(2); break;
            default: base = 8; text.remove_prefix(1); break;
        }
    }
    // Catches text with no digits left, such as "", "-" and "0x".
    if (text.empty()) return {std::nullopt, "parse error"};
    // Accumulate the magnitude unsigned so that the most negative value fits.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        int d = digitValue(c);
        if (d >= base) return {std::nullopt, "parse error"};
        // Tested before multiplying, so the magnitude never passes 2^63 and the arithmetic cannot
        // wrap. In decimal with 922337203685477580 so far, a next digit 8 gives a bound of
        // 922337203685477580 and is accepted, while 9 gives 922337203685477579 and is refused.
        if (magnitude > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
            return {std::nullopt, "value out of range"};
        magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    // The loop lets 2^63 itself through, but that value fits in the signed type only as a negative
    // number.
    if (!negative && magnitude == limit) return {std::nullopt, "value out of range"};
    // Negating while still unsigned avoids signed overflow for the lowest value: for 5 it gives
    // 2^64 - 5, which the cast turns into -5.
    if (negative) return {static_cast<std::int64_t>(0 - magnitude), ""};
    return {static_cast<std::int64_t>(magnitude), ""};
}

// The pointer is kept but not owned, so the variable must outlive every later parse. Registering a
// name again replaces the earlier entry.
void flagSet::stringFlag(const std::string& name, std::string* target, std::string defaultValue, std::string help) {
    *target = defaultValue;
    options_[name] = {target, std::move(defaultValue), std::move(help)};
}

void flagSet::intFlag(const std::string& name, std::int64_t* target, std::int64_t defaultValue, std::string help) {
    *target = defaultValue;
    // The default is kept as text as well, because usage prints it after parsing may have changed
    // the variable.
    options_[name] = {target, std::to_string(defaultValue), std::move(help)};
}

void flagSet::boolFlag(const std::string& name, bool* target, bool defaultValue, std::string help) {
    *target = defaultValue;
    options_[name] = {target, defaultValue ? "true" : "false", std::move(help)};
}

// Variables are set as the scan goes, so when a later option fails the earlier ones keep their new
// values, while the positional list stays empty. When an option is repeated, the last value wins.
flagSet::parseResult flagSet::parse(std::span<const std::string> arguments) {
    positional_.clear();
    std::size_t i = 0;
    while (i < arguments.size()) {
        const std::string& arg = arguments[i];
        // An empty argument or a lone "-" also ends the options. The index has not moved yet, so
        // that argument becomes the first positional one.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) {  // "--" ends the options and is dropped
                ++i;
                break;
            }
            dashes = 2;
        }
        std::string name = arg.substr(dashes);
        // Refuses forms such as "---x" and "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return {outcome::failed, "bad flag syntax: " + arg};
        ++i;
        std::optional<std::string> value;
        // Splits at the first '=', so "-a=b=c" sets a to "b=c". "-a=" carries an empty value,
        // which differs from having none and does not take the next argument.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        auto found = options_.find(name);
        if (found == options_.end()) {
            // Reached only for names nobody registered, so a command may define its own "h" or
            // "help".
            if (name == "help" || name == "h") return {outcome::helpRequested, ""};
            return {outcome::failed, "flag provided but not defined: -" + name};
        }
        option& opt = found->second;
        if (auto* flag = std::get_if<bool*>(&opt.value)) {
            // A boolean never takes the next argument: "-v false" sets v to true, and "false" then
            // ends the options as the first positional argument.
            if (!value) {
                **flag = true;
                continue;
            }
            auto parsed = parseBool(*value);
            if (!parsed) return {outcome::failed, "invalid boolean value " + base::quoted(*value) + " for -" + name + ": parse error"};
            **flag = *parsed;
            continue;
        }
        if (!value) {
            // The next argument is taken whatever it looks like, so "-n -5" gives -5 and even "--"
            // is used up as a value.
            if (i == arguments.size()) return {outcome::failed, "flag needs an argument: -" + name};
            value = arguments[i++];
        }
        if (auto* flag = std::get_if<std::string*>(&opt.value)) {
            **flag = *value;
            continue;
        }
        auto parsed = parseInteger(*value);
        if (!parsed.value)
            return {outcome::failed, "invalid value " + base::quoted(*value) + " for flag -" + name + ": " + parsed.error};
        *std::get<std::int64_t*>(opt.value) = *parsed.value;
    }
    // Copies the rest, so the positional list does not depend on the caller's span afterwards.
    positional_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    return {outcome::parsed, ""};
}

std::string flagSet::usage() const {
    std::string out = "Usage of " + name_ + ":\n";
    for (const auto& [name, opt] : options_) {
        std::string entry = "  -" + name;
        bool isString = std::holds_alternative<std::string*>(opt.value);
        if (isString) entry += " string";
        if (std::holds_alternative<std::int64_t*>(opt.value)) entry += " int";
        // Two spaces, a dash and one letter make 4 characters, so a one-letter boolean has its
        // help on the same line. The " int" or " string" suffix makes an entry longer and moves
        // its help to the next line.
        entry += entry.size() <= 4 ? "\t" : "\n    \t";
        for (char c : opt.help) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
        bool zero = opt.defaultText.empty() || opt.defaultText == "0" || opt.defaultText == "false";
        if (!zero) entry += " (default " + (isString ? base::quoted(opt.defaultText) : opt.defaultText) + ")";
        out += entry + "\n";
    }
    return out;
}

// std::exit does not unwind the stack, so on help or failure the destructors of the callers' local
// objects do not run.
void parseOrExit(flagSet& flags, std::span<const std::string> arguments) {
    auto result = flags.parse(arguments);
    switch (result.what) {
        case flagSet::outcome::parsed: return;
        case flagSet::outcome::helpRequested:
            writeStderr(flags.usage());
            std::exit(0);
        case flagSet::outcome::failed:
            writeStderr(result.message + "\n" + flags.usage());
            std::exit(2);
    }
}

}  // namespace corvane
