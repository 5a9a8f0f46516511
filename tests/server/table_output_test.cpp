/*
 * Checks that PrintTable escapes stored text so that it cannot drive a terminal, and that Text
 * columns pad by the width of what is shown. Printed prints a one-column table and keeps only the
 * data row, so each case compares just the escaped cell, once per format.
 */
#include "server/table_output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velquist::service {
namespace {

// Prints a table with header "v" and one row holding value. It returns everything after the first
// newline, minus the final character. This relies on the header line holding no newline and on the
// row ending with exactly one.
std::string Printed(const std::string& value, TableFormat format) {
    std::ostringstream out;
    PrintTable(out, {{"v"}, {{value}}}, format);
    const std::string text = out.str();
    const auto start = text.find('\n') + 1;
    return text.substr(start, text.size() - start - 1);  // the row without its line end
}

TEST(TableOutput, StoredTextsCannotCommandTheTerminalOrBreakTheLayout) {
    struct Case {
        const char* what;
        std::string value;
        std::string tsv;
        std::string text;
    };
    const Case cases[] = {
        {"plain and wide", "查询 ok", "查询 ok", "查询 ok"},
        {"title and clear", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J",
         "\\x1b]0;owned\\x07\\x1b[2J"},
        {"NUL", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
        {"tab and line breaks", "a\tb\nc\r", "a\\tb\\nc\\r", "a b c "},
        {"DEL", "a\x7f", "a\\x7f", "a\\x7f"},
        {"backslash", "C:\\x", "C:\\\\x", "C:\\x"},
        {"C1 control CSI",
         "a\xc2\x9b"
         "2J",
         "a\\u009b2J", "a\\u009b2J"},
        {"not UTF-8", "\xff\xe4\xb8", "\\xff\\xe4\\xb8", "\\xff\\xe4\\xb8"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {"U+00A0 is text",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Printed(c.value, TableFormat::Tsv), c.tsv) << c.what;
        EXPECT_EQ(Printed(c.value, TableFormat::Text), c.text) << c.what;
    }
}

TEST(TableOutput, ColumnsAlignOnWhatIsShown) {
    std::ostringstream out;
    // The first column is as wide as its widest shown cell plus two spaces. The escaped cell shows
    // four characters, so the header "a" gets five spaces. The two wide characters count as four
    // columns, so they are followed by two spaces.
    PrintTable(out, {{"a", "b"}, {{"\x1b", "1"}, {"查询", "2"}}}, TableFormat::Text);
    EXPECT_EQ(out.str(), "a     b\n\\x1b  1\n查询  2\n");
}

}  // namespace
}  // namespace velquist::service
