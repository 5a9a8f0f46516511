#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace velquist::service {

enum class TableFormat { Text, Tsv };

struct Table {
    std::vector<std::string> headings;
    std::vector<std::vector<std::string>> rows;
};

// Text: columns aligned for a terminal (wide characters take two columns), line breaks and
// tabs inside a value shown as spaces. TSV: a heading line, then one line per row, with
// backslash, tab, CR and LF inside values written as \\, \t, \r and \n. In both, the other
// control characters and bytes that are not UTF-8 are written as \xNN (a byte) and the C1
// controls as \u0080 to \u009f, so no stored text reaches the terminal as a command.
void PrintTable(std::ostream& out, const Table& table, TableFormat format);

}  // namespace velquist::service
