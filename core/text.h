#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquist {

// Text after the first `start` up to the first following `end`. An empty marker gives the whole
// text; a missing `start` gives ""; a missing `end` gives everything after `start`.
std::string TextBetween(std::string_view text, std::string_view start, std::string_view end);

// Replaces every occurrence left to right, continuing after each inserted replacement.
std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with);

// ASCII letters fold, every other byte compares exactly; an empty pattern never occurs.
bool FindNoCase(std::string_view text, std::string_view pattern);

// Form encoding: space to "+", [A-Za-z0-9-._] kept, every other byte "%XX" (uppercase hex).
std::string UrlEncodeForm(std::string_view bytes);

// Removes ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string TrimWhitespace(std::string_view text);

// Rank texts ("第14名，第2页", "左4") are kept to this many bytes.
inline constexpr std::size_t kRankTextMaxBytes = 31;

// The longest prefix of at most `maxBytes` bytes that does not split a UTF-8 character.
std::string Utf8Prefix(std::string_view text, std::size_t maxBytes);

// The result page a natural rank text names: 2 for "第17名，第2页". nullopt for every other text
// ("左4", "无", "查询失败", a text cut short).
std::optional<int> NaturalRankPage(std::string_view rankText);

// Decimal text to int as the C runtime's atoi does: leading blanks, an optional sign, digits;
// anything else stops the number, no digits give 0. Saturates instead of overflowing.
int DecimalToInt(std::string_view text);

// Plain decimal digits, without a sign, a blank or a leading zero, as a number; nullopt for
// anything else and for a number past the type's range. For numbers given on a command line,
// where "010" or " 5" is a mistake rather than 10 or 5.
std::optional<std::uint64_t> ParseDecimal(std::string_view text);

// Current local time as "%Y-%m-%d %H:%M:%S".
std::string LocalTimeText();
// A time (seconds since 1970) as local "%Y-%m-%d %H:%M:%S"; "" for a time that has no such form.
std::string FormatLocalTime(std::int64_t time);

// Columns a terminal gives the text: CJK and other wide characters take two.
std::size_t DisplayWidth(const std::string& utf8);

// True when every byte sequence is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// How EscapeControls writes what a terminal would act on.
enum class ControlEscapes {
    // For the eye: tab, CR and LF as one space each, so a value keeps to its line and column.
    Screen,
    // A TSV cell that reads back to its bytes: backslash, tab, CR and LF as \\, \t, \r and \n.
    Tsv,
    // A JSON text written with raw UTF-8 (its strings' own escapes already in place): tab, CR,
    // LF and backslash are left to JSON; the rest as JSON escapes, a byte that is not UTF-8 as
    // \udcNN (the lone surrogate that Python's "surrogateescape" reads back to the byte).
    Json,
};

// Text fit for a terminal: the C0 controls, DEL and bytes that are not UTF-8 as \xNN (a byte)
// and the C1 controls as \u0080 to \u009f (in Json form: \u00NN, \u007f and \udcNN), so a
// stored or received text can neither retitle, clear or recolour the screen nor shift a
// listing's columns and rows. Every other character is kept as it is.
std::string EscapeControls(std::string_view text, ControlEscapes form);

// "&", "<" and ">" as entities, and with `quotes` the two quote marks too (for attribute
// values): text shown inside HTML or notification markup, never read as markup.
std::string EscapeMarkup(std::string_view text, bool quotes = false);

}  // namespace velquist
