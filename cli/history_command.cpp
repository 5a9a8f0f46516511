/*
 * Registers the history command and its changes, passed and prune actions, and turns each into a
 * read of the rank-history database. All four share one HistoryArguments object. Each run callback
 * sets the action from its subcommand's name, or leaves it empty for the bare command, and calls
 * RunHistory. RunHistory checks the text arguments, prepares the database and dispatches to
 * PrintSeries, PrintChanges, PrintPasses or Prune. The series path reads the key list first, then
 * one keyword's series at a time, and drives SeriesPrinter in the order begin, keyword per
 * non-empty series, end. The other readers load all their rows into a Table and print it in the
 * context's format.
 */
#include <fmt/format.h>
#include <json/json.h>

#include <algorithm>
#include <ostream>

#include "cli/commands.h"
#include "records/rank_history.h"
#include "records/rank_types.h"
#include "records/serp_analysis.h"
#include "records/site_records.h"

namespace velquist::cli {

namespace {

// Shared by the key-list read and each per-keyword series read, so the user sees one message
// whichever read failed.
constexpr const char* kReadFailed = "velquist: the rank history could not be read";

// A rank counted afterwards from a kept result page, for a site added after the check.
constexpr const char* kComputedMark = "（由保存的搜索结果推算）";

// Natural keywords are titled by the keyword alone; a paid one also names its plan and unit, e.g.
// keyword 鲜花 in plan A, unit B gives "鲜花 [A / B]".
std::string KeywordTitle(const HistoryKey& key) {
    if (key.kind == RankKind::Natural) return key.keyword;
    return key.keyword + " [" + key.plan + " / " + key.unit + "]";
}

// Prints the series keyword by keyword, so even the whole history never sits in memory at once.
class SeriesPrinter {
  public:
    SeriesPrinter(CliContext& context, bool paid) : m_context(context), m_paid(paid) {}

    // The paid TSV heading has two more columns, plan and unit, matching the lead keyword()
    // writes. JSON opens the array that end() closes, so begin must run before any keyword call
    // and end after the last one.
    void begin() {
        std::ostream& out = *m_context.out;
        if (m_context.format == OutputFormat::Tsv)
            out << (m_paid ? "关键词\t推广计划\t推广单元\t网址\t查询时间\t排名\t推算\n"
                           : "关键词\t网址\t查询时间\t排名\t推算\n");
        if (m_context.format == OutputFormat::Json) out << '[';
    }

    // Text prints a titled table per keyword. TSV writes one line per check, with the keyword,
    // plus plan and unit when paid, repeated at its start. JSON writes one object per site holding
    // all of that site's checks.
    void keyword(const HistoryKey& key, const std::vector<SiteSeries>& series) {
        std::ostream& out = *m_context.out;
        switch (m_context.format) {
            case OutputFormat::Text: {
                Table table{{"网址", "查询时间", "排名"}, {}};
                for (const auto& site : series)
                    for (const auto& point : site.points)
                        table.rows.push_back(
                            {site.url, FormatLocalTime(point.time),
                             ShownRankText(point) + (point.computed ? kComputedMark : "")});
                // m_printed++ is zero only for the first keyword, so every title but the first is
                // preceded by a blank line.
                out << (m_printed++ ? "\n" : "") << ScreenText(KeywordTitle(key)) << '\n';
                PrintTable(out, table, OutputFormat::Text);
                break;
            }
            case OutputFormat::Tsv: {
                // The lead is built once per keyword and repeated at the start of each check's
                // line.
                std::string lead = TsvCell(key.keyword) + '\t';
                if (m_paid) lead += TsvCell(key.plan) + '\t' + TsvCell(key.unit) + '\t';
                for (const auto& site : series)
                    for (const auto& point : site.points)
                        out << lead << TsvCell(site.url) << '\t' << FormatLocalTime(point.time)
                            << '\t' << TsvCell(ShownRankText(point)) << '\t'
                            << (point.computed ? "是" : "") << '\n';
                break;
            }
            case OutputFormat::Json:
                for (const auto& site : series) {
                    Json::Value object(Json::objectValue);
                    object["keyword"] = key.keyword;
                    if (m_paid) {
                        object["plan"] = key.plan;
                        object["unit"] = key.unit;
                    }
                    object["site"] = site.url;
                    Json::Value points(Json::arrayValue);
                    for (const auto& point : site.points) {
                        Json::Value entry(Json::objectValue);
                        entry["time"] = FormatLocalTime(point.time);
                        entry["rank"] = ShownRankText(point);
                        // Result pages the check read; null for checks stored before it was kept.
                        entry["pages"] = point.pagesRead > 0 ? Json::Value(point.pagesRead)
                                                             : Json::Value(Json::nullValue);
                        entry["computed"] = point.computed;
                        points.append(entry);
                    }
                    object["series"] = points;
                    // The first object follows "[" after a newline and each later one follows
                    // ",\n", so every object starts on its own line.
                    out << (m_printed++ ? ",\n" : "\n") << JsonText(object, "");
                }
                break;
        }
    }

