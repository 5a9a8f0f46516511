#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/service_store.h"  // the records

// What both stores do alike, kept in one place so their answers cannot drift apart.
namespace velquist::service {

// A start-up report's secret id: 32 uppercase hex digits of a random source; "" when the
// random source fails.
std::string NewReportToken();

// A report's row id as a client sends it back: a whole number above 0, nothing else.
std::optional<std::int64_t> ParseReportId(const std::string& text);

// A start-up report as received now, with its secret id; nullopt when the random source fails.
// The store gives it its row id.
std::optional<UsageRecord> NewLoginRecord(const std::string& address, const std::string& machine,
                                          const std::string& os);

// An exit report as received now, naming the start-up report it claims.
UsageRecord NewExitRecord(const std::string& address, const std::string& os,
                          const std::string& ranklogid, const std::string& accinfo);

}  // namespace velquist::service
