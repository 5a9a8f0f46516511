/*
 * Keeps paid keywords in a plan, unit and keyword tree (tables plan, unit, keyword), with their
 * results in semrank. Tree reads return plans in planid order, each with its units, and publish a
 * flattened copy to the process state. Adding keywords resolves or creates each plan and unit by
 * name through TreeResolver inside the add's write transaction, then re-reads and republishes the
 * tree. Lists turn the plan and unit filter into SQL with FilterClause, wrap it with PaidSelection
 * and PaidListQuery, and fold the joined rows with the shared grouped-row reader, using columns 4
 * to 7. Writes end their transaction and connection before any message is shown.
 */
#include "records/paid_records.h"

#include <fmt/format.h>

#include <map>
#include <unordered_map>
#include <utility>

#include "core/database.h"
#include "core/process_state.h"
#include "core/text.h"
#include "records/keyword_batch.h"
#include "records/list_reader.h"

namespace velquist {

namespace {

// Names the stage that failed, so loadTree can choose between its two messages.
enum class TreeReadError { None, Plans, Units };

// All plans are read first, then one units statement is rebound for each plan. The first failing
// step ends the read, with `error` naming its stage.
std::optional<std::vector<TreePlan>> ReadTree(DbConnection& db, TreeReadError& error) {
    error = TreeReadError::None;
    std::vector<TreePlan> plans;
    DbStatement selectPlans(db, "SELECT planid, plan FROM plan order by planid");
    int rc = selectPlans.step();
    for (; rc == kSqliteRow; rc = selectPlans.step())
        plans.push_back({selectPlans.columnInt(0), selectPlans.columnText(1), {}});
    if (rc != kSqliteDone) {
        error = TreeReadError::Plans;
        return std::nullopt;
    }
    DbStatement selectUnits(db, "SELECT unitid, unit FROM unit WHERE planid = ? ORDER BY unitid");
    for (TreePlan& plan : plans) {
        selectUnits.bindInt(1, plan.planId);
        int unitRc = selectUnits.step();
        for (; unitRc == kSqliteRow; unitRc = selectUnits.step())
            plan.units.push_back({selectUnits.columnInt(0), selectUnits.columnText(1)});
        // Reset whatever the outcome, so the statement can be bound again for the next plan.
        selectUnits.reset();
        if (unitRc != kSqliteDone) {
            error = TreeReadError::Units;
            return std::nullopt;
        }
    }
    return plans;
}

void PublishTreeItems(const std::vector<TreePlan>& plans) {
    // Each plan becomes an item with unit id 0 and no unit name, followed by one item per unit.
    // Example: plan 3 "A" with units 7 "x" and 8 "y" gives (3,A,0,""), (3,A,7,x) and (3,A,8,y).
    std::vector<STRUCT_TREEDATA> items;
    for (const TreePlan& plan : plans) {
        items.push_back({plan.planId, plan.plan, 0, {}});
        for (const TreeUnit& unit : plan.units)
            items.push_back({plan.planId, plan.plan, unit.unitId, unit.unit});
    }
    Process().setTreeItems(std::move(items));
}

// Column 0 is the id and column 1 the name. A failed step gives nullopt, not a partial list.
std::optional<std::vector<NamedId>> ReadChoices(DbStatement& select) {
    std::vector<NamedId> choices;
    int rc = select.step();
    for (; rc == kSqliteRow; rc = select.step())
        choices.push_back({select.columnInt(0), select.columnText(1)});
    if (rc != kSqliteDone) return std::nullopt;
    return choices;
}

// The default is held in a static, so the returned reference stays valid after the call. A name
// that is not blank is returned as given.
const std::string& NameOrDefault(const std::string& name) {
    static const std::string defaultName = kDefaultTreeName;
    return records_detail::IsBlank(name) ? defaultName : name;
}

// Finds plans and units by exact name, creating the missing ones with the next ids. Runs
// inside the add's write transaction, so the database itself is the reference: a plan another
// process created is found, and no id is handed out twice.
class TreeResolver {
  public:
    // Both maxima are read once, under the transaction the caller holds, and from then on only
    // increased here, so each id created in this batch is new.
    explicit TreeResolver(DbConnection& db)
        : m_lastPlanId(ReadSingleInt(db, "SELECT max(planid) FROM plan")),
          m_lastUnitId(ReadSingleInt(db, "SELECT max(unitid) FROM unit")),
          m_findPlan(db, "SELECT planid FROM plan WHERE plan=? ORDER BY planid LIMIT 1"),
          m_findUnit(db,
                     "SELECT unitid FROM unit WHERE planid=? AND unit=? ORDER BY unitid LIMIT 1"),
          m_insertPlan(db, "INSERT INTO plan (plan,planid) VALUES (?,?)"),
          m_insertUnit(db, "INSERT INTO unit (unit,unitid,planid) VALUES (?,?,?)") {}

