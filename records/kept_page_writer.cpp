// The writer of kept pages, apart from the reading of them: it files each address under its
// registrable domain, which brings in the Public Suffix List's library, and the programs that
// only read kept pages need not load it.

#include <sqlite3.h>

#include <optional>
#include <unordered_map>

#include "core/kept_entry_list.h"
#include "core/registrable_domain.h"
#include "records/kept_pages.h"

namespace velquist {

namespace {

// A statement prepared on first use and kept for the writer's life.
DbStatement& Ready(std::optional<DbStatement>& statement, DbConnection& db, const char* sql) {
    if (!statement) statement.emplace(db, sql);
    return *statement;
}

}  // namespace

struct KeptPageWriter::Impl {
    DbConnection& db;
    std::optional<DbStatement> removeCheck, addCheck, findAddress, findDomain, addDomain,
        addAddress;
    // The addresses this writer has looked up: a run's checks list the same ones again.
    std::unordered_map<std::string, std::int64_t> addressIds;

    explicit Impl(DbConnection& connection) : db(connection) {}

    std::optional<std::int64_t> domainId(const std::string& domain) {
        DbStatement& find = Ready(findDomain, db, "SELECT id FROM serpdomain WHERE domain=?");
        find.bindText(1, domain);
        const int rc = find.step();
        const std::int64_t found = rc == kSqliteRow ? find.columnInt64(0) : 0;
        find.reset();
        if (rc == kSqliteRow) return found;
        if (rc != kSqliteDone) return std::nullopt;
        DbStatement& add = Ready(addDomain, db, "INSERT INTO serpdomain (domain) VALUES (?)");
        add.bindText(1, domain);
        const int added = add.step();
        add.reset();
        if (!StepSucceeded(added)) return std::nullopt;
        return sqlite3_last_insert_rowid(db.handle());
    }

    // The address's id, stored with its domain when it is new.
    std::optional<std::int64_t> addressId(const std::string& address) {
        if (const auto known = addressIds.find(address); known != addressIds.end())
            return known->second;
        DbStatement& find = Ready(findAddress, db, "SELECT id FROM serpaddress WHERE address=?");
        find.bindText(1, address);
        const int rc = find.step();
        std::int64_t id = rc == kSqliteRow ? find.columnInt64(0) : 0;
        find.reset();
        if (rc != kSqliteRow) {
            if (rc != kSqliteDone) return std::nullopt;
            const auto domain = domainId(RegistrableDomain(address));
            if (!domain) return std::nullopt;
            DbStatement& add =
                Ready(addAddress, db, "INSERT INTO serpaddress (address,domainId) VALUES (?,?)");
            add.bindText(1, address);
            add.bindInt64(2, *domain);
            const int added = add.step();
            add.reset();
            if (!StepSucceeded(added)) return std::nullopt;
            id = sqlite3_last_insert_rowid(db.handle());
        }
        addressIds.emplace(address, id);
        return id;
    }

    // Removes the page kept at that second, if any.
    bool forget(std::int64_t keywordId, std::int64_t time) {
        DbStatement& remove =
            Ready(removeCheck, db, "DELETE FROM serpcheck WHERE historyKeywordId=? AND time=?");
        remove.bindInt64(1, keywordId);
        remove.bindInt64(2, time);
        const int rc = remove.step();
        remove.reset();
        return StepSucceeded(rc);
    }
};

KeptPageWriter::KeptPageWriter(DbConnection& db) : m_impl(std::make_unique<Impl>(db)) {}

KeptPageWriter::~KeptPageWriter() = default;

bool KeptPageWriter::write(std::int64_t historyKeywordId, std::int64_t time, int pagesRead,
                           const std::vector<KeptEntry>& entries, bool succeeded) {
    Impl& m = *m_impl;
    if (!m.forget(historyKeywordId, time)) return false;
    if (!succeeded) return true;
    std::vector<PackedKeptEntry> placed;
    placed.reserve(entries.size());
    for (const KeptEntry& entry : entries) {
        const auto id = m.addressId(entry.address);
        if (!id) return false;
        placed.push_back({*id, entry.page, entry.position});
    }
    // Two entries in one place are a fault of the caller: the check is not stored half-kept.
    const auto packed = PackKeptEntries(std::move(placed));
    if (!packed) return false;
    DbStatement& add = Ready(m.addCheck, m.db,
                             "INSERT INTO serpcheck (historyKeywordId,time,pagesRead,entryCount,"
                             "entries) VALUES (?,?,?,?,?)");
    add.bindInt64(1, historyKeywordId);
    add.bindInt64(2, time);
    add.bindInt(3, pagesRead);
    add.bindInt64(4, static_cast<std::int64_t>(entries.size()));
    add.bindBlob(5, *packed);
    const int rc = add.step();
    add.reset();
    return StepSucceeded(rc);
}

}  // namespace velquist
