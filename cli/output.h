#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Json {
class Value;
}

namespace velquist::cli {

enum class OutputFormat { Text, Tsv, Json };

// The JSON name of a table column; a number column is written as a JSON number.
struct JsonKey {
    std::string name;
    bool number = false;
};

// A result table: printed aligned for people, as TSV or as a JSON array of objects for scripts.
// Scripts get stable English keys: `jsonKeys` names the leading columns, and the columns after
// them (one per site) go into one object under `jsonGroupKey`, keyed by their headings. A table
// without keys uses its headings as keys.
struct Table {
    std::vector<std::string> headings;
    std::vector<std::vector<std::string>> rows;
    std::vector<JsonKey> jsonKeys = {};
    std::string jsonGroupKey = {};
};

// A table's columns without its rows, for a list printed as it is read.
struct TableColumns {
    std::vector<std::string> headings;
    std::vector<JsonKey> jsonKeys = {};
    std::string jsonGroupKey = {};
};

// Hands each row of a table to `row`, in order; false when the rows could not be read.
using TableRows =
    std::function<bool(const std::function<void(const std::vector<std::string>&)>& row)>;

// Every cell and heading reaches the terminal escaped: aligned text as ScreenText, TSV cells as
// TsvCell, JSON as JsonText. Aligned text printed to the program's stdout on a terminal of known
// width is fitted to that width: the widest columns are narrowed and their long cells go on
// over the row's next lines.
void PrintTable(std::ostream& out, const Table& table, OutputFormat format);
// The same with the aligned text fitted to `screenColumns` when given.
void PrintTable(std::ostream& out, const Table& table, OutputFormat format,
                std::optional<std::size_t> screenColumns);

// PrintTable for a table whose rows are never held all at once: each row is printed as `rows`
// hands it over. Aligned text needs the widest cell of each column before its first line, so it
// calls `rows` twice, which must hand over the same rows both times; TSV and JSON call it once.
// False when `rows` failed; the output may then end after any row.
bool PrintTableRows(std::ostream& out, const TableColumns& columns, const TableRows& rows,
                    OutputFormat format, std::optional<std::size_t> screenColumns);

// The width of the terminal on `fd`: its window size, else a positive whole COLUMNS; nullopt
// when `fd` is no terminal or its width is unknown.
std::optional<std::size_t> TerminalColumns(int fd);

// Stored, received or user-given text for the terminal, in a message or an aligned table: control
// characters and bytes that are not UTF-8 as \xNN, C1 controls as \u0080 to \u009f, tabs and
// line breaks as spaces.
std::string ScreenText(std::string_view text);
// The same for text of several lines: each line escaped, the line breaks kept.
std::string ScreenLines(std::string_view text);

// A TSV cell that reads back to its bytes: backslash, tab, CR and LF as \\, \t, \r and \n,
// the other controls as in ScreenText.
std::string TsvCell(const std::string& text);

// `value` as JSON with UTF-8 text as it is, except what a terminal would act on: DEL and the C1
// controls as \u007f and \u0080 to \u009f, a byte that is not UTF-8 as \udcNN (read back to the
// byte by Python's "surrogateescape"). No line end after it.
std::string JsonText(const Json::Value& value, const std::string& indentation);

}  // namespace velquist::cli
