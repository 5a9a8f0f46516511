// Kept result pages: builds a year of daily natural checks (1,000 keywords x 5 pages of 10
// results; --scale S for S x 1,000 keywords), then prints the bytes each kept entry takes after
// VACUUM, the time `serp` needs to read one keyword's kept check from that year, and the store
// of one natural check with its kept pages against the same store keeping none, alternating
// on the same database.

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/schema.h"
#include "core/user_notifier.h"
#include "records/kept_pages.h"
#include "records/rank_history.h"
#include "records/result_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velquist;

constexpr int kDays = 365;
// 5 pages of 10 make 50 results per check, each one kept entry.
constexpr int kPages = 5;
constexpr int kPerPage = 10;
constexpr int kPool = 80;  // addresses a keyword's results are drawn from over the year
constexpr int kSites = 10;
// Each round runs two blocks of 20 stores, one with kept pages and one without: 200 timed stores
// of each kind.
constexpr int kStoreRounds = 10;
constexpr int kStoresPerBlock = 20;

double SecondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The number is zero-padded to five digits, so keyword 42 ends in 00042.
std::string Keyword(int k) { return fmt::format("关键词{:05}", k); }
std::string Site(int s) { return fmt::format("www.site{}.example.com", s); }

// A keyword's pool: mostly its own addresses, a fifth from domains every keyword shares.
std::string PoolAddress(int keyword, int slot) {
    // Slots 0, 5, ..., 75 (16 of 80) map to shared addresses that depend on the keyword only
    // modulo 97, so keywords 3 and 100 get the same ones.
    if (slot % 5 == 0) return fmt::format("www.common{}.com/item/{}", slot / 5, keyword % 97);
    return fmt::format("www.k{}-r{}.example.cn/news/{}.html", keyword, slot, keyword * 31 + slot);
}

// One day's results of a keyword: its pool in an order that drifts from day to day.
void DayEntries(int keyword, std::vector<int>& order, std::mt19937& random,
                std::vector<KeptEntry>& entries) {
    // Six swaps a day, each between a random pool slot (0..79) and a random shown position
    // (0..49), so a few addresses enter, leave or move within the top 50 while order stays a
    // permutation of the pool.
    for (int swaps = 0; swaps < 6; ++swaps)
        std::swap(order[random() % kPool], order[random() % (kPages * kPerPage)]);
    entries.clear();
    // Positions run 1..50 across the whole check; the page is (position-1)/10+1, so position 23 is
    // on page 3.
    for (int position = 1; position <= kPages * kPerPage; ++position)
        entries.push_back({(position - 1) / kPerPage + 1, position,
                           PoolAddress(keyword, order[static_cast<std::size_t>(position - 1)])});
}

// Writes every keyword's check for all 365 days inside one write transaction, adding each kept
// entry to entries; returns false at the first failed step, before the commit.
bool BuildYear(const std::string& path, int keywords, std::int64_t firstDay, long long& entries) {
    DbConnection db(path);
    // A negative cache_size is in KiB, so this asks SQLite for a page cache of about 384 MiB.
    db.execute("PRAGMA cache_size=-393216");
    WriteTransaction transaction(db);
    if (!transaction.begun()) return false;
    RankHistoryAppender history(db);
    KeptPageWriter writer(db);
    // A fixed seed makes every run build the same year.
    std::mt19937 random(12);
    // One order per keyword, each starting as 0..79, so each keyword drifts from its own previous
    // day.
    std::vector<std::vector<int>> orders(static_cast<std::size_t>(keywords));
    for (auto& order : orders)
        for (int i = 0; i < kPool; ++i) order.push_back(i);
    std::vector<KeptEntry> page;
    const std::string url = Site(0);
    const std::string text = "无";
    for (int day = 0; day < kDays; ++day)
        for (int k = 0; k < keywords; ++k) {
            // Days are 86400 s apart and keywords 4 s apart within a day, so no two checks share a
            // keyword and time.
            const std::int64_t time = firstDay + day * 86400 + k * 4;
            const HistoryKey key{RankKind::Natural, Keyword(k), "", ""};
            // Each day's history row holds one site, Site(0), in the state NotFound.
            if (!history.append(key, time, {{url, text, 50, RankState::NotFound}}, kPages))
                return false;
            DayEntries(k, orders[static_cast<std::size_t>(k)], random, page);
            // The id is looked up with the same key right after the append, and the kept pages are
            // written under it.
            const auto id = history.keywordId(key);
            if (!id || !writer.write(*id, time, kPages, page, true)) return false;
            // At scale 1 this reaches 1000 x 365 x 50 = 18,250,000.
            entries += static_cast<long long>(page.size());
        }
    return transaction.commit();
}

