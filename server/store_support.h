#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What both stores do alike, kept in one place so their answers cannot drift apart.
namespace velquist::service {

// A start-up report's secret id: 32 uppercase hex digits of a random source; "" when the
// random source fails.
std::string NewReportToken();

// A report's row id as a client sends it back: a whole number above 0, nothing else.
std::optional<std::int64_t> ParseReportId(const std::string& text);

}  // namespace velquist::service
