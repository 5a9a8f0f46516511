#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/promotion_site.h"
#include "core/user_notifier.h"

namespace velquist {

inline constexpr const char* kSiteEmpty = "网址为空，请输入正确的网址！";
inline constexpr const char* kSiteInvalidFormat = "您输入的 【 {0} 】 不是正确的网址 ！";
inline constexpr const char* kSiteDuplicateFormat = "您输入的 【 {0} 】 已经存在表中 ！";
inline constexpr const char* kSiteAdded = "添加成功！";
inline constexpr const char* kSiteSaveFailed = "网址设置失败，请重试！";

// Every list of sites, and every row of site columns, shows the sites in one order: by address,
// byte for byte (as SQLite's "ORDER BY url"), so a site's number is the same in the settings
// page, "velquist sites list" and the commands that take a number.
bool ComesFirstInSiteList(const PromotionSite& a, const PromotionSite& b);
void SortSiteList(std::vector<PromotionSite>& sites);

// Replaces the process-wide site list with table `website` in list order (NULL urls skipped)
// and returns the table's row count. Without a connection the list stays and 0 is returned.
int ReloadSiteList(const std::string& dbPath);

// Every stored site in list order, as stored (also case variants of one site that an earlier
// version let in); nullopt without a connection.
std::optional<std::vector<PromotionSite>> LoadSitesForSettings(const std::string& dbPath);

// Replaces the stored sites with `sites`, urlid 0, 1, 2, ... in the order given, in one write
// transaction: on false the previous list is still stored whole.
bool SaveSites(const std::string& dbPath, const std::vector<PromotionSite>& sites);

// True when the whole text is a web address the site list accepts (a host with a known or a
// two-letter top-level domain, letters in either case, optionally followed by a path).
bool IsValidSiteAddress(const std::string& utf8);

// The address as the list keeps it: trimmed, every "http://" (in any letter case) removed, the
// host in lower case, and no "/" at the end. Host names compare without case, so two addresses
// name the same site when their cleaned forms are equal.
std::string CleanSiteAddress(const std::string& typed);

struct SiteCheckResult {
    bool accepted = false;
    std::string url;      // the cleaned address when accepted
    std::string message;  // the text to show when refused; it names the cleaned address
};

// Checks a typed address before it joins `current`: cleans it, validates it and refuses one
// that names a site of `current` (compared cleaned, so stored variants count too).
SiteCheckResult CheckNewSite(const std::string& typed, const std::vector<PromotionSite>& current);

// Index of the site named by its url (as stored, else the first whose cleaned address is that
// of the text) or by its 1-based position in `sites`.
std::optional<std::size_t> FindSite(const std::vector<PromotionSite>& sites,
                                    const std::string& urlOrPosition);

// Edits of the stored list, a site's number being its place in list order, each followed by a
// save and, when saved, by a reload of the process-wide list and the site column count. An
// address that is empty, malformed or already listed is refused before the database is locked,
// and the check is repeated under the lock; any text is shown only after the transaction has
// ended.
enum class SiteEditStatus {
    Saved,
    Refused,     // the address was refused; the reason went to the notifier
    NotFound,    // no site with that url or position; nothing was shown
    SaveFailed,  // the list could not be read or written; kSiteSaveFailed was shown
};

SiteEditStatus AddSite(const std::string& dbPath, const std::string& typed, UserNotifier& notifier);
SiteEditStatus SetSiteEnabled(const std::string& dbPath, const std::string& urlOrPosition,
                              bool enabled, UserNotifier& notifier);
SiteEditStatus ModifySite(const std::string& dbPath, const std::string& urlOrPosition,
                          const std::string& typed, UserNotifier& notifier);
SiteEditStatus RemoveSite(const std::string& dbPath, const std::string& urlOrPosition,
                          UserNotifier& notifier);

}  // namespace velquist
