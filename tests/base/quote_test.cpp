// Quoted texts: every character that would not print as itself is escaped.
#include <gtest/gtest.h>

#include "base/quote.h"

namespace {

TEST(Quoted, EscapesEverythingThatIsNotPrintable) {
    struct row {
        const char* text;
        const char* quoted;
    };
    const row rows[] = {
        {"", R"("")"},
        {"serve", R"("serve")"},
        {"a \"b\" \\c", R"("a \"b\" \\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
        {"\xff" "a\xc3", R"("\xffa\xc3")"},              // bytes that are not UTF-8
        {"\xc2\x85", R"("\u0085")"},                      // a C1 control
        {"\xc2\xa0", R"("\u00a0")"},                      // no-break space
        {"\xe3\x80\x80", R"("\u3000")"},                  // ideographic space
        {"\xe2\x80\x8b\xc2\xad", R"("\u200b\u00ad")"},    // format characters
        {"\xcd\xb8", R"("\u0378")"},                      // not assigned
        {"\xee\x80\x80", R"("\ue000")"},                  // private use
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},          // a tag character
        {"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\""},  // é, 漢, an emoji
        {"\xcc\x81" "a", "\"\xcc\x81" "a\""},             // a combining mark prints
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.quoted);
        EXPECT_EQ(base::quoted(r.text), r.quoted);
    }
}

}  // namespace
