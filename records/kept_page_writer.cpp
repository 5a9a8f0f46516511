// The writer of kept pages, apart from the reading of them: it files each address under its
// registrable domain, which brings in the Public Suffix List's library, and the programs that
// only read kept pages need not load it.

#include <sqlite3.h>

#include <optional>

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
    std::optional<DbStatement> findCheck, removeEntries, removeCheck, addCheck, addEntry,
        findDomain, addDomain, addAddress;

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

    // The entry, its address looked up by the insert itself: one step for an address seen
    // before, which is nearly every one.
    bool insertEntry(std::int64_t checkId, const KeptEntry& entry, bool& inserted) {
        DbStatement& s = Ready(addEntry, db,
                               "INSERT INTO serpentry (checkId,page,position,addressId) "
                               "SELECT ?1, ?2, ?3, id FROM serpaddress WHERE address=?4");
        s.bindInt64(1, checkId);
        s.bindInt(2, entry.page);
        s.bindInt(3, entry.position);
        s.bindText(4, entry.address);
        const int rc = s.step();
        s.reset();
        inserted = sqlite3_changes(db.handle()) > 0;
        return StepSucceeded(rc);
    }

    bool addNewAddress(const std::string& address) {
        const auto domain = domainId(RegistrableDomain(address));
        if (!domain) return false;
        DbStatement& add =
            Ready(addAddress, db, "INSERT INTO serpaddress (address,domainId) VALUES (?,?)");
        add.bindText(1, address);
        add.bindInt64(2, *domain);
        const int rc = add.step();
        add.reset();
        return StepSucceeded(rc);
    }

    // Removes the page kept at that second, if any.
    bool forget(std::int64_t keywordId, std::int64_t time) {
        DbStatement& find =
            Ready(findCheck, db, "SELECT id FROM serpcheck WHERE historyKeywordId=? AND time=?");
        find.bindInt64(1, keywordId);
        find.bindInt64(2, time);
        const int rc = find.step();
        const std::int64_t id = rc == kSqliteRow ? find.columnInt64(0) : 0;
        find.reset();
        if (rc == kSqliteDone) return true;
        if (rc != kSqliteRow) return false;
        DbStatement& entries = Ready(removeEntries, db, "DELETE FROM serpentry WHERE checkId=?");
        entries.bindInt64(1, id);
        const int removedEntries = entries.step();
        entries.reset();
        DbStatement& check = Ready(removeCheck, db, "DELETE FROM serpcheck WHERE id=?");
        check.bindInt64(1, id);
        const int removedCheck = check.step();
        check.reset();
        return StepSucceeded(removedEntries) && StepSucceeded(removedCheck);
    }
};

KeptPageWriter::KeptPageWriter(DbConnection& db) : m_impl(std::make_unique<Impl>(db)) {}

KeptPageWriter::~KeptPageWriter() = default;

bool KeptPageWriter::write(std::int64_t historyKeywordId, std::int64_t time, int pagesRead,
                           const std::vector<KeptEntry>& entries, bool succeeded) {
    Impl& m = *m_impl;
    if (!m.forget(historyKeywordId, time)) return false;
    if (!succeeded) return true;
    DbStatement& add = Ready(m.addCheck, m.db,
                             "INSERT INTO serpcheck (historyKeywordId,time,pagesRead) "
                             "VALUES (?,?,?)");
    add.bindInt64(1, historyKeywordId);
    add.bindInt64(2, time);
    add.bindInt(3, pagesRead);
    const int rc = add.step();
    add.reset();
    if (!StepSucceeded(rc)) return false;
    const std::int64_t checkId = sqlite3_last_insert_rowid(m.db.handle());
    for (const KeptEntry& entry : entries) {
        bool inserted = false;
        if (!m.insertEntry(checkId, entry, inserted)) return false;
        if (inserted) continue;
        if (!m.addNewAddress(entry.address) || !m.insertEntry(checkId, entry, inserted) ||
            !inserted)
            return false;
    }
    return true;
}

}  // namespace velquist
