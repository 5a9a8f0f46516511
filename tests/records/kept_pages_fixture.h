#pragma once

// Kept result pages written straight into a database as SQL, so that the records tests and the
// command-line tests (which link no records code) build the same small worlds of checks.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/kept_entry_list.h"

namespace velquist::testing {

// The kept pages' tables, as the program creates them.
inline const char* const kKeptPagesTables =
    "CREATE TABLE IF NOT EXISTS serpdomain (id INTEGER PRIMARY KEY, domain TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS serpaddress (id INTEGER PRIMARY KEY, address TEXT NOT NULL "
    "UNIQUE, domainId INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS serpcheck (id INTEGER PRIMARY KEY, historyKeywordId INTEGER NOT "
    "NULL, time INTEGER NOT NULL, pagesRead INTEGER NOT NULL, entryCount INTEGER NOT NULL "
    "DEFAULT 0, entries BLOB NOT NULL DEFAULT x'', UNIQUE (historyKeywordId, time));"
    "CREATE INDEX IF NOT EXISTS serpcheck_time ON serpcheck (time);";

struct FixtureEntry {
    int page = 1;
    int position = 1;
    std::string address;
};

// Natural result pages, one list of addresses per page: positions count over the pages.
inline std::vector<FixtureEntry> NaturalPages(const std::vector<std::vector<std::string>>& pages) {
    std::vector<FixtureEntry> entries;
    int position = 0;
    for (std::size_t page = 0; page < pages.size(); ++page)
        for (const auto& address : pages[page])
            entries.push_back({static_cast<int>(page) + 1, ++position, address});
    return entries;
}

// Paid slots: the left column (top, then bottom block), then the right one.
inline std::vector<FixtureEntry> PaidSlots(const std::vector<std::string>& left,
                                           const std::vector<std::string>& right = {}) {
    std::vector<FixtureEntry> entries;
    for (std::size_t i = 0; i < left.size(); ++i)
        entries.push_back({1, static_cast<int>(i) + 1, left[i]});
    for (std::size_t i = 0; i < right.size(); ++i)
        entries.push_back({2, static_cast<int>(i) + 1, right[i]});
    return entries;
}

// The registrable domain of the fixtures' addresses: the host's last two labels, three under
// ".com.cn".
inline std::string FixtureDomain(const std::string& address) {
    std::string host = address;
    if (const auto scheme = host.find("://"); scheme != std::string::npos)
        host.erase(0, scheme + 3);
    if (const auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
    const int labels = host.size() > 7 && host.ends_with(".com.cn") ? 3 : 2;
    std::size_t start = host.size();
    for (int found = 0; found < labels; ++found) {
        const auto dot = start == 0 ? std::string::npos : host.rfind('.', start - 1);
        if (dot == std::string::npos) return host;
        start = dot;
    }
    return host.substr(start + 1);
}

inline std::string SqlText(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    return quoted + "'";
}

// The address id the fixtures give an address: the same in every database of a test program, so
// that a packed list can name it before the row is written.
inline std::int64_t FixtureAddressId(const std::string& address) {
    static std::mutex lock;
    static std::unordered_map<std::string, std::int64_t> ids;
    const std::lock_guard hold(lock);
    return ids.try_emplace(address, static_cast<std::int64_t>(ids.size()) + 1).first->second;
}

inline std::string SqlBlob(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string literal = "x'";
    for (const char c : bytes) {
        literal += kDigits[static_cast<unsigned char>(c) >> 4];
        literal += kDigits[static_cast<unsigned char>(c) & 0xf];
    }
    return literal + "'";
}

// A keyword of the rank history; plan and unit are for paid keywords.
struct FixtureKeyword {
    int kind = 0;  // 0 natural, 1 paid
    std::string keyword;
    std::string plan;
    std::string unit;
};

inline std::string KeywordIdSql(const FixtureKeyword& key) {
    return "(SELECT id FROM historykeyword WHERE kind = " + std::to_string(key.kind) +
           " AND keyword = " + SqlText(key.keyword) + " AND plan = " + SqlText(key.plan) +
           " AND unit = " + SqlText(key.unit) + ")";
}

// The rank history's row of a check for `site` (state 1 not found, 2 failed): every check keeps
// its rows there, kept pages or not.
inline std::string HistoryRowSql(const FixtureKeyword& key, std::int64_t time, int state,
                                 int pagesRead, const std::string& site) {
    const std::string rank = state == 2 ? "查询失败" : "无";
    return "INSERT OR IGNORE INTO historykeyword (kind, keyword, plan, unit) VALUES (" +
           std::to_string(key.kind) + ", " + SqlText(key.keyword) + ", " + SqlText(key.plan) +
           ", " + SqlText(key.unit) + ");" + "INSERT OR IGNORE INTO historysite (url) VALUES (" +
           SqlText(site) + ");" + "INSERT OR IGNORE INTO historyrank (rank) VALUES (" +
           SqlText(rank) + ");" +
           "INSERT OR REPLACE INTO rankhistory (historyKeywordId, time, siteId, rankId, rankNum, "
           "state, pagesRead) VALUES (" +
           KeywordIdSql(key) + ", " + std::to_string(time) +
           ", (SELECT id FROM historysite WHERE url = " + SqlText(site) +
           "), (SELECT id FROM historyrank WHERE rank = " + SqlText(rank) + "), 0, " +
           std::to_string(state) + ", " + std::to_string(pagesRead) + ");";
}

// A succeeded check with the pages it read: its rank history row and its kept entries, packed
// as the program packs them. An address already stored under another id than the fixtures' own
// makes the SQL fail, never a list that names the wrong address.
inline std::string KeptCheckSql(const FixtureKeyword& key, std::int64_t time, int pagesRead,
                                const std::vector<FixtureEntry>& entries,
                                const std::string& site = "fixture.example") {
    std::string sql = HistoryRowSql(key, time, 1, pagesRead, site);
    std::vector<velquist::PackedKeptEntry> packed;
    for (const auto& entry : entries) {
        const std::string domain = SqlText(FixtureDomain(entry.address));
        const std::string id = std::to_string(FixtureAddressId(entry.address));
        const std::string address = SqlText(entry.address);
        sql += "INSERT OR IGNORE INTO serpdomain (domain) VALUES (" + domain + ");";
        sql += "INSERT OR IGNORE INTO serpaddress (id, address, domainId) VALUES (" + id + ", " +
               address + ", (SELECT id FROM serpdomain WHERE domain = " + domain + "));";
        sql += "INSERT INTO serpaddress (id, address, domainId) SELECT " + id + ", " + address +
               ", 0 WHERE NOT EXISTS (SELECT 1 FROM serpaddress WHERE id = " + id +
               " AND address = " + address + ");";
        packed.push_back({FixtureAddressId(entry.address), entry.page, entry.position});
    }
    const auto list = velquist::PackKeptEntries(packed);
    // Two entries in one place cannot be kept: the SQL fails on the NULL.
    sql +=
        "INSERT INTO serpcheck (historyKeywordId, time, pagesRead, entryCount, entries) "
        "VALUES (" +
        KeywordIdSql(key) + ", " + std::to_string(time) + ", " + std::to_string(pagesRead) + ", " +
        std::to_string(entries.size()) + ", " + (list ? SqlBlob(*list) : "NULL") + ");";
    return sql;
}

// A failed check: its rank history row says so, and it keeps no page.
inline std::string FailedCheckSql(const FixtureKeyword& key, std::int64_t time,
                                  const std::string& site = "fixture.example") {
    return HistoryRowSql(key, time, 2, 1, site);
}

}  // namespace velquist::testing
