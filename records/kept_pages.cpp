/*
 * Reads and fills ranks from kept result pages, where each kept check stores its entries as a
 * packed list of address ids with page and position, and addresses and their domains sit in tables
 * of their own. RankOf turns a check's ordered entries into a rank the way the scans count, for
 * natural pages or the two paid ad columns; RankInKeptCheck and FillSitePastFromKeptPages both use
 * it, the latter writing computed history rows for a site's past checks. LoadKeptCheck reads a
 * keyword's latest two kept checks, resolving addresses through a caching KeptAddressBook, and
 * PruneKeptPages removes old checks and then the addresses and domains no longer named.
 */
#include "records/kept_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/kept_entry_list.h"
#include "core/text.h"

namespace velquist {

namespace {

constexpr const char* kLeftColumnWord = "左";
constexpr const char* kRightColumnWord = "右";

// The address written in the scan's own terms: "www" and "http://" left out, as the scans do.
std::string NaturalPattern(std::string_view siteUrl) {
    return ReplaceAll(ReplaceAll(siteUrl, "http://", ""), "www", "");
}

// The rank of the site in a kept check, whose entries are ordered by page and position;
// `matches(i)` says whether entry i is the site's.
template <typename Matches>
KeptRank RankOf(const std::vector<KeptEntry>& entries, int pagesRead, RankKind kind,
                Matches matches) {
    KeptRank rank;
    // A site never matched keeps the not-found text and KeptRank's starting state.
    rank.rankText = kNotFoundRankText;
    if (kind == RankKind::Paid) {
        if (entries.empty()) return rank;  // no ads at all: the scan leaves the number at 0
        // The left column is searched before the right; here an entry's page holds its column, and
        // `slot` counts that column's entries up to the site's, whatever their stored positions.
        for (const int column : {kLeftAdColumn, kRightAdColumn}) {
            int slot = 0;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].page != column) continue;
                ++slot;
                if (!matches(i)) continue;
                rank.state = RankState::Ranked;
                rank.rankText = PaidSlotText(column, slot);
                // Right-column slots add kRightColumnOffset to the slot.
                rank.rankNum = column == kRightAdColumn ? slot + kRightColumnOffset : slot;
                return rank;
            }
            // The scan's number of a site in neither column: the right column's slots past 100.
            rank.rankNum = slot + 100;
        }
        // Only the right column's value remains, as it is set after the left: three left ads and
        // two right, none the site's, give 102.
        return rank;
    }
    std::size_t first = 0;
    // Pages read past the last page with entries still count. Entries must be ordered by page; any
    // with a page below 1 are passed over by the scan below.
    const int lastPage = std::max(pagesRead, entries.empty() ? 0 : entries.back().page);
    for (int page = 1; page <= lastPage; ++page) {
        while (first < entries.size() && entries[first].page < page) ++first;
        std::size_t end = first;
        while (end < entries.size() && entries[end].page == page) ++end;
        bool onPage = false;
        // The site's presence on the page is settled first, so positions are counted only on the
        // page that holds it.
        for (std::size_t i = first; i < end && !onPage; ++i) onPage = matches(i);
        if (!onPage) {
            // A page that does not show the site counts as ten positions, as in the scan.
            rank.rankNum += 10;
            continue;
        }
        // Positions come from the entries' order on the page, not their stored position. Example:
        // the site third on page 2, after a page 1 without it, gives 10 + 3 = 13 and "第13名，第2页".
        for (std::size_t i = first; i < end; ++i) {
            ++rank.rankNum;
            if (!matches(i)) continue;
            rank.state = RankState::Ranked;
            rank.rankText =
                Utf8Prefix(fmt::format("第{0}名，第{1}页", rank.rankNum, page), kRankTextMaxBytes);
            return rank;
        }
    }
    // A site on no page ends with ten per page: three pages read give 30.
    return rank;
}

}  // namespace

std::string KeptAddressText(std::string_view element) {
    std::string text;
    text.reserve(element.size());
    // Tags are dropped from '<' through the next '>'; a '<' never closed ends the text there,
    // dropping the rest.
    for (std::size_t i = 0; i < element.size(); ++i) {
        if (element[i] == '<') {
            const auto close = element.find('>', i);
            if (close == std::string_view::npos) break;
            i = close;
            continue;
        }
        text += element[i];
    }
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&lt;", "<"},  {"&gt;", ">"},   {"&quot;", "\""},
        {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};  // last, so "&amp;lt;" stays "&lt;"
    // Entities are replaced only when an '&' is present, each throughout the text in turn.
    if (text.find('&') != std::string::npos)
        for (const auto& [entity, character] : kEntities)
            text = ReplaceAll(text, entity, character);
    // Trimmed after decoding, so a leading or trailing &nbsp; goes as well.
    return TrimWhitespace(text);
}

