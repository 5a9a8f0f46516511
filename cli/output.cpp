#include "cli/output.h"

#include <json/json.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <numeric>
#include <ostream>
#include <sstream>

#include "core/text.h"

namespace velquist::cli {

namespace {

Json::Value JsonRow(const TableColumns& table, const std::vector<std::string>& row) {
    Json::Value object(Json::objectValue);
    auto cell = [&](std::size_t c) { return c < row.size() ? row[c] : std::string(); };
    if (table.jsonKeys.empty()) {
        for (std::size_t c = 0; c < table.headings.size(); ++c) object[table.headings[c]] = cell(c);
        return object;
    }
    for (std::size_t c = 0; c < table.jsonKeys.size(); ++c) {
        const JsonKey& key = table.jsonKeys[c];
        const std::string text = cell(c);
        Json::Int64 number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (key.number && text.empty())
            object[key.name] = Json::Value(Json::nullValue);
        else if (key.number && error == std::errc() && end == text.data() + text.size())
            object[key.name] = number;
        else
            object[key.name] = text;
    }
    if (!table.jsonGroupKey.empty()) {
        Json::Value group(Json::objectValue);
        for (std::size_t c = table.jsonKeys.size(); c < table.headings.size(); ++c)
            group[table.headings[c]] = cell(c);
        object[table.jsonGroupKey] = group;
    }
    return object;
}

// A column is cut no narrower than this, so a wide character and a short word still fit.
constexpr std::size_t kNarrowestColumn = 8;
constexpr std::size_t kColumnGap = 2;

// `text` in pieces of at most `width` columns, split between characters.
std::vector<std::string> WrapCell(const std::string& text, std::size_t width) {
    std::vector<std::string> pieces(1);
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        const std::string character = text.substr(i, length);
        const std::size_t columns = DisplayWidth(character);
        if (used + columns > width && used > 0) {
            pieces.emplace_back();
            used = 0;
        }
        pieces.back() += character;
        used += columns;
        i += length;
    }
    return pieces;
}

// Column widths that fit `available` columns in all: the widest columns are cut to one common
// width, none below kNarrowestColumn (a table that cannot fit then runs over).
std::vector<std::size_t> FitWidths(std::vector<std::size_t> widths, std::size_t available) {
    const std::size_t gaps = widths.empty() ? 0 : kColumnGap * (widths.size() - 1);
    const auto total = [&widths, gaps](std::size_t cap) {
        std::size_t sum = gaps;
        for (const std::size_t w : widths) sum += std::min(w, cap);
        return sum;
    };
    const std::size_t widest = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
    if (total(widest) <= available) return widths;
    std::size_t cap = widest;
    while (cap > kNarrowestColumn && total(cap) > available) --cap;
    for (std::size_t& w : widths) w = std::min(w, cap);
    return widths;
}

Json::StreamWriterBuilder JsonWriterSettings(const std::string& indentation) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    builder["emitUTF8"] = true;
    // Fractions are shown rounded (37.5), and 15 digits print them as written, not as
    // 37.500000000000001.
    builder["precision"] = 15;
    return builder;
}

// A JSON array written one element at a time, as the writer would write the whole array: "[]"
// when empty, else each element on lines of its own, indented one step more.
class JsonArrayStream {
  public:
    explicit JsonArrayStream(std::ostream& out)
        : m_out(out), m_writer(JsonWriterSettings("  ").newStreamWriter()) {}

    void append(const Json::Value& element) {
        m_text.str({});
        m_writer->write(element, &m_text);
        m_out << (m_empty ? "[\n  " : ",\n  ");
        m_empty = false;
        const std::string text = JsonEscapes(m_text.str());
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            m_out.write(text.data() + start, static_cast<std::streamsize>(end + 1 - start)) << "  ";
        m_out.write(text.data() + start, static_cast<std::streamsize>(text.size() - start));
    }
    void finish() { m_out << (m_empty ? "[]\n" : "\n]\n"); }

  private:
    static std::string JsonEscapes(const std::string& written) {
        return EscapeControls(written, ControlEscapes::Json);
    }

    std::ostream& m_out;
    std::unique_ptr<Json::StreamWriter> m_writer;
    std::ostringstream m_text;
    bool m_empty = true;
};

}  // namespace

