#pragma once

#include <string>
#include <vector>

#include "engine/scan_environment.h"
#include "net/http_client.h"
#include "records/rank_types.h"

namespace velquist {

// Reads the advertisement blocks of the keyword's first result page and records every site's
// slot. The client's referer is set by the caller. Does nothing when `client` is null. False
// when the page could not be had, or its ad blocks listed ads without a single address element
// (CheckFailure::Layout in env.lastFailure): every site is then marked failed.
// `kept`, when given, gets every ad slot of the page (see KeptEntry); empty when it failed.
bool ScanPaid(CHttpClient* client, const std::string& keyword, std::vector<STRUCT_SITE>& sites,
              const ScanEnvironment& env, std::vector<KeptEntry>* kept = nullptr);

// Every ad slot of a result page, left column (top then bottom block) then right, into `kept`.
void PaidEntries(const std::string& page, std::vector<KeptEntry>& kept);

// One page, one site: left column (top then bottom block) first, then the right column.
void ParsePaidPage(const std::string& page, STRUCT_SITE& site);

// Searches one column's text; true when the site is in one of its slots.
bool MatchAdBlock(STRUCT_SITE& site, const std::string& block, const std::string& columnWord);

}  // namespace velquist