    // Answered from m_plans when this batch has already met the name. Otherwise the database is
    // asked, and a missing plan is inserted with the next id. Found and created ids are both
    // cached, so a name repeated in the batch costs one lookup. nullopt on any failed read or
    // insert.
    std::optional<int> planId(const std::string& plan) {
        if (const auto known = m_plans.find(plan); known != m_plans.end()) return known->second;
        auto id = lookUp(m_findPlan, [&] { m_findPlan.bindText(1, plan); });
        if (!id) return std::nullopt;
        if (*id == 0) {
            *id = ++m_lastPlanId;
            m_insertPlan.bindText(1, plan);
            m_insertPlan.bindInt(2, *id);
            if (!records_detail::StepAndReset(m_insertPlan)) return std::nullopt;
        }
        m_plans.emplace(plan, *id);
        return id;
    }

    // Works like planId, but keyed by plan id and unit name together, so equal unit names under
    // different plans give different units.
    std::optional<int> unitId(int planId, const std::string& unit) {
        auto key = std::make_pair(planId, unit);
        if (const auto known = m_units.find(key); known != m_units.end()) return known->second;
        auto id = lookUp(m_findUnit, [&] {
            m_findUnit.bindInt(1, planId);
            m_findUnit.bindText(2, unit);
        });
        if (!id) return std::nullopt;
        if (*id == 0) {
            *id = ++m_lastUnitId;
            m_insertUnit.bindText(1, unit);
            m_insertUnit.bindInt(2, *id);
            m_insertUnit.bindInt(3, planId);
            if (!records_detail::StepAndReset(m_insertUnit)) return std::nullopt;
        }
        m_units.emplace(std::move(key), *id);
        return id;
    }

  private:
    // The found id, 0 when there is none, nullopt when the read failed.
    template <typename Bind>
    static std::optional<int> lookUp(DbStatement& find, Bind bind) {
        bind();
        const int rc = find.step();
        // With ORDER BY and LIMIT 1 in the queries, a name stored twice yields its smallest id. 0
        // marks no row, and the callers take it as missing.
        const int id = rc == kSqliteRow ? find.columnInt(0) : 0;
        // Reset in every case, so the statement can be bound again even after a failed step.
        find.reset();
        if (rc != kSqliteRow && rc != kSqliteDone) return std::nullopt;
        return id;
    }