bool AddressMatchesSite(std::string_view address, std::string_view siteUrl, RankKind kind) {
    // An empty site URL never matches.
    if (siteUrl.empty()) return false;
    if (kind == RankKind::Natural) return FindNoCase(address, NaturalPattern(siteUrl));
    // The paid scan searches the whole element, tags included, for two forms of the host.
    std::string host = ReplaceAll(siteUrl, "http://", "");
    if (const auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
    const std::string element = fmt::format("<cite>{}</cite>", address);
    return FindNoCase(element, ReplaceAll(host, "www", "")) ||
           FindNoCase(element, ReplaceAll(host, "www.", ">"));
}

std::string MatchingSites(const std::vector<PromotionSite>& sites, std::string_view address,
                          RankKind kind) {
    std::string mine;
    // URLs of every matching site in list order, joined by ", "; empty when none matches.
    for (const PromotionSite& site : sites)
        if (AddressMatchesSite(address, site.url, kind))
            mine += (mine.empty() ? "" : ", ") + site.url;
    return mine;
}

std::string PaidSlotText(int column, int slot) {
    // Any column other than the right one is written with the left word.
    return fmt::format("{}{}", column == kRightAdColumn ? kRightColumnWord : kLeftColumnWord, slot);
}

KeptRank RankInKeptCheck(const std::vector<KeptEntry>& entries, int pagesRead,
                         std::string_view siteUrl, RankKind kind) {
    // Each entry is matched afresh; FillSitePastFromKeptPages hands RankOf its own cached matcher
    // instead.
    return RankOf(entries, pagesRead, kind, [&](std::size_t i) {
        return AddressMatchesSite(entries[i].address, siteUrl, kind);
    });
}

// The LEFT JOIN gives an address whose domain row is missing an empty domain rather than no row.
KeptAddressBook::KeptAddressBook(DbConnection& db)
    : m_find(db,
             "SELECT a.address, IFNULL(d.domain, '') FROM serpaddress a LEFT JOIN serpdomain d "
             "ON d.id=a.domainId WHERE a.id=?") {}

const KeptAddressBook::Address* KeptAddressBook::find(std::int64_t addressId) {
    // Found addresses are cached by id; the returned pointer stays valid as the map grows, since
    // unordered_map keeps its elements in place.
    if (const auto known = m_known.find(addressId); known != m_known.end()) return &known->second;
    m_find.bindInt64(1, addressId);
    const int rc = m_find.step();
    std::optional<Address> found;
    if (rc == kSqliteRow) found = Address{m_find.columnText(0), m_find.columnText(1)};
    m_find.reset();
    // Failures are not cached, so a later call reads again; a missing id and a failed read leave
    // different problems.
    if (!found) {
        m_problem =
            rc == kSqliteDone
                ? fmt::format("a kept entry names address {}, which is not stored", addressId)
                : std::string("the kept addresses could not be read");
        return nullptr;
    }
    return &m_known.emplace(addressId, std::move(*found)).first->second;
}

namespace {

// One read of a keyword's kept checks and rows.
class KeptReader {
  public:
    explicit KeptReader(DbConnection& db) : m_addresses(db) {}

    // False when the list is damaged or names an address not stored.
    bool rows(std::string_view packed, std::int64_t count, std::vector<KeptRow>& out) {
        // Unpacking checks the list against the stored count and writes its own problem.
        const auto entries = UnpackKeptEntries(packed, count, &m_problem);
        if (!entries) return false;
        out.reserve(entries->size());
        for (const PackedKeptEntry& entry : *entries) {
            const KeptAddressBook::Address* address = m_addresses.find(entry.addressId);
            // The first unresolved address ends the read; rows appended before it stay in `out`.
            if (!address) {
                m_problem = m_addresses.problem();
                return false;
            }
            out.push_back({entry.page, entry.position, address->address, address->domain});
        }
        return true;
    }
    const std::string& problem() const { return m_problem; }

  private:
    KeptAddressBook m_addresses;
    std::string m_problem;
};

std::optional<std::int64_t> FindKeywordId(DbConnection& db, const HistoryKey& key, bool& failed) {
    DbStatement find(db,
                     "SELECT id FROM historykeyword WHERE kind=? AND keyword=? AND plan=? AND "
                     "unit=?");
    find.bindInt(1, static_cast<int>(key.kind));
    find.bindText(2, key.keyword);
    find.bindText(3, key.plan);
    find.bindText(4, key.unit);
    const int rc = find.step();
    // `failed` is set only on an error; a keyword with no history gives nullopt with `failed`
    // false.
    failed = rc != kSqliteRow && rc != kSqliteDone;
    if (rc == kSqliteRow) return find.columnInt64(0);
    return std::nullopt;
}

}  // namespace

std::optional<KeptCheckLookup> LoadKeptCheck(const std::string& dbPath, const HistoryKey& key,
                                             std::optional<std::int64_t> atOrBefore,
                                             std::string* problem) {
    DbConnection db;
    if (!db.open(dbPath)) return std::nullopt;
    // One snapshot: a run storing meanwhile never pairs a check with another's rows.
    struct EndRead {
        DbConnection& db;
        const bool begun;
        ~EndRead() {
            if (begun) db.execute("COMMIT");
        }
    } read{db, db.execute("BEGIN") == kSqliteOk};
    KeptCheckLookup lookup;
    bool failed = false;
    const auto keywordId = FindKeywordId(db, key, failed);
    if (failed) return std::nullopt;
    // A keyword never checked is a found, empty lookup rather than a failure.
    if (!keywordId) return lookup;
    // No bound means every check, through the largest time.
    const std::int64_t until = atOrBefore.value_or(std::numeric_limits<std::int64_t>::max());
    {
        DbStatement last(db,
                         "SELECT time, MAX(state=2) FROM rankhistory WHERE historyKeywordId=? "
                         "AND time<=? GROUP BY time ORDER BY time DESC LIMIT 1");
        last.bindInt64(1, *keywordId);
        last.bindInt64(2, until);
        const int rc = last.step();
        if (rc == kSqliteRow) {
            lookup.lastCheckTime = last.columnInt64(0);
            lookup.lastCheckFailed = last.columnInt(1) != 0;
        } else if (rc != kSqliteDone) {
            return std::nullopt;
        }
    }
    DbStatement checks(db,
                       "SELECT time, pagesRead, entryCount, entries FROM serpcheck WHERE "
                       "historyKeywordId=? AND time<=? ORDER BY time DESC LIMIT 2");
    checks.bindInt64(1, *keywordId);
    checks.bindInt64(2, until);
    KeptReader reader(db);
    int rc;
    // At most two kept checks, newest first: the first goes to check, the second to previous.
    while ((rc = checks.step()) == kSqliteRow) {
        KeptCheck check{checks.columnInt64(0), checks.columnInt(1), {}};
        if (!reader.rows(checks.columnBlob(3), checks.columnInt64(2), check.rows)) {
            if (problem) *problem = reader.problem();
            return std::nullopt;
        }
        (lookup.check ? lookup.previous : lookup.check) = std::move(check);
    }
    // A step ending other than done is a read failure, even after rows were taken.
    if (rc != kSqliteDone) return std::nullopt;
    return lookup;
}

std::optional<long long> FillSitePastFromKeptPages(const std::string& dbPath,
                                                   const std::string& siteUrl) {
    // An empty site fills nothing and opens nothing.
    if (siteUrl.empty()) return 0;
    DbConnection db;
    if (!db.open(dbPath)) return std::nullopt;
    // Every row is added within this one transaction, and the commit is reached only after each
    // check was filled; any failure returns before it.
    WriteTransaction transaction(db);
    if (!transaction.begun()) return std::nullopt;
    struct Check {
        std::int64_t id = 0;
        std::int64_t time = 0;
        int pagesRead = 0;
        HistoryKey key;
    };
    std::vector<Check> checks;
    {
        // Oldest first, so that each computed row has the ones before it to be compared with.
        DbStatement select(
            db,
            "SELECT c.id, c.time, c.pagesRead, k.kind, k.keyword, k.plan, k.unit FROM serpcheck c "
            "JOIN historykeyword k ON k.id=c.historyKeywordId WHERE NOT EXISTS (SELECT 1 FROM "
            "rankhistory h WHERE h.historyKeywordId=c.historyKeywordId AND h.time=c.time AND "
            "h.siteId=(SELECT id FROM historysite WHERE url=?)) ORDER BY c.time, c.id");
        // Only kept checks lacking a row for this site at that time are taken; when the site has
        // no historysite row the subquery gives NULL, which no siteId equals, so every kept check
        // is taken.
        select.bindText(1, siteUrl);
        int rc;
        while ((rc = select.step()) == kSqliteRow)
            checks.push_back({select.columnInt64(0),
                              select.columnInt64(1),
                              select.columnInt(2),
                              {select.columnInt(3) == 1 ? RankKind::Paid : RankKind::Natural,
                               select.columnText(4), select.columnText(5), select.columnText(6)}});
        // The checks are gathered and this select closed before the first append.
        if (rc != kSqliteDone) return std::nullopt;
    }
    DbStatement entries(db, "SELECT entryCount, entries FROM serpcheck WHERE id=?");
    KeptAddressBook addresses(db);
    // The same addresses come back in check after check: each is matched once per kind.
    std::unordered_map<std::int64_t, bool> matchesNatural, matchesPaid;
    std::vector<KeptEntry> page;
    std::vector<std::int64_t> addressIds;
    RankHistoryAppender appender(db);
    long long added = 0;
    for (const Check& check : checks) {
        page.clear();
        addressIds.clear();
        entries.bindInt64(1, check.id);
        const int rc = entries.step();
        std::optional<std::vector<PackedKeptEntry>> packed;
        // A check row gone or unreadable leaves `packed` empty and fails the whole fill like a
        // damaged list.
        if (rc == kSqliteRow)
            packed = UnpackKeptEntries(entries.columnBlob(1), entries.columnInt64(0));
        entries.reset();
        // A damaged page gives no rank rather than a wrong one: nothing is filled.
        if (!packed) return std::nullopt;
        for (const PackedKeptEntry& entry : *packed) {
            const KeptAddressBook::Address* address = addresses.find(entry.addressId);
            if (!address) return std::nullopt;
            page.push_back({entry.page, entry.position, address->address});
            addressIds.push_back(entry.addressId);
        }
        auto& known = check.key.kind == RankKind::Paid ? matchesPaid : matchesNatural;
        const KeptRank rank = RankOf(page, check.pagesRead, check.key.kind, [&](std::size_t i) {
            // Each address is matched on first sight only; later checks reuse the cached answer.
            const auto [at, isNew] = known.try_emplace(addressIds[i], false);
            if (isNew) at->second = AddressMatchesSite(page[i].address, siteUrl, check.key.kind);
            return at->second;
        });
        HistoryResult result{siteUrl, rank.rankText, rank.rankNum, rank.state};
        result.computed = true;
        // One row per check, for this site only, carrying the check's pages read.
        if (!appender.append(check.key, check.time, {result}, check.pagesRead)) return std::nullopt;
        ++added;
    }
    if (!transaction.commit()) return std::nullopt;
    // `added` counts the checks filled, one row each.
    return added;
}

bool PruneKeptPages(DbConnection& db, std::int64_t before) {
    {
        // Checks strictly older than `before` go; one stored at `before` stays.
        DbStatement checks(db, "DELETE FROM serpcheck WHERE time<?1");
        checks.bindInt64(1, before);
        if (!StepSucceeded(checks.step())) return false;
    }
    // The addresses the remaining lists name. A damaged list may name any: then every address
    // stays, since one removed could never be told again.
    std::unordered_set<std::int64_t> used;
    bool known = true;
    {
        DbStatement lists(db, "SELECT entryCount, entries FROM serpcheck");
        int rc;
        // Reading stops at the first list that does not end soundly for its stored count.
        while (known && (rc = lists.step()) == kSqliteRow) {
            KeptEntryUnpacker unpacker(lists.columnBlob(1));
            PackedKeptEntry entry;
            while (unpacker.next(entry)) used.insert(entry.addressId);
            known = unpacker.endsSoundly(lists.columnInt64(0));
        }
        // When a damaged list stopped the loop rc is still a row, so only a full run is checked
        // for a clean end.
        if (known && rc != kSqliteDone) return false;
    }
    if (known) {
        // The ids are collected and the select finished before the first delete runs.
        std::vector<std::int64_t> unused;
        DbStatement addresses(db, "SELECT id FROM serpaddress");
        int rc;
        while ((rc = addresses.step()) == kSqliteRow)
            if (!used.contains(addresses.columnInt64(0)))
                unused.push_back(addresses.columnInt64(0));
        if (rc != kSqliteDone) return false;
        addresses.finish();
        DbStatement remove(db, "DELETE FROM serpaddress WHERE id=?");
        for (const std::int64_t id : unused) {
            remove.bindInt64(1, id);
            const int removed = remove.step();
            remove.reset();
            if (!StepSucceeded(removed)) return false;
        }
    }
    // Runs whether or not addresses were removed: a domain that no address names is dropped either
    // way.
    DbStatement domains(
        db, "DELETE FROM serpdomain WHERE id NOT IN (SELECT domainId FROM serpaddress)");
    return StepSucceeded(domains.step());
}

}  // namespace velquist
