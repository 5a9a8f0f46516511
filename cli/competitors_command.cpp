/*
 * Declares the "competitors" command and runs it. The options fill a shared CompetitorsArguments,
 * which the registered runner reads once the parser has chosen the command. The run turns the
 * dates into a period whose end is excluded, prepares the database and loads the competitor report
 * through LoadCompetitors. It then prints the rows as a JSON array or as a table, with figures
 * rounded to one decimal.
 */
#include <fmt/format.h>
#include <json/json.h>

#include <cmath>
#include <ctime>
#include <ostream>

#include "cli/commands.h"
#include "records/rank_history.h"
#include "records/serp_analysis.h"

namespace velquist::cli {

namespace {

// Default period length, counted back from the period's end in seconds: 30 * 24 * 3600 =
// 2,592,000.
constexpr std::int64_t kDefaultDays = 30;

// One decimal, and never "-0.0".
std::string OneDecimal(double value) {
    const double rounded = std::round(value * 10) / 10;
    // Rounding -0.04 gives -0.0, which compares equal to 0 and is replaced by 0.0, so the text is
    // "0.0".
    return fmt::format("{:.1f}", rounded == 0 ? 0.0 : rounded);
}

// Empty when there is nothing to compare against. Otherwise the value is signed: 2.46 gives
// "+2.5", and -0.03 rounds to -0.0, is replaced by 0.0 and shows as "+0.0".
std::string ChangeText(const std::optional<double>& change) {
    if (!change) return {};
    const double rounded = std::round(*change * 10) / 10;
    return fmt::format("{:+.1f}", rounded == 0 ? 0.0 : rounded);
}

std::string SitesText(const std::vector<std::string>& sites) {
    std::string text;
    // The emptiness check drops the leading space, so {"a", "b"} gives "a b".
    for (const auto& site : sites) text += (text.empty() ? "" : " ") + site;
    return text;
}

}  // namespace

struct CompetitorsArguments {
    bool paid = false;
    std::optional<std::string> sinceText;
    std::optional<std::string> untilText;
    std::size_t top = 0;  // 0: every domain
};

int RunCompetitors(CliContext& context, const CompetitorsArguments& args) {
    const RankKind kind = args.paid ? RankKind::Paid : RankKind::Natural;
    SerpPeriod period;
    // Without --until the end is one second past now, so a check made in the current second is
    // still inside the period. The dereference relies on DateValidator having accepted the text.
    period.until = args.untilText ? *ParseLocalTime(*args.untilText) : std::time(nullptr) + 1;
    period.since =
        args.sinceText ? *ParseLocalTime(*args.sinceText) : period.until - kDefaultDays * 24 * 3600;
    // Checked before the database is touched, so a bad range is a usage error and opens nothing.
    if (period.since >= period.until) return context.usageError("--since must be before --until");
    if (!context.prepareDatabase()) return kExitRefused;
    const auto report = LoadCompetitors(context.paths.databasePath, kind, period,
                                        args.top ? std::optional(args.top) : std::nullopt);
    if (!report) return context.refuse("velquist: the kept result pages could not be read");

    std::ostream& out = *context.out;
    if (context.format == OutputFormat::Json) {
        Json::Value rows(Json::arrayValue);
        for (const auto& row : report->rows) {
            Json::Value object(Json::objectValue);
            object["domain"] = row.domain;
            object["keywords"] = row.keywords;
            object["averagePosition"] =
                row.checks ? Json::Value(std::round(row.averagePosition * 10) / 10) : Json::Value();
            object["bestPosition"] =
                row.checks ? Json::Value(KeptPositionText(kind, row.best)) : Json::Value();
            object["visibility"] = std::round(row.visibility * 10) / 10;
            object["change"] =
                row.change ? Json::Value(std::round(*row.change * 10) / 10) : Json::Value();
            Json::Value sites(Json::arrayValue);
            for (const auto& site : row.sites) sites.append(site);
            object["sites"] = sites;
            rows.append(object);
        }
        out << JsonText(rows, "  ") << '\n';
        return kExitOk;
    }
    Table table{{"域名", "关键词数", "平均排名", "最佳排名", "可见度", "变化", "我的网站"}, {}};
    for (const auto& row : report->rows)
        table.rows.push_back({row.domain, std::to_string(row.keywords),
                              row.checks ? OneDecimal(row.averagePosition) : "",
                              row.checks ? KeptPositionText(kind, row.best) : "",
                              OneDecimal(row.visibility), ChangeText(row.change),
                              SitesText(row.sites)});
    PrintTable(out, table, context.format);
    // The note is shown only in text form, after an empty table, so other output forms carry data
    // alone.
    if (context.format == OutputFormat::Text && report->checks == 0)
        context.inform(fmt::format("no kept result pages from {} to {}",
                                   FormatLocalTime(period.since), FormatLocalTime(period.until)));
    return kExitOk;
}

void AddCompetitorsCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* command = line.addCommand(
        line.root(), "competitors", "the domains on the kept result pages and their visibility",
        "Every domain on the result pages kept by the succeeded checks of the period (default: "
        "the last\n30 days): the keywords it shows on, its average and best place, its "
        "visibility and the change\nof that against the period of the same length just before "
        "(empty when that period has no\nkept check). 我的网站 names the promotion sites on a "
        "domain; their rows are shown even past\n--top.\n\n"
        "Visibility: each kept check gives a domain the weight of its best place on the pages "
        "the check\nread (natural 1: 30, 2: 15, 3: 10, 4: 7, 5: 5, 6: 4, 7: 3, 8: 2.5, 9: 2, 10: "
        "1.5, 11-20: 1,\n21-30: 0.5, beyond: 0; paid 左1: 10, 左2: 7, 左3: 5, 左4 and below: 3, "
        "右: 1); its visibility\nis the sum of its weights over the sum of the place-1 weight "
        "of the same checks, in percent.\nA failed check keeps no page and is in neither sum. "
        "Paid average places count the ads of a\npage left column first.");
    command->footer(
        "DATE is YYYY-MM-DD (midnight) or \"YYYY-MM-DD HH:MM:SS\", in local time; --until is not "
        "included.");
    // The arguments are shared between the option bindings and the runner, so the parsed values
    // are still there when the command runs after this function has returned.
    auto args = std::make_shared<CompetitorsArguments>();
    command->add_flag("--paid", args->paid, "the paid checks");
    command
        ->add_option("--since", args->sinceText, "from DATE on (default: 30 days before --until)")
        ->option_text("DATE")
        ->check(DateValidator());
    command->add_option("--until", args->untilText, "up to DATE (default: now)")
        ->option_text("DATE")
        ->check(DateValidator());
    // The user can give only 1 to 1,000,000, which leaves 0 free to mean every domain.
    command->add_option("--top", args->top, "only the first N domains and the user's own")
        ->option_text("N")
        ->check(WholeNumber(1, 1'000'000));
    // The context is captured by reference, so the table's context must outlive the parse and the
    // run.
    table.runs(command,
               [&context = table.context, args] { return RunCompetitors(context, *args); });
}

}  // namespace velquist::cli