    int m_lastPlanId;
    int m_lastUnitId;
    DbStatement m_findPlan;
    DbStatement m_findUnit;
    DbStatement m_insertPlan;
    DbStatement m_insertUnit;
    // Plan ids by name, for this batch only.
    std::unordered_map<std::string, int> m_plans;
    // Unit ids by plan id and unit name, for this batch only.
    std::map<std::pair<int, std::string>, int> m_units;
};

// Comma-separated ids: {1,2} gives "1,2", and no ids give an empty text.
std::string JoinIds(const std::vector<int>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

// The tree filter of the paid list, in the six shapes the page relies on.
std::string FilterClause(const std::vector<int>& planIds, const std::vector<int>& unitIds,
                         std::optional<int> newKeywordsAfter) {
    const std::string plans = JoinIds(planIds);
    const std::string units = JoinIds(unitIds);
    const std::string extra =
        newKeywordsAfter ? fmt::format(" OR a.keywordId > {0}", *newKeywordsAfter) : std::string();
    // The clause follows the join conditions of PaidSelection, so its OR parts stay inside
    // parentheses and cannot undo the joins. Example: plans {1,2}, no units, newKeywordsAfter 40
    // give " AND (c.planid IN (1,2) OR a.keywordId > 40)". With no ids, the extra part alone is
    // returned with OR turned into AND, " AND a.keywordId > 40", or an empty clause when there is
    // no extra.
    if (!planIds.empty() && !unitIds.empty()) {
        if (!extra.empty())
            return fmt::format(" AND ((c.planid IN ({0}) OR b.unitid IN ({1})) ", plans, units) +
                   extra + ")";
        return fmt::format(" AND (c.planid IN ({0}) OR b.unitid IN ({1})) ", plans, units);
    }
    if (!planIds.empty()) {
        if (!extra.empty()) return fmt::format(" AND (c.planid IN ({0})", plans) + extra + ")";
        return fmt::format(" AND c.planid IN ({0})", plans);
    }
    if (!unitIds.empty()) {
        if (!extra.empty()) return fmt::format(" AND (b.unitid IN ({0})", units) + extra + ")";
        return fmt::format(" AND b.unitid IN ({0})", units);
    }
    // Without a tree filter only the new keywords are listed.
    return ReplaceAll(extra, "OR", "AND");
}

// Runs `statements` in one write transaction. The failure text is shown only after the rollback
// and the close, since a message box waits for the user and the lock would wait with it.
template <typename Statements>
bool RunDeletes(const std::string& dbPath, UserNotifier& notifier, const char* failureText,
                Statements statements) {
    // The connection and transaction live only inside this lambda, so both are gone before the
    // message. `statements` must return false on a failed step so that the commit is skipped.
    const bool deleted = [&] {
        DbConnection db;
        if (!db.open(dbPath)) return false;
        WriteTransaction transaction(db);
        return transaction.begun() && statements(db) && transaction.commit();
    }();
    if (!deleted) notifier.showMessage(failureText);
    return deleted;
}

// The add transaction alone, so that its lock and connection are gone when the caller shows a
// message. Counts into `outcome`; false when nothing was stored.
bool InsertPaidKeywords(const std::string& dbPath, const std::vector<PaidKeywordEntry>& entries,
                        AddOutcome& outcome) {
    DbConnection db;
    if (!db.open(dbPath)) return false;
    {
        // The inner block ends the transaction, and the resolver and insert statements with it,
        // before the tree is read again.
        WriteTransaction transaction(db);
        if (!transaction.begun()) return false;
        int lastKeywordId = ReadSingleInt(db, "SELECT max(keywordId) FROM keyword");
        // Every keyword added by this call gets an id above this value, which fits the
        // newKeywordsAfter filter of listPaidKeywords.
        outcome.newIdsAfter = lastKeywordId;

        TreeResolver tree(db);
        DbStatement insert(db,
                           "INSERT INTO keyword (keyword,unit,plan,keywordId,unitid) "
                           "VALUES (?,?,?,?,?)");
        for (const PaidKeywordEntry& entry : entries) {
            const std::string keyword = records_detail::StoredKeyword(entry.keyword);
            if (keyword.empty()) continue;
            // Blank plan or unit names fall back to the default name. The resolved names are also
            // the texts stored in the keyword row.
            const std::string& plan = NameOrDefault(entry.plan);
            const std::string& unit = NameOrDefault(entry.unit);
            const auto planId = tree.planId(plan);
            // A failed lookup or insert returns before the commit, so nothing of the batch is
            // kept, tree rows included.
            if (!planId) return false;
            const auto unitId = tree.unitId(*planId, unit);
            if (!unitId) return false;
            insert.bindText(1, keyword);
            insert.bindText(2, unit);
            insert.bindText(3, plan);
            // The id is used up before the insert, so a duplicate leaves its id unused.
            insert.bindInt(4, ++lastKeywordId);
            insert.bindInt(5, *unitId);
            const auto result = records_detail::StepInsert(db, insert);
            if (result == records_detail::InsertResult::Failed) return false;
            if (result == records_detail::InsertResult::Duplicate)
                ++outcome.skipped;
            else
                ++outcome.added;
        }
        if (!transaction.commit()) return false;
    }
    // The tree is read again on the same connection after the commit. A failed read only leaves
    // the published tree as it was; the add still counts as done.
    TreeReadError ignored;
    if (const auto plans = ReadTree(db, ignored)) PublishTreeItems(*plans);
    return true;
}

// Runs one statement with `id` bound to its first parameter.
bool RunWithId(DbConnection& db, const char* sql, int id) {
    DbStatement statement(db, sql);
    statement.bindInt(1, id);
    return StepSucceeded(statement.step());
}

}  // namespace

std::optional<std::vector<TreePlan>> loadTree(const std::string& dbPath, UserNotifier& notifier) {
    // Starts as Plans, so a database that cannot be opened, where ReadTree never runs, shows the
    // general tree message.
    TreeReadError error = TreeReadError::Plans;
    std::optional<std::vector<TreePlan>> plans;
    {
        DbConnection db;
        if (db.open(dbPath)) plans = ReadTree(db, error);
    }
    if (!plans) {
        notifier.showMessage(error == TreeReadError::Units ? kTreeUnitsReadFailed
                                                           : kTreeReadFailed);
        return std::nullopt;
    }
    PublishTreeItems(*plans);
    return plans;
}

std::optional<std::vector<NamedId>> loadPlanChoices(const std::string& dbPath,
                                                    UserNotifier& notifier) {
    std::optional<std::vector<NamedId>> choices;
    // The connection lives only in the if statement, so it is closed before the message. A failed
    // open leaves choices empty and shows the message too.
    if (DbConnection db; db.open(dbPath)) {
        // Ordered by name for the choice list, while the tree is ordered by id.
        DbStatement select(db, "SELECT planid, plan FROM plan order by plan");
        choices = ReadChoices(select);
    }
    if (!choices) notifier.showMessage(kTreeReadFailed);
    return choices;
}

std::optional<std::vector<NamedId>> loadUnitChoices(const std::string& dbPath, int planId,
                                                    UserNotifier& notifier) {
    std::optional<std::vector<NamedId>> choices;
    if (DbConnection db; db.open(dbPath)) {
        DbStatement select(db, "SELECT unitid, unit FROM unit WHERE planid = ? ORDER BY unitid");
        select.bindInt(1, planId);
        choices = ReadChoices(select);
    }
    if (!choices) notifier.showMessage(kUnitChoicesReadFailed);
    return choices;
}

AddOutcome addPaidKeywords(const std::string& dbPath, const std::vector<PaidKeywordEntry>& entries,
                           UserNotifier& notifier, AddCommitted onCommitted) {
    AddOutcome outcome;
    // Counted with the same StoredKeyword test the insert loop uses, so requested covers exactly
    // the entries the add tries to insert.
    for (const PaidKeywordEntry& entry : entries)
        if (!records_detail::StoredKeyword(entry.keyword).empty()) ++outcome.requested;
    if (!InsertPaidKeywords(dbPath, entries, outcome)) {
        notifier.showMessage(kAddFailed);
        // A fresh outcome, so neither the counts nor newIdsAfter of the failed add reach the
        // caller.
        AddOutcome failed;
        failed.requested = outcome.requested;
        return failed;
    }
    outcome.committed = true;
    if (onCommitted) onCommitted(outcome);
    notifier.showMessage(outcome.skipped == 0 ? kAddFinished : kAddPartlySkipped);
    return outcome;
}

namespace {

// The keywords the tree clause selects.
std::string PaidSelection(const std::string& treeClause) {
    // An inner join, so a keyword whose unit, or whose unit's plan, has no row is never listed.
    // The tree clause comes after the join conditions, which is why it starts with AND.
    return "(SELECT a.*, b.unitid, b.unit, c.planid, c.plan FROM keyword a, unit b, plan c "
           "\t\t\t\t\t\t  WHERE a.unitid=b.unitid AND b.planid=c.planid" +
           treeClause + ")";
}

// Those keywords joined with their results, a keyword's rows together; the sort texts are
// checked by the caller.
std::string PaidListQuery(const std::string& treeClause, std::string_view column,
                          std::string_view direction) {
    // Columns 0 to 7 are keywordId, keyword, unit, plan, time, rank, url and rankNum. StartPaidRow
    // reads 1 to 3 and the reader takes 4 to 7. As in the natural list, "{0}, url ASC" appends the
    // url order.
    return fmt::format(
        "{0}, url ASC",
        "SELECT DISTINCT key.keywordId,key.keyword,key.unit,key.plan,key.time,link.rank,link.url,"
        "link.rankNum FROM \t\t\t\t\t\t  " +
            PaidSelection(treeClause) +
            " AS key LEFT JOIN semrank AS link ON key.keywordId=link.keywordId ORDER BY " +
            std::string(column) + " " + std::string(direction));
}

void StartPaidRow(PaidKeywordRow& row, const DbStatement& source) {
    row.keyword = source.columnText(1);
    row.unit = source.columnText(2);
    row.plan = source.columnText(3);
}

// The keywords the tree clause selects, with their results; see listPaidKeywords.
std::optional<PaidList> ListPaidRows(const std::string& dbPath, const std::string& treeClause,
                                     const std::vector<std::string>& siteColumns,
                                     std::string_view column, std::string_view direction) {
    if (!records_detail::IsSafeSortColumn(column) ||
        !records_detail::IsSafeSortDirection(direction))
        return std::nullopt;
    PaidList list;
    DbConnection db;
    if (!db.open(dbPath)) return std::nullopt;

    // The count uses the same selection and serves only to reserve space; unlike the natural list,
    // a count of zero still runs the join.
    const int count =
        ReadSingleInt(db, "SELECT COUNT(*) FROM \t\t\t\t\t\t  " + PaidSelection(treeClause));
    if (count > 0) list.rows.reserve(static_cast<std::size_t>(count));

    DbStatement select(db, PaidListQuery(treeClause, column, direction));
    const records_detail::SitePlacer placer(siteColumns);
    const auto queried =
        records_detail::ReadGroupedRows(select, placer, 4, 5, 6, 7, list.rows, StartPaidRow);
    if (!queried) return std::nullopt;
    list.queriedCount = *queried;
    return list;
}

}  // namespace

std::optional<PaidList> listPaidKeywords(const std::string& dbPath, const std::vector<int>& planIds,
                                         const std::vector<int>& unitIds,
                                         std::optional<int> newKeywordsAfter,
                                         const std::vector<std::string>& siteColumns,
                                         std::string_view column, std::string_view direction) {
    // With no filter at all nothing would be listed, so the database is not opened. The sort texts
    // are still checked, so invalid ones give nullopt here as well.
    if (planIds.empty() && unitIds.empty() && !newKeywordsAfter) {
        if (!records_detail::IsSafeSortColumn(column) ||
            !records_detail::IsSafeSortDirection(direction))
            return std::nullopt;
        return PaidList{};
    }
    return ListPaidRows(dbPath, FilterClause(planIds, unitIds, newKeywordsAfter), siteColumns,
                        column, direction);
}

bool forEachPaidRow(const std::string& dbPath, const std::vector<int>& planIds,
                    const std::vector<int>& unitIds, const std::vector<std::string>& siteColumns,
                    const std::function<bool(const PaidKeywordRow&)>& use) {
    // No plans and no units select nothing. That counts as a finished read: true, and `use` is
    // never called.
    if (planIds.empty() && unitIds.empty()) return true;
    DbConnection db;
    if (!db.open(dbPath)) return false;
    DbStatement select(db,
                       PaidListQuery(FilterClause(planIds, unitIds, std::nullopt), "id", "ASC"));
    const records_detail::SitePlacer placer(siteColumns);
    return records_detail::StreamGroupedRows<PaidKeywordRow>(
               select, placer, 4, 5, 6, 7, StartPaidRow,
               [&use](const PaidKeywordRow& row) { return use(row); })
        .has_value();
}

std::optional<PaidList> listEveryPaidKeyword(const std::string& dbPath,
                                             const std::vector<std::string>& siteColumns) {
    // An empty tree clause lists every keyword whose unit and plan both exist.
    return ListPaidRows(dbPath, "", siteColumns, "id", "ASC");
}

bool deletePaidKeywords(const std::string& dbPath, const std::vector<PaidKeywordKey>& keywords,
                        UserNotifier& notifier) {
    // Each key deletes its keyword row by text, unit and plan, and its results by id. A failed
    // step stops before the commit.
    return RunDeletes(dbPath, notifier, kDeleteKeywordsFailed, [&](DbConnection& db) {
        DbStatement deleteKeyword(db, "DELETE FROM keyword WHERE keyword=? AND unit=? AND plan=?");
        DbStatement deleteResults(db, "DELETE FROM semrank WHERE keywordId=?");
        for (const PaidKeywordKey& key : keywords) {
            deleteKeyword.bindText(1, key.keyword);
            deleteKeyword.bindText(2, key.unit);
            deleteKeyword.bindText(3, key.plan);
            if (!records_detail::StepAndReset(deleteKeyword)) return false;
            deleteResults.bindInt(1, key.keywordId);
            if (!records_detail::StepAndReset(deleteResults)) return false;
        }
        return true;
    });
}

bool deleteUnit(const std::string& dbPath, int unitId, UserNotifier& notifier) {
    // The unit's keywords and the unit are deleted in one transaction, keywords first; if either
    // step fails, neither deletion is kept.
    return RunDeletes(dbPath, notifier, kDeleteFailed, [unitId](DbConnection& db) {
        return RunWithId(db, "DELETE FROM keyword WHERE unitid=?", unitId) &&
               RunWithId(db, "DELETE FROM unit WHERE unitid=?", unitId);
    });
}

bool deletePlan(const std::string& dbPath, int planId, UserNotifier& notifier) {
    return RunDeletes(dbPath, notifier, kDeleteFailed, [planId](DbConnection& db) {
        // Read inside the transaction, so a unit added meanwhile loses its keywords too.
        std::vector<int> unitIds;
        {
            DbStatement select(db, "SELECT unitid FROM unit WHERE planid=? ORDER BY unitid");
            select.bindInt(1, planId);
            int rc = select.step();
            for (; rc == kSqliteRow; rc = select.step()) unitIds.push_back(select.columnInt(0));
            if (rc != kSqliteDone) return false;
        }
        DbStatement deleteKeywords(db, "DELETE FROM keyword WHERE unitid=?");
        // Keywords are deleted unit by unit, before the units and the plan themselves.
        for (const int unitId : unitIds) {
            deleteKeywords.bindInt(1, unitId);
            if (!records_detail::StepAndReset(deleteKeywords)) return false;
        }
        return RunWithId(db, "DELETE FROM unit WHERE planid=?", planId) &&
               RunWithId(db, "DELETE FROM plan WHERE planid=?", planId);
    });
}

bool clearPaidResults(const std::string& dbPath) {
    DbConnection db;
    if (!db.open(dbPath)) return false;
    // A single statement, run without an explicit transaction.
    DbStatement statement(db, "DELETE FROM semrank");
    return StepSucceeded(statement.step());
}

}  // namespace velquist