std::optional<std::size_t> TerminalColumns(int fd) {
    if (::isatty(fd) != 1) return std::nullopt;
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = std::getenv("COLUMNS");
    if (!columns) return std::nullopt;
    std::size_t value = 0;
    const std::string_view text(columns);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

std::string ScreenText(std::string_view text) {
    return EscapeControls(text, ControlEscapes::Screen);
}

std::string ScreenLines(std::string_view text) {
    std::string shown;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        shown += ScreenText(text.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        shown += '\n';
        start = end + 1;
    }
    return shown;
}

std::string TsvCell(const std::string& text) { return EscapeControls(text, ControlEscapes::Tsv); }

std::string JsonText(const Json::Value& value, const std::string& indentation) {
    const Json::StreamWriterBuilder builder = JsonWriterSettings(indentation);
    // The writer escapes the C0 controls inside strings and leaves every byte from 0x7f up as
    // it is; outside strings a JSON text is ASCII, so the escapes land inside strings only.
    return EscapeControls(Json::writeString(builder, value), ControlEscapes::Json);
}

void PrintTable(std::ostream& out, const Table& table, OutputFormat format) {
    // Only the aligned text for a person at a terminal is fitted to it; pipes, files and the
    // script formats get every cell whole.
    const std::optional<std::size_t> columns =
        &out == &std::cout ? TerminalColumns(STDOUT_FILENO) : std::nullopt;
    PrintTable(out, table, format, columns);
}

void PrintTable(std::ostream& out, const Table& table, OutputFormat format,
                std::optional<std::size_t> screenColumns) {
    PrintTableRows(
        out, {table.headings, table.jsonKeys, table.jsonGroupKey},
        [&table](const auto& row) {
            for (const auto& cells : table.rows) row(cells);
            return true;
        },
        format, screenColumns);
}

bool PrintTableRows(std::ostream& out, const TableColumns& columns, const TableRows& rows,
                    OutputFormat format, std::optional<std::size_t> screenColumns) {
    if (format == OutputFormat::Json) {
        JsonArrayStream array(out);
        const bool read =
            rows([&](const std::vector<std::string>& row) { array.append(JsonRow(columns, row)); });
        if (read) array.finish();
        return read;
    }
    if (format == OutputFormat::Tsv) {
        auto line = [&](const std::vector<std::string>& cells) {
            for (std::size_t c = 0; c < cells.size(); ++c)
                out << (c ? "\t" : "") << TsvCell(cells[c]);
            out << '\n';
        };
        line(columns.headings);
        return rows(line);
    }
    // Measured as shown: an escape takes the columns of its text.
    std::vector<std::string> shown;
    auto screen =
        [&shown](const std::vector<std::string>& cells) -> const std::vector<std::string>& {
        shown.resize(cells.size());
        for (std::size_t c = 0; c < cells.size(); ++c) shown[c] = ScreenText(cells[c]);
        return shown;
    };
    std::vector<std::size_t> widths(columns.headings.size(), 0);
    auto measure = [&](const std::vector<std::string>& cells) {
        for (std::size_t c = 0; c < cells.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], DisplayWidth(cells[c]));
    };
    measure(screen(columns.headings));
    if (!rows([&](const std::vector<std::string>& row) { measure(screen(row)); })) return false;
    if (screenColumns) widths = FitWidths(std::move(widths), *screenColumns);
    // A cell wider than its column goes on over the row's next lines.
    auto line = [&](const std::vector<std::string>& cells) {
        std::vector<std::vector<std::string>> pieces;
        std::size_t height = 1;
        for (std::size_t c = 0; c < widths.size(); ++c) {
            const std::string cell = c < cells.size() ? cells[c] : std::string();
            pieces.push_back(DisplayWidth(cell) > widths[c] ? WrapCell(cell, widths[c])
                                                            : std::vector<std::string>{cell});
            height = std::max(height, pieces.back().size());
        }
        for (std::size_t row = 0; row < height; ++row) {
            std::string text;
            for (std::size_t c = 0; c < widths.size(); ++c) {
                const std::string piece = row < pieces[c].size() ? pieces[c][row] : std::string();
                text += piece;
                // A piece is never wider than its column unless a row changed between the passes.
                const std::size_t used = std::min(widths[c], DisplayWidth(piece));
                if (c + 1 < widths.size()) text += std::string(widths[c] - used + kColumnGap, ' ');
            }
            while (!text.empty() && text.back() == ' ') text.pop_back();
            out << text << '\n';
        }
    };
    line(screen(columns.headings));
    return rows([&](const std::vector<std::string>& row) { line(screen(row)); });
}

}  // namespace velquist::cli
