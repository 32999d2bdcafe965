// The byte-level text helpers: ASCII case folding and trimming of Unicode white space.
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tolvek;

TEST(AsciiCase, FoldsOnlyAsciiLettersAndKeepsEveryPosition) {
    const std::string text = "AbC-\xC3\x89t\xC3\xA9 Z\xE3\x81\x82z09";
    EXPECT_EQ(to_ascii_lower(text), "abc-\xC3\x89t\xC3\xA9 z\xE3\x81\x82z09");
    EXPECT_EQ(to_ascii_upper(text), "ABC-\xC3\x89T\xC3\xA9 Z\xE3\x81\x82Z09");
    EXPECT_EQ(to_ascii_lower(text).size(), text.size());
}

TEST(TrimUnicodeSpace, DropsWhiteSpaceCharactersAtBothEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a b \t\r\n", "a b"},
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x89", "x"},  // U+00A0, U+3000, U+2009
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // U+200B is not white space
        {"x\xC2", "x\xC2"},                          // a cut sequence stays
        {"\xA0x\xA0", "\xA0x\xA0"},                  // lone continuation bytes stay
        {" \xC2\x85 ", ""},                          // U+0085
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_space(text), trimmed);
}

}  // namespace
