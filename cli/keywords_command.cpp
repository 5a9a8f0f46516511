/*
 * Registers the keywords command with its list, add and delete actions for natural keywords or,
 * with --paid, for the plan and unit tree. RunKeywords checks the whole batch first: plan and unit
 * names, every keyword, and that some keyword is not blank unless listing. When "-" is the only
 * argument, the keywords are read one a line from standard input. Only then does it prepare the
 * database and dispatch. Listing reloads the site list into process state, streams each row into a
 * RowSpool and replays it to the printer. Add and delete pass their batches to the record
 * functions and return finish's code.
 */
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>

#include "cli/commands.h"
#include "core/process_state.h"
#include "core/text.h"
#include "records/natural_records.h"
#include "records/paid_records.h"
#include "records/row_spool.h"
#include "records/site_records.h"
#include "records/text_decoding.h"

namespace velquist::cli {

namespace {

// Reads to the end of the stream, a last line without newline included. A trailing carriage return
// is cut so CRLF input gives the same keywords as LF. Blank lines are kept for RunKeywords to
// judge.
std::vector<std::string> ReadKeywordLines(std::istream& in) {
    std::vector<std::string> keywords;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        keywords.push_back(line);
    }
    return keywords;
}

struct SiteColumns {
    std::vector<std::string> all;      // every site, the list's column order
    std::vector<std::size_t> enabled;  // indexes into `all` of the columns shown
};

// The site list is reloaded and its count stored in process state before promotionSites is read,
// so the columns follow the fresh list. E.g. sites A (selected), B, C (selected) give all = A, B,
// C and enabled = 0, 2.
SiteColumns LoadSiteColumns(const std::string& db) {
    Process().siteColumnCount = ReloadSiteList(db);
    SiteColumns columns;
    for (const auto& site : Process().promotionSites()) {
        if (site.selected) columns.enabled.push_back(columns.all.size());
        columns.all.push_back(site.url);
    }
    return columns;
}

void AppendResults(std::vector<std::string>& row, const std::vector<SiteResult>& results,
                   const SiteColumns& columns) {
    // One cell per enabled column. A result list shorter than the column index gives an empty cell
    // rather than reading past its end.
    for (const std::size_t c : columns.enabled)
        row.push_back(c < results.size() ? results[c].rankText : std::string());
}

// The plan and unit ids a --plan/--unit filter names; all plans without a filter.
bool TreeFilter(CliContext& context, const std::optional<std::string>& plan,
                const std::optional<std::string>& unit, std::vector<int>& planIds,
                std::vector<int>& unitIds) {
    // A failed tree load returns false with no message here; callers exit with kExitRefused.
    const auto tree = loadTree(context.paths.databasePath, *context.notifier);
    if (!tree) return false;
    // With --unit, the ids of units so named are gathered from every plan passing the --plan test,
    // and planIds stays empty. Without --unit, the ids of the passing plans are gathered. A name
    // matching nothing leaves both lists empty.
    for (const auto& p : *tree) {
        if (plan && p.plan != *plan) continue;
        if (unit) {
            for (const auto& u : p.units)
                if (u.unit == *unit) unitIds.push_back(u.unitId);
        } else {
            planIds.push_back(p.planId);
        }
    }
    return true;
}

// The list goes through a spool file on its way out: the database read ends as soon as it
// would with the list in memory, however slowly the output is taken, and the memory stays that
// of one row whatever the length of the list.
int ListKeywords(CliContext& context, bool paid, const std::optional<std::string>& plan,
                 const std::optional<std::string>& unit) {
    const std::string& db = context.paths.databasePath;
    const SiteColumns columns = LoadSiteColumns(db);
    TableColumns table;
    RowSpool spool;
    if (!spool.isOpen()) return context.refuse("velquist: no temporary file for the list");
    std::vector<std::string> row;
    bool spooled = true;
    // keep records whether the append worked, and its result stops the row walk. `spooled` later
    // tells a full spool apart from a failed database read.
    auto keep = [&] {
        spooled = spool.append(row);
        return spooled;
    };
    if (!paid) {
        table.headings = {"编号", "关键词", "查询时间"};
        table.jsonKeys = {{"id", true}, {"keyword"}, {"time"}};
        table.jsonGroupKey = "ranks";
        for (const std::size_t c : columns.enabled) table.headings.push_back(columns.all[c]);
        const bool read = forEachNaturalRow(db, columns.all, [&](const NaturalKeywordRow& r) {
            row = {std::to_string(r.keywordId), r.keyword, r.time};
            AppendResults(row, r.sites, columns);
            return keep();
        });
        // A false result counts as a database failure only while the spool still took every row; a
        // walk the spool stopped falls through to the "full" refusal below.
        if (!read && spooled) return context.refuse("数据库打开失败！");
    } else {
        table.headings = {"编号", "关键词", "推广计划", "推广单元", "查询时间"};
        table.jsonKeys = {{"id", true}, {"keyword"}, {"plan"}, {"unit"}, {"time"}};
        table.jsonGroupKey = "ranks";
        for (const std::size_t c : columns.enabled) table.headings.push_back(columns.all[c]);
        std::vector<int> planIds;
        std::vector<int> unitIds;
        if (!TreeFilter(context, plan, unit, planIds, unitIds)) return kExitRefused;
        const bool read =
            forEachPaidRow(db, planIds, unitIds, columns.all, [&](const PaidKeywordRow& r) {
                row = {std::to_string(r.keywordId), r.keyword, r.plan, r.unit, r.time};
                AppendResults(row, r.sites, columns);
                return keep();
            });
        if (!read && spooled) return context.refuse("数据库打开失败！");
    }
    if (!spooled) return context.refuse("velquist: the temporary file of the list is full");
    // Rows come back from the spool through replay. The terminal width is asked for only when
    // writing to the real standard output; any other stream gets nullopt.
    const bool printed = PrintTableRows(
        *context.out, table, [&spool](const auto& use) { return spool.replay(use); },
        context.format, context.out == &std::cout ? TerminalColumns(STDOUT_FILENO) : std::nullopt);
    if (!printed)
        return context.refuse("velquist: the temporary file of the list could not be read");
    return kExitOk;
}

// The keywords arrive by value so the paid entries can move the strings instead of copying them.
int AddKeywords(CliContext& context, bool paid, const std::optional<std::string>& plan,
                const std::optional<std::string>& unit, std::vector<std::string> keywords) {
    AddOutcome outcome;
    if (!paid) {
        outcome = addNaturalKeywords(context.paths.databasePath, keywords, *context.notifier);
    } else {
        std::vector<PaidKeywordEntry> entries;
        entries.reserve(keywords.size());
        for (auto& k : keywords)
            entries.push_back({std::move(k), unit.value_or(""), plan.value_or("")});
        outcome = addPaidKeywords(context.paths.databasePath, entries, *context.notifier);
    }
    return context.finish(outcome.committed ? kExitOk : kExitRefused);
}

// Why a delete found nothing: "velquist: no stored keyword 鲜花 (see: velquist keywords list)".
std::string NoneStored(const std::vector<std::string>& names, bool paid,
                       const std::optional<std::string>& plan,
                       const std::optional<std::string>& unit) {
    std::string named;
    for (const auto& name : names) named += (named.empty() ? "" : ", ") + name;
    std::string where;
    if (plan) where += " in plan " + *plan;
    if (unit) where += " in unit " + *unit;
    return std::string("velquist: no stored ") + (paid ? "paid keyword " : "keyword ") + named +
           where +
           (paid ? " (see: velquist keywords list --paid)" : " (see: velquist keywords list)");
}

int DeleteKeywords(CliContext& context, bool paid, const std::optional<std::string>& plan,
                   const std::optional<std::string>& unit, const std::vector<std::string>& names) {
    const std::string& db = context.paths.databasePath;
    // A keyword typed as it was added finds it stored trimmed; one stored with its blanks by an
    // earlier version is still found by its exact text.
    std::set<std::string> wanted(names.begin(), names.end());
    // Both the raw and the ImportedText form of each name are wanted, and the set drops repeats,
    // so a name given twice is matched once.
    for (const auto& name : names) wanted.insert(ImportedText(name));
    if (!paid) {
        // A failed list load is handled like an empty list and ends in the "no stored keyword"
        // refusal.
        const auto list = loadNaturalList(db, {});
        std::vector<std::pair<int, std::string>> selected;
        if (list)
            for (const auto& r : list->rows)
                if (wanted.count(r.keyword)) selected.emplace_back(r.keywordId, r.keyword);
        if (selected.empty()) return context.refuse(NoneStored(names, false, plan, unit));
        return context.finish(
            deleteNaturalKeywords(db, selected, *context.notifier) ? kExitOk : kExitRefused);
    }
    std::vector<int> planIds;
    std::vector<int> unitIds;
    if (!TreeFilter(context, plan, unit, planIds, unitIds)) return kExitRefused;
    std::vector<PaidKeywordKey> selected;
    // With no plan or unit id, as when --plan names no plan, no list is read and the delete is
    // refused as not stored.
    if (!planIds.empty() || !unitIds.empty()) {
        const auto list = listPaidKeywords(db, planIds, unitIds, std::nullopt, {});
        if (list)
            for (const auto& r : list->rows)
                if (wanted.count(r.keyword))
                    selected.push_back({r.keywordId, r.keyword, r.unit, r.plan});
    }
    if (selected.empty()) return context.refuse(NoneStored(names, true, plan, unit));
    return context.finish(deletePaidKeywords(db, selected, *context.notifier) ? kExitOk
                                                                              : kExitRefused);
}

}  // namespace

