/*
 * Implements "serp", which prints the result rows a check kept for one keyword, with each row's
 * movement since the check kept before it. RunSerp checks the keyword and finds the one history
 * key of the right kind that matches the keyword and any --plan and --unit. It then loads the kept
 * check at or before --at, together with the previous one, and loads the sites. PrintKeptCheck
 * builds the table and, in text format, a title line. Every failure on that path is a refusal with
 * its own message.
 */
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "cli/commands.h"
#include "records/kept_pages.h"
#include "records/rank_history.h"
#include "records/site_records.h"

namespace velquist::cli {

namespace {

// Shared by the failed keyword lookup and the failed kept-check load.
constexpr const char* kReadFailed = "velquist: the kept result pages could not be read";

// What "serp" was given.
struct SerpArguments {
    bool paid = false;
    std::string keyword;
    // --at as typed; the parser has already checked that ParseLocalTime accepts it.
    std::optional<std::string> atText;
    std::optional<std::string> plan;
    std::optional<std::string> unit;
};

// A row's place for comparing two checks: natural, its position; paid, its column and slot.
struct Place {
    // For a paid row, page holds the column and position the slot within it; the printed slot text
    // is built from the two.
    int page = 0;
    int position = 0;
};

// "▲3", "▼2", "新", or "" when the address stands where it stood. A paid slot that moved to the
// other column shows the arrow alone: slots of the two columns are not counted in one line.
std::string ChangeText(const KeptRow& row, const std::optional<Place>& before, bool paid) {
    // An address absent from the check before counts as new.
    if (!before) return "新";
    // A paid slot that went from page 2 to page 1 shows "▲" alone, since its number in one column
    // says nothing about the other.
    if (paid && before->page != row.page) return row.page < before->page ? "▲" : "▼";
    // Smaller positions are higher: before 5 and now 2 gives gain 3 and "▲3"; before 3 and now 5
    // gives "▼2".
    const int gain = before->position - row.position;
    if (gain == 0) return "";
    return fmt::format("{}{}", gain > 0 ? "▲" : "▼", gain > 0 ? gain : -gain);
}

int PrintKeptCheck(CliContext& context, const SerpArguments& args, const HistoryKey& key,
                   const KeptCheckLookup& lookup, const std::vector<PromotionSite>& sites) {
    const KeptCheck& check = *lookup.check;
    // The first place of each address in the check before: an address listed twice moves by
    // its first listing.
    std::map<std::string, Place> before;
    // try_emplace leaves the first entry in place, so a repeated address keeps its first place.
    if (lookup.previous)
        for (const KeptRow& row : lookup.previous->rows)
            before.try_emplace(row.address, Place{row.page, row.position});
    Table table;
    if (args.paid) {
        table.headings = {"位置", "网址", "域名", "我的网站", "变化"};
        table.jsonKeys = {{"slot"}, {"address"}, {"domain"}, {"mySite"}, {"change"}};
    } else {
        table.headings = {"排名", "页", "网址", "域名", "我的网站", "变化"};
        table.jsonKeys = {{"position", true}, {"page", true}, {"address"},
                          {"domain"},         {"mySite"},     {"change"}};
    }
    for (const KeptRow& row : check.rows) {
        std::optional<Place> was;
        if (const auto it = before.find(row.address); it != before.end()) was = it->second;
        // With no previous check at all the column stays empty, rather than marking every row new.
        const std::string change =
            lookup.previous ? ChangeText(row, was, args.paid) : std::string();
        std::vector<std::string> cells;
        // Paid rows get one slot cell and natural rows the position then the page, matching the
        // headings above.
        if (args.paid)
            cells.push_back(PaidSlotText(row.page, row.position));
        else
            cells.insert(cells.end(), {std::to_string(row.position), std::to_string(row.page)});
        cells.insert(cells.end(),
                     {row.address, row.domain, MatchingSites(sites, row.address, key.kind), change});
        table.rows.push_back(std::move(cells));
    }
    std::ostream& out = *context.out;
    if (context.format == OutputFormat::Text) {
        std::string title = key.keyword;
        if (args.paid) title += " [" + key.plan + " / " + key.unit + "]";
        title += "  " + FormatLocalTime(check.time);
        if (!args.paid) title += fmt::format("  前{}页", check.pagesRead);
        out << ScreenText(title) << '\n';
        // The note appears only when the keyword's latest check is newer than the one shown and
        // that latest check failed.
        if (lookup.lastCheckTime && *lookup.lastCheckTime > check.time && lookup.lastCheckFailed)
            out << ScreenText(fmt::format("该关键词最近一次查询（{}）失败，这是之前保存的搜索结果",
                                          FormatLocalTime(*lookup.lastCheckTime)))
                << '\n';
        // The table is still printed after this line, so an empty check shows its headings.
        if (check.rows.empty()) out << "（结果页上没有结果）\n";
    }
    PrintTable(out, table, context.format);
    return kExitOk;
}

int RunSerp(CliContext& context, const SerpArguments& args) {
    // The keyword is checked before the database is prepared, so unusable text is refused without
    // touching it.
    if (const auto bad = FindUnusableText({args.keyword}, "keyword"))
        return context.refuse("velquist: " + *bad);
    const std::optional<std::int64_t> at =
        args.atText ? ParseLocalTime(*args.atText) : std::optional<std::int64_t>();
    if (!context.prepareDatabase()) return kExitRefused;
    const RankKind kind = args.paid ? RankKind::Paid : RankKind::Natural;
    std::vector<HistoryKey> keys;
    {
        RankHistoryReader reader(context.paths.databasePath);
        const auto known = reader.keywords(kind);
        if (!known) return context.refuse(kReadFailed);
        // Natural keywords never carry --plan or --unit, since both options need --paid, so for
        // them only the keyword has to match.
        for (const HistoryKey& key : *known)
            if (key.keyword == args.keyword && (!args.plan || key.plan == *args.plan) &&
                (!args.unit || key.unit == *args.unit))
                keys.push_back(key);
    }
    if (keys.empty()) return context.refuse("velquist: no history for keyword " + args.keyword);
    // Several matches are refused rather than one being picked. Two paid units, for example, give
    // "(P1 / U1, P2 / U2)" in the message.
    if (keys.size() > 1) {
        std::string units;
        for (const HistoryKey& key : keys)
            units += (units.empty() ? "" : ", ") + key.plan + " / " + key.unit;
        return context.refuse("velquist: keyword " + args.keyword + " is in several units (" +
                              units + "): give --plan and --unit");
    }
    const auto lookup = LoadKeptCheck(context.paths.databasePath, keys.front(), at);
    if (!lookup) return context.refuse(kReadFailed);
    // A lookup without a check is split in two: a failed last check gets kLastCheckFailedText, and
    // otherwise the message names --at when one was given.
    if (!lookup->check) {
        if (lookup->lastCheckFailed)
            return context.refuse(std::string("velquist: ") + kLastCheckFailedText);
        return context.refuse("velquist: no kept result page for keyword " + args.keyword +
                              (args.atText ? " at or before " + *args.atText : std::string()));
    }
    const auto sites = LoadSitesForSettings(context.paths.databasePath);
    if (!sites) return context.refuse("velquist: the site list could not be read");
    return PrintKeptCheck(context, args, keys.front(), *lookup, *sites);
}

}  // namespace

void AddSerpCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* serp = line.addCommand(
        line.root(), "serp", "the result page a check kept",
        "Every check that finished keeps the results it read: the natural results of every page "
        "it read,\nor the ads of the first page. Shows those of the keyword's latest check, or "
        "of its last check\nat or before --at: each result's position (counted over the pages "
        "read, one per result;\npaid: 左/右 and the slot), page, address, its registrable domain, "
        "which of your sites it is,\nand how it moved since the check kept before (▲ up, ▼ "
        "down, 新 not listed then).\nA check that failed keeps nothing.");
    serp->footer("DATE is YYYY-MM-DD (midnight) or \"YYYY-MM-DD HH:MM:SS\", in local time.");
    auto args = std::make_shared<SerpArguments>();
    serp->add_flag("--paid", args->paid, "a paid keyword's ads");
    serp->add_option("--at", args->atText, "the last kept check at or before DATE")
        ->option_text("DATE")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // An empty string accepts the value; any other text becomes the parser's error.
                return ParseLocalTime(text) ? "" : "takes YYYY-MM-DD or \"YYYY-MM-DD HH:MM:SS\"";
            },
            "", "date"));
    CLI::Option* plan =
        serp->add_option("--plan", args->plan, "paid: the keyword's plan")->option_text("PLAN");
    CLI::Option* unit =
        serp->add_option("--unit", args->unit, "paid: the keyword's unit")->option_text("UNIT");
    // The parser refuses both options unless --paid is also given.
    for (CLI::Option* option : {plan, unit}) option->needs("--paid");
    serp->add_option("keyword", args->keyword, "the keyword")->required();
    table.runs(serp, [&context = table.context, args] { return RunSerp(context, *args); });
}

}  // namespace velquist::cli
