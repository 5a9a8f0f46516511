#include "server/table_output.h"

#include <algorithm>
#include <ostream>

#include "core/text.h"

namespace velquist::service {

namespace {

// A stored text fit for a terminal, so a sender cannot retitle, clear or recolour the
// operator's screen, nor shift a listing's columns and rows. In TSV every cell reads back to its
// bytes; on screen tabs and line breaks are spaces.
std::string Printable(const std::string& value, TableFormat format) {
    return EscapeControls(
        value, format == TableFormat::Tsv ? ControlEscapes::Tsv : ControlEscapes::Screen);
}

}  // namespace

void PrintTable(std::ostream& out, const Table& table, TableFormat format) {
    const auto printable = [format](const std::vector<std::string>& values) {
        std::vector<std::string> shown;
        shown.reserve(values.size());
        for (const auto& value : values) shown.push_back(Printable(value, format));
        return shown;
    };
    if (format == TableFormat::Tsv) {
        const auto line = [&](const std::vector<std::string>& values) {
            const auto shown = printable(values);
            for (std::size_t i = 0; i < shown.size(); ++i) out << (i ? "\t" : "") << shown[i];
            out << '\n';
        };
        line(table.headings);
        for (const auto& row : table.rows) line(row);
        return;
    }
    std::vector<std::vector<std::string>> lines;
    lines.reserve(table.rows.size() + 1);
    lines.push_back(printable(table.headings));
    for (const auto& row : table.rows) lines.push_back(printable(row));
    std::vector<std::size_t> widths(table.headings.size(), 0);
    for (const auto& values : lines)
        for (std::size_t i = 0; i < values.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], DisplayWidth(values[i]));
    for (const auto& values : lines) {
        std::string text;
        for (std::size_t i = 0; i < values.size() && i < widths.size(); ++i) {
            text += values[i];
            if (i + 1 < values.size())
                text += std::string(widths[i] - DisplayWidth(values[i]) + 2, ' ');
        }
        out << text << '\n';
    }
}

}  // namespace velquist::service