// What "keywords list|add|delete" was given.
struct KeywordsArguments {
    bool paid = false;
    std::optional<std::string> plan;
    std::optional<std::string> unit;
    std::string action;
    std::vector<std::string> keywords;
};

int RunKeywords(CliContext& context, const KeywordsArguments& args) {
    const bool paid = args.paid;
    const auto& plan = args.plan;
    const auto& unit = args.unit;
    const std::string& action = args.action;
    std::vector<std::string> keywords = args.keywords;
    // The whole batch is checked before anything is opened, so a bad line changes nothing.
    const bool fromInput = keywords.size() == 1 && keywords[0] == "-";
    // "-" reads standard input only when it is the sole argument; beside other words it is just
    // keyword text.
    if (fromInput) keywords = ReadKeywordLines(std::cin);
    // This suffix ends every refusal given before the database is opened.
    const std::string nothingDone =
        action == "add" ? "; nothing was added" : "; nothing was deleted";
    for (const auto& [name, value] : {std::pair{"--plan", plan}, std::pair{"--unit", unit}})
        if (value && !IsValidUtf8(*value))
            return context.refuse(std::string("velquist: the name after ") + name +
                                  " is not valid UTF-8 text" + nothingDone);
    if (const auto bad = FindUnusableText(keywords, fromInput ? "input line" : "keyword"))
        return context.refuse("velquist: " + *bad + nothingDone);
    // A keyword is blank when TrimWhitespace leaves nothing. Listing takes no keywords, so only
    // add and delete need one that is not blank.
    const bool anyText = std::any_of(keywords.begin(), keywords.end(), [](const std::string& k) {
        return !TrimWhitespace(k).empty();
    });
    if (action != "list" && !anyText)
        return context.refuse(
            std::string("velquist: ") +
            (fromInput ? "standard input holds no keyword" : "the keywords given are blank") +
            nothingDone);
    // A failed preparation returns kExitRefused here with no message of its own.
    if (!context.prepareDatabase()) return kExitRefused;
    if (action == "list") return ListKeywords(context, paid, plan, unit);
    if (action == "add") return AddKeywords(context, paid, plan, unit, keywords);
    return DeleteKeywords(context, paid, plan, unit, keywords);
}

void AddKeywordsCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* command = line.addCommand(
        line.root(), "keywords", "manage natural keywords (--paid: the account tree)",
        "Natural keywords by default; --paid works on the account tree (plan > unit > keyword), "
        "where a\nplan or unit left out is \"默认\" when adding. Text must be UTF-8 without NUL "
        "bytes; one bad\nkeyword refuses the whole batch. The list shows each keyword's last ranks "
        "per enabled site.");
    // Exactly one action must be named.
    command->require_subcommand(1);
    line.nameChoices(*command, "action");
    auto args = std::make_shared<KeywordsArguments>();
    CLI::Option* paid = command->add_flag("--paid", args->paid, "the keywords of the account tree");
    command->add_option("--plan", args->plan, "paid: only the keywords of plan P (adding: plan P)")
        ->option_text("P")
        ->needs(paid);
    command->add_option("--unit", args->unit, "paid: only the keywords of unit U (adding: unit U)")
        ->option_text("U")
        ->needs(paid);
    const std::pair<const char*, const char*> actions[] = {
        {"list", "the keywords with their last ranks"},
        {"add", "adds keywords"},
        {"delete", "deletes stored keywords and their results"},
    };
    for (const auto& [name, summary] : actions) {
        CLI::App* action = line.addCommand(*command, name, summary);
        // List takes no keyword argument; add and delete require at least one.
        if (std::string(name) != "list")
            action
                ->add_option("keyword", args->keywords,
                             "the keywords (after \"--\" one may start with \"-\"); \"-\" "
                             "alone reads them\nfrom standard input, one a line")
                ->required();
        // Each action's callback writes its name into the shared args before running, so
        // RunKeywords sees the action that was typed.
        table.runs(action, [&context = table.context, args, name = std::string(name)] {
            args->action = name;
            return RunKeywords(context, *args);
        });
    }
}

}  // namespace velquist::cli
