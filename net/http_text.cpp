/*
 * Cleans up text libcurl hands back around a transfer. It removes the HttpOnly marker from cookie
 * jar lines, splits newline-separated cookie lines, and cuts a header buffer down to its last
 * response block.
 */
#include "net/http_text.h"

namespace velquist {

namespace {
constexpr std::string_view kHttpOnlyMarker = "#HttpOnly_";
constexpr std::string_view kHeaderBlockEnd = "\r\n\r\n";
}  // namespace

std::string_view CookieJarLine(std::string_view line) {
    if (line.starts_with(kHttpOnlyMarker)) line.remove_prefix(kHttpOnlyMarker.size());
    return line;
}

std::vector<std::string> SplitCookieLines(std::string_view lines) {
    std::vector<std::string> pieces;
    while (!lines.empty()) {
        const auto end = lines.find('\n');
        // A zero-length line, such as the one between two "\n" in a row, is skipped. A last line
        // without "\n" is still kept.
        if (end != 0) pieces.emplace_back(lines.substr(0, end));
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 1);
    }
    return pieces;
}

void KeepFinalHeaderBlock(std::string& headers) {
    if (headers.size() < kHeaderBlockEnd.size()) return;
    // The last four bytes are dropped unchecked. Example: "A\r\n\r\nB\r\n\r\n" becomes
    // "A\r\n\r\nB", then everything through the last "\r\n\r\n" goes, leaving "B".
    headers.resize(headers.size() - kHeaderBlockEnd.size());
    const auto lastBreak = headers.rfind(kHeaderBlockEnd);
    if (lastBreak != std::string::npos) headers.erase(0, lastBreak + kHeaderBlockEnd.size());
}

}  // namespace velquist
