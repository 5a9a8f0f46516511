#include "cli/output.h"

#include <json/json.h>

#include <algorithm>
#include <charconv>
#include <ostream>

#include "core/text.h"

namespace velquist::cli {

namespace {

Json::Value JsonRow(const Table& table, const std::vector<std::string>& row) {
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

}  // namespace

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
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    builder["emitUTF8"] = true;
    // The writer escapes the C0 controls inside strings and leaves every byte from 0x7f up as
    // it is; outside strings a JSON text is ASCII, so the escapes land inside strings only.
    return EscapeControls(Json::writeString(builder, value), ControlEscapes::Json);
}

void PrintTable(std::ostream& out, const Table& table, OutputFormat format) {
    if (format == OutputFormat::Json) {
        Json::Value array(Json::arrayValue);
        for (const auto& row : table.rows) array.append(JsonRow(table, row));
        out << JsonText(array, "  ") << '\n';
        return;
    }
    if (format == OutputFormat::Tsv) {
        auto line = [&](const std::vector<std::string>& cells) {
            for (std::size_t c = 0; c < cells.size(); ++c)
                out << (c ? "\t" : "") << TsvCell(cells[c]);
            out << '\n';
        };
        line(table.headings);
        for (const auto& row : table.rows) line(row);
        return;
    }
    // Measured as shown: an escape takes the columns of its text.
    auto screen = [](const std::vector<std::string>& cells) {
        std::vector<std::string> shown;
        shown.reserve(cells.size());
        for (const auto& cell : cells) shown.push_back(ScreenText(cell));
        return shown;
    };
    std::vector<std::vector<std::string>> lines;
    lines.reserve(table.rows.size() + 1);
    lines.push_back(screen(table.headings));
    for (const auto& row : table.rows) lines.push_back(screen(row));
    std::vector<std::size_t> widths(table.headings.size(), 0);
    for (const auto& cells : lines)
        for (std::size_t c = 0; c < cells.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], DisplayWidth(cells[c]));
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t c = 0; c < widths.size(); ++c) {
            const std::string cell = c < cells.size() ? cells[c] : std::string();
            text += cell;
            if (c + 1 < widths.size()) text += std::string(widths[c] - DisplayWidth(cell) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << '\n';
    };
    for (const auto& cells : lines) line(cells);
}

}  // namespace velquist::cli