    // With nothing printed the array closes straight after its "[" as "[]"; otherwise "]" gets its
    // own line. Text and TSV need no closing.
    void end() {
        if (m_context.format == OutputFormat::Json) *m_context.out << (m_printed ? "\n]\n" : "]\n");
    }

  private:
    CliContext& m_context;
    const bool m_paid;
    // Counts printed keywords in text mode and site objects in JSON mode; only whether it is still
    // zero is ever tested.
    int m_printed = 0;
};

// The address --site names: a listed site by address or number, else the text itself, which
// may be a site removed since its checks. nullopt (refused) when no check holds it either.
std::optional<std::string> ResolveSite(CliContext& context, RankHistoryReader& reader,
                                       const std::string& site) {
    // The site list is tried first, so a listed number or address yields the stored URL. If the
    // list cannot be loaded or lacks the site, the text itself is accepted only when the history
    // still has checks for it. A failed knowsSite read counts as unknown.
    const auto sites = LoadSitesForSettings(context.paths.databasePath);
    if (sites)
        if (const auto index = FindSite(*sites, site)) return (*sites)[*index].url;
    if (reader.knowsSite(site).value_or(false)) return site;
    return std::nullopt;
}

int PrintSeries(CliContext& context, bool paid, const std::vector<std::string>& named,
                const std::optional<std::string>& site, std::int64_t since) {
    RankHistoryReader reader(context.paths.databasePath);
    const RankKind kind = paid ? RankKind::Paid : RankKind::Natural;
    const auto known = reader.keywords(kind);
    if (!known) return context.refuse(kReadFailed);
    std::vector<HistoryKey> keys;
    // With no keyword named, every stored key of this kind is shown, in the order the reader
    // returns them.
    if (named.empty()) keys = *known;
    // One named keyword may match several keys, such as a paid keyword under several plans and
    // units. Each key is added once, and a name that adds no new key is refused, so the series
    // only starts when every name was usable.
    for (const auto& keyword : named) {
        const std::size_t before = keys.size();
        for (const auto& key : *known)
            if (key.keyword == keyword && std::find(keys.begin(), keys.end(), key) == keys.end())
                keys.push_back(key);
        if (keys.size() == before)
            return context.refuse("velquist: no history for keyword " + keyword);
    }
    std::optional<std::string> url;
    // The site is resolved before begin(), so a bad --site is refused before any output is
    // written.
    if (site) {
        url = ResolveSite(context, reader, *site);
        if (!url)
            return context.refuse("velquist: no site " + *site + " (see: velquist sites list)");
    }

    SeriesPrinter printer(context, paid);
    printer.begin();
    for (const auto& key : keys) {
        // Reading one keyword's series at a time keeps memory to that keyword; `since` drops
        // checks older than the cutoff.
        auto series = reader.series(key, since);
        if (!series) return context.refuse(kReadFailed);
        // Filtering to the resolved URL can empty a keyword's series, and then the keyword prints
        // nothing, not even its title.
        if (url) std::erase_if(*series, [&](const SiteSeries& s) { return s.url != *url; });
        if (!series->empty()) printer.keyword(key, *series);
    }
    printer.end();
    return kExitOk;
}

// Unlike the series, `since` stays optional here and is handed on as is to LoadRankChanges.
int PrintChanges(CliContext& context, bool paid, std::optional<std::int64_t> since) {
    const auto changes = LoadRankChanges(context.paths.databasePath,
                                         paid ? RankKind::Paid : RankKind::Natural, since);
    if (!changes) return context.refuse(kReadFailed);
    Table table;
    // Headings and JSON keys are built side by side, so each row below must push its cells in the
    // same order and number; paid tables insert plan and unit after the keyword in all three.
    table.headings = {"关键词"};
    table.jsonKeys = {{"keyword"}};
    if (paid) {
        table.headings.insert(table.headings.end(), {"推广计划", "推广单元"});
        table.jsonKeys.insert(table.jsonKeys.end(), {{"plan"}, {"unit"}});
    }
    table.headings.insert(table.headings.end(),
                          {"网址", "原排名", "新排名", "变化", "原查询时间", "新查询时间"});
    table.jsonKeys.insert(
        table.jsonKeys.end(),
        {{"site"}, {"oldRank"}, {"newRank"}, {"change"}, {"oldTime"}, {"newTime"}});
    for (const auto& change : *changes) {
        std::vector<std::string> row = {change.key.keyword};
        if (paid) row.insert(row.end(), {change.key.plan, change.key.unit});
        // Each change contributes the site, both rank texts, the text RankChangeText derives from
        // the pair, and both check times.
        row.insert(row.end(), {change.url, change.before.rankText, change.after.rankText,
                               RankChangeText(change), FormatLocalTime(change.before.time),
                               FormatLocalTime(change.after.time)});
        table.rows.push_back(std::move(row));
    }
    PrintTable(*context.out, table, context.format);
    return kExitOk;
}

int PrintPasses(CliContext& context, bool paid, std::optional<std::int64_t> since) {
    const RankKind kind = paid ? RankKind::Paid : RankKind::Natural;
    // Without --since the cutoff is kEarliestTime, so every recorded pass is loaded.
    const auto events =
        LoadPassedEvents(context.paths.databasePath, kind, since.value_or(kEarliestTime));
    if (!events) return context.refuse("velquist: the kept result pages could not be read");
    Table table;
    table.headings = {"关键词"};
    table.jsonKeys = {{"keyword"}};
    if (paid) {
        table.headings.insert(table.headings.end(), {"推广计划", "推广单元"});
        table.jsonKeys.insert(table.jsonKeys.end(), {{"plan"}, {"unit"}});
    }
    table.headings.insert(table.headings.end(),
                          {"我的网站", "超越者", "我的原排名", "我的新排名", "超越者原排名",
                           "超越者新排名", "原查询时间", "新查询时间"});
    // Natural places are numbers; paid ones are slots such as "左3".
    table.jsonKeys.insert(table.jsonKeys.end(), {{"site"},
                                                 {"domain"},
                                                 {"siteBefore", !paid},
                                                 {"siteAfter", !paid},
                                                 {"otherBefore", !paid},
                                                 {"otherAfter", !paid},
                                                 {"oldTime"},
                                                 {"newTime"}});
    for (const auto& event : *events) {
        std::vector<std::string> row = {event.key.keyword};
        if (paid) row.insert(row.end(), {event.key.plan, event.key.unit});
        row.insert(row.end(),
                   {event.site, event.domain, KeptPositionText(kind, event.siteBefore),
                    KeptPositionText(kind, event.siteAfter),
                    event.otherBefore ? KeptPositionText(kind, *event.otherBefore) : "",
                    KeptPositionText(kind, event.otherAfter), FormatLocalTime(event.timeBefore),
                    FormatLocalTime(event.timeAfter)});
        table.rows.push_back(std::move(row));
    }
    PrintTable(*context.out, table, context.format);
    return kExitOk;
}

// beforeText only appears in the message, e.g. "removed 12 history rows from before 2020-01-01";
// the cutoff itself is the parsed time.
int Prune(CliContext& context, const std::string& beforeText, std::int64_t before) {
    const auto removed = PruneRankHistory(context.paths.databasePath, before);
    if (!removed) return context.refuse("velquist: the rank history could not be pruned");
    context.inform(fmt::format("removed {} history rows from before {}", *removed, beforeText));
    return kExitOk;
}

}  // namespace

// What "history [changes|prune]" was given; the parser has checked which options go with which.
struct HistoryArguments {
    std::string action;  // empty: the series
    bool paid = false;
    std::optional<std::string> site;
    std::optional<std::string> sinceText;
    std::optional<std::string> beforeText;
    // Positional keywords; only the series uses them.
    std::vector<std::string> keywords;
};

int RunHistory(CliContext& context, const HistoryArguments& args) {
    const bool paid = args.paid;
    const auto& site = args.site;
    const auto& sinceText = args.sinceText;
    const auto& beforeText = args.beforeText;
    const std::string& action = args.action;
    const std::vector<std::string>& rest = args.keywords;
    // Prune requires --before, and its validator accepts only text ParseLocalTime can parse. So
    // beforeText and before are always set when the action is prune, which Prune's dereferences
    // rely on.
    const std::optional<std::int64_t> since =
        sinceText ? ParseLocalTime(*sinceText) : std::optional<std::int64_t>();
    const std::optional<std::int64_t> before =
        beforeText ? ParseLocalTime(*beforeText) : std::optional<std::int64_t>();
    // The text checks run before the database is prepared, so a bad keyword or site is refused
    // without opening it.
    if (const auto bad = FindUnusableText(rest, "keyword"))
        return context.refuse("velquist: " + *bad);
    if (site)
        if (const auto bad = FindUnusableText({*site}, "site"))
            return context.refuse("velquist: " + *bad);

    // A failed preparation returns kExitRefused here with no message of its own.
    if (!context.prepareDatabase()) return kExitRefused;
    if (action == "prune") return Prune(context, *beforeText, *before);
    if (action == "changes") return PrintChanges(context, paid, since);
    if (action == "passed") return PrintPasses(context, paid, since);
    // Without --since the series starts at kEarliestTime, i.e. the whole history.
    return PrintSeries(context, paid, rest, site, since.value_or(kEarliestTime));
}

// The check leaves the text unchanged. An empty string is CLI11's sign of success and any other
// string becomes its error message; "date" is the validator's name.
CLI::Validator DateValidator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return ParseLocalTime(text) ? "" : "takes YYYY-MM-DD or \"YYYY-MM-DD HH:MM:SS\"";
        },
        "", "date");
}

void AddHistoryCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* history = line.addCommand(
        line.root(), "history", "every stored check: series, changes, passes, pruning",
        "Every check a query stores is also kept in the rank history, which survives restarts "
        "(the live\nresults are cleared at every start and before each run of their kind).\n\n"
        "Without an action: each keyword's series per site, the time of every check and its "
        "rank. All\nkeywords with history when none is named; with --paid a keyword shows under "
        "every plan and\nunit it is in. \"不在前N页\": a check of N pages did not find a site "
        "whose rank before was\non a later page; it was not looked for there.");
    const std::string dates =
        "DATE is YYYY-MM-DD (midnight) or \"YYYY-MM-DD HH:MM:SS\", in local time.";
    history->footer(dates);
    // At most one action; none selects the keyword series.
    history->require_subcommand(0, 1);
    line.nameChoices(*history, "action");
    const CLI::Validator date = DateValidator();
    auto args = std::make_shared<HistoryArguments>();
    CLI::Option* paid = history->add_flag("--paid", args->paid, "the paid keywords");
    CLI::Option* site =
        history
            ->add_option("--site", args->site,
                         "only this site: its address or its number in \"sites list\"")
            ->option_text("SITE");
    CLI::Option* since =
        history
            ->add_option("--since", args->sinceText,
                         "history: only checks from DATE on. changes: compare with each site's "
                         "rank at\nDATE (its last check before then, else its first one after), "
                         "leaving out\nkeywords not checked since DATE. passed: the passes whose "
                         "later check "
                         "is from\nDATE on")
            ->option_text("DATE")
            ->check(date);
    // Keywords are positional, so after the options every remaining word is a keyword to show.
    CLI::Option* keywords = history->add_option("keyword", args->keywords,
                                                "the keywords whose series to show (default: all)");

    CLI::App* changes = line.addCommand(
        *history, "changes", "the sites whose rank moved at their keyword's last check",
        "The sites whose rank moved between their keyword's last two checks, best gains first, "
        "with the\nold and the new rank. Ranks order by number (a paid left slot before every "
        "right one) and \"无\"\ncomes below every rank, so a site newly found is the biggest "
        "gain and a site newly lost the\nbiggest loss. \"查询失败\" and \"不在前N页\" are no rank: "
        "a "
        "site whose latest check is one\nis left out, and such a check before it is passed over "
        "for the last one that finished.");
    CLI::App* passed = line.addCommand(
        *history, "passed", "the domains that came above your sites",
        "Between two consecutive kept checks of a keyword, every domain that was below a "
        "promotion site,\nor not on the pages read, and stands above it at the later check: "
        "the keyword, the site, the\ndomain, both places before and after (the domain's place "
        "before is empty when it was not on\nthe pages read) and the times of both checks. "
        "Failed checks keep no page and are passed over.\nA later check that did not read the "
        "page of the site's place before shows no pass, and a site\nnot found by the later "
        "check has dropped rather than been passed. With --since, the passes\nwhose later "
        "check is from DATE on.");
    CLI::App* prune = line.addCommand(*history, "prune", "removes old checks",
                                      "Removes every check made before DATE.");
    // Each action repeats the date footer, since --since and --before take the same DATE form.
    for (CLI::App* command : {changes, passed, prune}) command->footer(dates);
    prune->add_option("--before", args->beforeText, "the checks made before DATE")
        ->option_text("DATE")
        ->check(date)
        ->required();
    // --site and keywords select series only, so changes and passed reject them. Prune takes only
    // --before, so all four shared options are barred from it.
    for (CLI::Option* option : {site, keywords}) {
        line.notFor(option, changes);
        line.notFor(option, passed);
    }
    for (CLI::Option* option : {paid, site, since, keywords}) line.notFor(option, prune);
    // The callbacks share one args object. Each action writes its name into it before running,
    // while the bare history command leaves the action empty so RunHistory prints the series.
    for (CLI::App* command : {history, changes, passed, prune})
        table.runs(command, [&context = table.context, args, command, history] {
            if (command != history) args->action = command->get_name();
            return RunHistory(context, *args);
        });
}

}  // namespace velquist::cli