// Sums the page bytes dbstat reports for the named tables and indexes; tables must already be a
// quoted, comma-separated list for the IN clause.
long long TableBytes(const std::string& path, const char* tables) {
    DbConnection db(path);
    DbStatement s(db, std::string("SELECT SUM(pgsize) FROM dbstat WHERE name IN (") + tables + ")");
    if (s.step() != kSqliteRow || s.columnIsNull(0)) return -1;  // dbstat not compiled in
    return s.columnInt64(0);
}

// A check of kSites sites for keyword k, with id k+1 as AddLiveKeywords numbered it.
STRUCT_WORD Item(int k, std::mt19937& random, bool keepPages, std::vector<int>& order) {
    STRUCT_WORD item;
    item.id = k + 1;
    item.keyword = Keyword(k);
    item.pagesRead = kPages;
    for (int s = 0; s < kSites; ++s) {
        STRUCT_SITE& site = item.sites.emplace_back();
        site.index = s;
        site.selected = 1;
        site.url = Site(s);
        // Ranks 1..60; only ranks up to 50 get a rank text, rank 23 giving page (23+9)/10 = 3.
        const int rank = static_cast<int>(random() % 60) + 1;
        site.rankNum = rank;
        if (rank <= 50) site.rankText = fmt::format("第{}名，第{}页", rank, (rank + 9) / 10);
    }
    // With keepPages false keptPage stays empty, the case the store is compared against.
    if (keepPages) DayEntries(k, order, random, item.keptPage);
    return item;
}

// Inserts the keywords with ids 1..keywords in one transaction; reset lets the one prepared
// statement be bound again.
bool AddLiveKeywords(const std::string& path, int keywords) {
    DbConnection db(path);
    WriteTransaction transaction(db);
    DbStatement keyword(db, "INSERT INTO seokeyword (keyword,keywordId) VALUES (?,?)");
    for (int k = 0; k < keywords; ++k) {
        keyword.bindText(1, Keyword(k));
        keyword.bindInt(2, k + 1);
        if (!StepSucceeded(keyword.step())) return false;
        keyword.reset();
    }
    return transaction.commit();
}

}  // namespace

