// The option parser: integer forms, option syntax, errors, and the option list layout.
#include <gtest/gtest.h>

#include "corvane/cli/flags.h"

namespace corvane {
namespace {

TEST(ParseInteger, AcceptsEveryBaseAndRefusesTheRest) {
    struct row {
        const char* text;
        std::optional<std::int64_t> value;
        const char* error;
    };
    // A prefix of 0x, 0o or 0b, in either case, picks the base, and a bare leading zero means
    // octal: "017" is 1*8+7 = 15, while "08" is a parse error because 8 is no octal digit. The
    // negative range reaches one further than the positive one, so -0x8000000000000000 fits
    // although 9223372036854775808 does not.
    const row rows[] = {
        {"1", 1, ""},          {"-42", -42, ""},     {"+7", 7, ""},
        {"0x1F", 31, ""},      {"0X1f", 31, ""},     {"0o17", 15, ""},
        {"0O17", 15, ""},      {"017", 15, ""},      {"0b101", 5, ""},
        {"0B11", 3, ""},       {"0", 0, ""},         {"-0x8000000000000000", INT64_MIN, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"9223372036854775808", std::nullopt, "value out of range"},
        {"-9223372036854775809", std::nullopt, "value out of range"},
        {"99999999999999999999", std::nullopt, "value out of range"},
        {"", std::nullopt, "parse error"},   {"0x", std::nullopt, "parse error"},
        {"08", std::nullopt, "parse error"}, {"1.5", std::nullopt, "parse error"},
        {" 1", std::nullopt, "parse error"}, {"0b2", std::nullopt, "parse error"},
        {"--1", std::nullopt, "parse error"}, {"one", std::nullopt, "parse error"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto parsed = parseInteger(r.text);
        EXPECT_EQ(parsed.value, r.value);
        EXPECT_EQ(parsed.error, r.error);
    }
}

// The options are bound to this object's own fields by pointer, and parse() writes through them. A
// copy would go on writing into the original, so the tests build each one in place.
struct dialFlags {
    flagSet flags{"dial"};
    std::int64_t port = 0;
    bool verbose = false;
    std::string name;
    dialFlags() {
        flags.intFlag("port", &port, 1, "tunnel port to connect to");
        flags.boolFlag("v", &verbose, false, "verbose WireGuard logs");
        flags.stringFlag("name", &name, "x", "a name");
    }
    flagSet::parseResult parse(std::vector<std::string> args) { return flags.parse(args); }
};

TEST(FlagSet, TakesValuesInEveryAcceptedForm) {
    dialFlags f;
    // "--port" takes the next argument, 7, and "-port=0x10" later replaces it with 16. "-name=a=b"
    // is split at its first "=", which leaves "a=b" as the value. "addr" ends the options, so the
    // "-v=false" after it stays a plain argument and verbose remains true.
    auto r = f.parse({"--port", "7", "-v", "-name=a=b", "-port=0x10", "addr", "-v=false"});
    ASSERT_EQ(r.what, flagSet::outcome::parsed);
    EXPECT_EQ(f.port, 16);  // the last value wins
    EXPECT_TRUE(f.verbose);
    EXPECT_EQ(f.name, "a=b");
    EXPECT_EQ(f.flags.positional(), (std::vector<std::string>{"addr", "-v=false"}));
}

TEST(FlagSet, BooleanNeverTakesTheNextArgument) {
    dialFlags f;
    ASSERT_EQ(f.parse({"-v", "false", "addr"}).what, flagSet::outcome::parsed);
    EXPECT_TRUE(f.verbose);
    EXPECT_EQ(f.flags.positional().size(), 2u);
    // A boolean's value has to be attached with "=". verbose is still true from the parse above,
    // so this one has to turn it off.
    ASSERT_EQ(f.parse({"-v=F"}).what, flagSet::outcome::parsed);
    EXPECT_FALSE(f.verbose);
}

TEST(FlagSet, StopsAtLoneDashAndDropsDoubleDash) {
    dialFlags f;
    ASSERT_EQ(f.parse({"-", "-v"}).what, flagSet::outcome::parsed);
    EXPECT_EQ(f.flags.positional(), (std::vector<std::string>{"-", "-v"}));
    ASSERT_EQ(f.parse({"--", "-v"}).what, flagSet::outcome::parsed);
    // The positional list starts afresh with each parse, so the "-" kept by the call above is
    // gone.
    EXPECT_EQ(f.flags.positional(), (std::vector<std::string>{"-v"}));
    EXPECT_FALSE(f.verbose);
    ASSERT_EQ(f.parse({"-name", "-v"}).what, flagSet::outcome::parsed);  // a text option takes any next argument
    EXPECT_EQ(f.name, "-v");
}

TEST(FlagSet, ReportsEachKindOfError) {
    struct row {
        std::vector<std::string> args;
        const char* message;
    };
    // Messages name the option with one dash however it was typed. "1e3" is a parse error because
    // the form is not an integer at all, while 0x10000000000000000 is well formed but equals 2^64,
    // so it is out of range.
    const row rows[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
        {{"-port=1e3"}, "invalid value \"1e3\" for flag -port: parse error"},
        {{"-port", "0x10000000000000000"}, "invalid value \"0x10000000000000000\" for flag -port: value out of range"},
        {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
        {{"---v"}, "bad flag syntax: ---v"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"--=1"}, "bad flag syntax: --=1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        dialFlags f;
        auto result = f.parse(r.args);
        EXPECT_EQ(result.what, flagSet::outcome::failed);
        EXPECT_EQ(result.message, r.message);
    }
}

TEST(FlagSet, HelpIsRecognisedWithOneOrTwoDashes) {
    // None of these names is registered by dialFlags, yet they must give helpRequested and not the
    // "not defined" failure.
    for (const char* arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
        SCOPED_TRACE(arg);
        dialFlags f;
        EXPECT_EQ(f.parse({arg}).what, flagSet::outcome::helpRequested);
    }
}

TEST(FlagSet, UsageListsOptionsAlphabeticallyWithDefaults) {
    dialFlags f;
    // Both new options share a target with an existing one, which is harmless as nothing is parsed
    // here. It also shows that usage() prints the registered default: f.name is empty by now, yet
    // "-name" still lists "x".
    f.flags.stringFlag("empty", &f.name, "", "no default shown");
    f.flags.intFlag("zero", &f.port, 0, "no default shown either");
    EXPECT_EQ(f.flags.usage(),
              "Usage of dial:\n"
              "  -empty string\n"
              "    \tno default shown\n"
              "  -name string\n"
              "    \ta name (default \"x\")\n"
              "  -port int\n"
              "    \ttunnel port to connect to (default 1)\n"
              "  -v\tverbose WireGuard logs\n"
              "  -zero int\n"
              "    \tno default shown either\n");
}

}  // namespace
}  // namespace corvane
