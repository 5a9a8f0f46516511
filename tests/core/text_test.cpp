#include "core/text.h"

#include <gtest/gtest.h>

namespace velquist {
namespace {

TEST(TextBetween, MarkerRules) {
    struct Case {
        const char* text;
        const char* start;
        const char* end;
        const char* expected;
    };
    const Case cases[] = {
        {"a<b>c</b>d", "<b>", "</b>", "c"},
        {"a<b>c</b>d", "", "</b>", "a<b>c</b>d"},  // empty marker: whole text
        {"a<b>c</b>d", "<b>", "", "a<b>c</b>d"},
        {"abc", "<x>", "</x>", ""},                // start missing
        {"a<b>cd", "<b>", "</b>", "cd"},           // end missing: the rest
        {"<b>1</b><b>2</b>", "<b>", "</b>", "1"},  // first occurrence
        {"xEyS1ES2E", "S", "E", "1"},              // end searched after start
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextBetween(c.text, c.start, c.end), c.expected) << c.text;
}

TEST(ReplaceAll, ContinuesAfterReplacement) {
    EXPECT_EQ(ReplaceAll("http://www.abc.com", "http://", ""), "www.abc.com");
    EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");  // no re-scan of inserted text
    EXPECT_EQ(ReplaceAll("wwwww", "www", ""), "ww");
    EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(FindNoCase, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(FindNoCase("WWW.ABC.COM/x", "abc.com"));
    EXPECT_TRUE(FindNoCase("abc", "ABC"));
    EXPECT_FALSE(FindNoCase("abc", ""));
    EXPECT_FALSE(FindNoCase("ab", "abc"));
    EXPECT_FALSE(FindNoCase("[", "{"));  // '[' and '{' differ by 0x20 but are not letters
    EXPECT_TRUE(FindNoCase("第14名", "14名"));
}

TEST(UrlEncodeForm, FormRules) {
    EXPECT_EQ(UrlEncodeForm("a b|~"), "a+b%7C%7E");
    EXPECT_EQ(UrlEncodeForm("Az09-._*"), "Az09-._%2A");
    EXPECT_EQ(UrlEncodeForm("鲜花"), "%E9%B2%9C%E8%8A%B1");
}

TEST(Utf8Prefix, NeverSplitsACharacter) {
    const std::string text = "ab鲜花";  // 2 + 3 + 3 bytes
    EXPECT_EQ(Utf8Prefix(text, 8), text);
    EXPECT_EQ(Utf8Prefix(text, 7), "ab鲜");
    EXPECT_EQ(Utf8Prefix(text, 5), "ab鲜");
    EXPECT_EQ(Utf8Prefix(text, 4), "ab");
    EXPECT_EQ(Utf8Prefix("😀x", 3), "");
    EXPECT_TRUE(IsValidUtf8(Utf8Prefix(text, 6)));
}

TEST(DecimalToInt, BehavesLikeAtoi) {
    const std::pair<const char*, int> cases[] = {
        {"5", 5},    {" 10", 10}, {"abc", 0},
        {"7abc", 7}, {"-3", -3},  {"", 0},
        {"+4", 4},   {"0", 0},    {"99999999999", 2147483647},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(DecimalToInt(text), value) << text;
}

// Numbers typed on a command line: only plain digits, and never a silent wrap past the range.
TEST(ParseDecimal, TakesPlainDigitsOnly) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"5", 5},
        {"65535", 65535},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"010", std::nullopt},
        {"+5", std::nullopt},
        {"-1", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParseDecimal(text), value) << text;
}

TEST(TrimWhitespace, BothEnds) {
    EXPECT_EQ(TrimWhitespace(" \t a b \r\n"), "a b");
    EXPECT_EQ(TrimWhitespace("   "), "");
}

TEST(LocalTimeText, Format) {
    const std::string t = LocalTimeText();
    ASSERT_EQ(t.size(), 19u);
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], ' ');
    EXPECT_EQ(t[13], ':');
}

// One text in the three forms: for the eye, as a TSV cell and inside a JSON text. The server's
// listing tests cover the screen and TSV forms case by case.
TEST(EscapeControls, ThreeFormsOfTheSameText) {
    struct Case {
        const char* what;
        std::string text;
        std::string screen;
        std::string tsv;
        std::string json;
    };
    const Case cases[] = {
        {"plain and wide", "查询 ok", "查询 ok", "查询 ok", "查询 ok"},
        {"C0 controls", "\x1b[2J\x07", "\\x1b[2J\\x07", "\\x1b[2J\\x07", "\\u001b[2J\\u0007"},
        // Tab, CR, LF and backslash are the JSON writer's, inside strings and between tokens.
        {"tab, line breaks, backslash", "a\tb\r\nc\\", "a b  c\\", "a\\tb\\r\\nc\\\\",
         "a\tb\r\nc\\"},
        {"DEL", "a\x7f", "a\\x7f", "a\\x7f", "a\\u007f"},
        {"C1 control CSI",
         "a\xc2\x9b"
         "2J",
         "a\\u009b2J", "a\\u009b2J", "a\\u009b2J"},
        {"not UTF-8", "\xff\xe4\xb8", "\\xff\\xe4\\xb8", "\\xff\\xe4\\xb8",
         "\\udcff\\udce4\\udcb8"},
        {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80",
         "\\xc0\\xaf\\xed\\xa0\\x80", "\\udcc0\\udcaf\\udced\\udca0\\udc80"},
        {"U+00A0 and U+10FFFF are text", "\xc2\xa0\xf4\x8f\xbf\xbf", "\xc2\xa0\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xf4\x8f\xbf\xbf", "\xc2\xa0\xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeControls(c.text, ControlEscapes::Screen), c.screen) << c.what;
        EXPECT_EQ(EscapeControls(c.text, ControlEscapes::Tsv), c.tsv) << c.what;
        EXPECT_EQ(EscapeControls(c.text, ControlEscapes::Json), c.json) << c.what;
    }
}

}  // namespace
}  // namespace velquist