int main(int argc, char** argv) {
    double scale = 1.0;
    // The last --scale followed by a value wins; a trailing --scale with no value is ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--scale") == 0) scale = std::atof(argv[i + 1]);
    // 1000 times the scale, at least 1: --scale 0.5 gives 500 keywords, and a value atof reads as
    // 0 gives 1.
    const int keywords = std::max(1, static_cast<int>(1000 * scale));
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / fmt::format("velquist-kept-bench-{}", getpid());
    std::filesystem::create_directories(folder / "database");
    const std::string path = (folder / "database" / "main_360.db").string();
    SilentNotifier silent;
    if (!PrepareDatabase(folder.string(), (folder / "database").string(), path, silent) ||
        !AddLiveKeywords(path, keywords)) {
        fmt::print(stderr, "cannot prepare {}\n", path);
        return 1;
    }
    // BuildYear adds whole days and keyword offsets to this starting time.
    const std::int64_t firstDay = *ParseLocalTime("2025-01-01 08:00:00");
    long long entries = 0;
    bool built = false;
    const double buildSeconds =
        SecondsOf([&] { built = BuildYear(path, keywords, firstDay, entries); });
    if (!built) {
        fmt::print(stderr, "building the kept pages failed\n");
        return 1;
    }
    fmt::print("kept pages: {} keywords x {} days x {} results = {} entries, built in {:.1f} s\n",
               keywords, kDays, kPages * kPerPage, entries, buildSeconds);

    const std::string compact = (folder / "compact.db").string();
    {
        DbConnection db(path);
        // VACUUM INTO writes a packed copy, so the sizes below leave out pages freed while
        // building; the original stays in use for the reads and stores.
        db.execute(fmt::format("VACUUM INTO '{}'", compact).c_str());
    }
    // All kept-page tables with their indexes, against entryBytes for serpcheck alone.
    const long long keptBytes = TableBytes(
        compact,
        "'serpcheck','serpaddress','serpdomain','sqlite_autoindex_serpcheck_1',"
        "'serpcheck_time','sqlite_autoindex_serpaddress_1','sqlite_autoindex_serpdomain_1'");
    const long long entryBytes = TableBytes(compact, "'serpcheck'");
    const auto fileBytes = static_cast<long long>(std::filesystem::file_size(compact));
    std::filesystem::remove(compact);
    // TableBytes gives -1 without dbstat, and then only the whole file size per entry is printed.
    if (keptBytes > 0)
        fmt::print(
            "after VACUUM: kept-page tables {:.1f} MB = {:.2f} bytes per entry (serpcheck with "
            "its packed lists alone {:.2f}; target <= 16); whole file {:.1f} MB\n",
            keptBytes / 1e6, double(keptBytes) / entries, double(entryBytes) / entries,
            fileBytes / 1e6);
    else
        fmt::print("after VACUUM: whole file {:.1f} MB = {:.2f} bytes per entry (no dbstat)\n",
                   fileBytes / 1e6, double(fileBytes) / entries);

    // serp of one keyword: its latest kept check and the one before, as the command reads them.
    std::mt19937 random(7);
    std::vector<double> serp;
    std::size_t rows = 0;
    // 50 reads of random keywords: even i reads the latest check (nullopt), odd i one at the
    // starting hour of a random day of the year.
    for (int i = 0; i < 50; ++i) {
        const HistoryKey key{RankKind::Natural, Keyword(static_cast<int>(random() % keywords)), "",
                             ""};
        const std::optional<std::int64_t> at =
            i % 2 ? std::optional<std::int64_t>(firstDay + (random() % kDays) * 86400)
                  : std::nullopt;
        serp.push_back(SecondsOf([&] {
            const auto lookup = LoadKeptCheck(path, key, at);
            rows = lookup && lookup->check ? lookup->check->rows.size() : 0;
        }));
        // A lookup with no check or no rows ends the benchmark with status 1.
        if (rows == 0) {
            fmt::print(stderr, "serp read no kept check\n");
            return 1;
        }
    }
    // The printed row count is that of the last lookup.
    fmt::print(
        "serp of one keyword ({} rows, latest or --at): median {:.2f} ms, max {:.2f} ms "
        "(target < 50 ms)\n",
        rows, Median(serp) * 1e3, *std::max_element(serp.begin(), serp.end()) * 1e3);

    // The store of one natural check of 10 sites, with its 50 kept entries and with none,
    // alternating blocks on the year's database.
    std::vector<double> with;
    std::vector<double> without;
    std::vector<int> order;
    // One drifting order is shared by all keywords in the store phase.
    for (int i = 0; i < kPool; ++i) order.push_back(i);
    int next = 0;
    for (int round = 0; round < kStoreRounds; ++round)
        for (const bool keep : round % 2 ? std::vector{false, true} : std::vector{true, false})
            for (int i = 0; i < kStoresPerBlock; ++i) {
                // Keywords are taken in turn, wrapping round after the last one.
                const int k = next++ % keywords;
                // Item draws from the same generator as the serp loop and consumes more numbers
                // when keep is set.
                const STRUCT_WORD item = Item(k, random, keep, order);
                bool ok = false;
                const double seconds = SecondsOf([&] { ok = StoreNaturalResults(path, item); });
                if (!ok) {
                    fmt::print(stderr, "a store failed\n");
                    return 1;
                }
                (keep ? with : without).push_back(seconds);
            }
    // The ratio is of the two medians, compared against the 1.5 target.
    fmt::print(
        "store of one natural check x {} sites: with {} kept entries median {:.2f} ms, without "
        "{:.2f} ms; ratio {:.3f} (target <= 1.5)\n",
        kSites, kPages * kPerPage, Median(with) * 1e3, Median(without) * 1e3,
        Median(with) / Median(without));
    std::filesystem::remove_all(folder);
    return 0;
}
