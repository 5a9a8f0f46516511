#pragma once

#include <string>
#include <vector>

#include "engine/scan_environment.h"
#include "net/http_client.h"
#include "records/rank_types.h"

namespace velquist {

// Walks the organic result pages of one keyword, from page 1 up to the page count, and records
// every site's rank in its record. Does nothing when `client` is null. False when the walk could
// not be finished (a fetch failed, the run stopped, or a page listed results without a single
// address element, CheckFailure::Layout in env.lastFailure): the sites not found by then are
// marked failed. `pagesRead`, when given, gets the number of pages read: a site not found is
// known to be absent from those pages only. `kept`, when given, gets every address element of
// the organic results of the pages read (see KeptEntry); it is left empty when the walk failed.
bool ScanNatural(CHttpClient* client, const std::string& keyword, std::vector<STRUCT_SITE>& sites,
                 const ScanEnvironment& env, int* pagesRead = nullptr,
                 std::vector<KeptEntry>* kept = nullptr);

// Appends the organic results' address elements of result page `pageNo`, positions continuing
// after the last entry of `kept`.
void AppendNaturalEntries(const std::string& page, int pageNo, std::vector<KeptEntry>& kept);

// Fetches client->url with up to ten attempts; true for a genuine result page, copied into
// `page`. A verification page ends at once; a stop ends before the next attempt. With proxies
// in `env`, every attempt goes through the worker's seated proxy (env.seat, taken when it has
// none, waiting while every working proxy's seats are taken), or without a seat through the
// next one not resting: one that fails is rested and left, and the next tried at once; one that
// gets the verification page is rested longer and the next tried; when all rest, the fetch
// gives up. A failed fetch leaves its reason in env.lastFailure.
bool FetchResultPage(CHttpClient& client, std::string& page, const ScanEnvironment& env);

// Marks every site without a rank as failed: its check could not be finished.
void MarkUnfoundSitesFailed(std::vector<STRUCT_SITE>& sites);

// One page, one site: 1 found on this page, 0 not, -1 the site has no address.
int ParseNaturalPage(const std::string& page, int pageNo, STRUCT_SITE& site);

}  // namespace velquist
