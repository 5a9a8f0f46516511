/*
 * Declares the "export" command and writes .xlsx workbooks. It writes either the keyword list with
 * its ranks, with an optional history sheet, or, with --serp, the kept result pages of a period.
 * Both paths resolve the target the same way, since a folder gets a file named by the time, and
 * both insist on the .xlsx ending. Each then prepares the database and writes through the records
 * layer. ReportExport then turns the result into a refusal or into a note naming the absolute
 * folder and file.
 */
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>

#include "cli/commands.h"
#include "core/process_state.h"
#include "records/rank_history.h"
#include "records/report_export.h"
#include "records/serp_export.h"
#include "records/site_records.h"

namespace velquist::cli {

namespace {

// The first placeholder takes the file name and the second its folder.
constexpr const char* kExportedFormat = "成功导出文件 [ {} ] 到 [ {} ]";

// The outcome of a workbook written or not: the system's text, and why it was not written.
int ReportExport(CliContext& context, const std::filesystem::path& path,
                 const ExportResult& result) {
    // An unwritten workbook gets two lines: the system's message through refuse, then the path
    // with the reason.
    if (!result.written) {
        context.refuse(result.message);
        *context.err << ScreenText("velquist: " + path.string() +
                                   " was not written: " + result.reason)
                     << '\n';
        return kExitRefused;
    }
    // Errors from absolute() are ignored. On failure it yields an empty path, so the note names an
    // empty file and folder.
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    context.inform(fmt::format(kExportedFormat, absolute.filename().string(),
                               absolute.parent_path().string()));
    return kExitOk;
}

}  // namespace

// What "export" was given; at most one of all, finished and unqueried.
struct ExportArguments {
    bool paid = false;
    bool all = false;
    bool finished = false;
    bool unqueried = false;
    bool history = false;
    bool serp = false;
    std::optional<std::string> sinceText;
    std::optional<std::string> untilText;
    std::vector<std::string> keywords;
    // The workbook path, or a folder to put a time-named workbook in.
    std::string file;
};

namespace {

int ExportKeptPages(CliContext& context, const ExportArguments& args) {
    const RankKind kind = args.paid ? RankKind::Paid : RankKind::Natural;
    SerpExportRequest request;
    request.kind = kind;
    // An open side widens the period to the earliest time or to the largest int64, so every kept
    // check falls inside it.
    request.period.since = args.sinceText ? *ParseLocalTime(*args.sinceText) : kEarliestTime;
    request.period.until = args.untilText ? *ParseLocalTime(*args.untilText)
                                          : std::numeric_limits<std::int64_t>::max();
    if (request.period.since >= request.period.until)
        return context.usageError("--since must be before --until");
    // Keywords are checked before any file or database work, so bad text refuses early.
    if (const auto bad = FindUnusableText(args.keywords, "keyword"))
        return context.refuse("velquist: " + *bad);
    request.keywords = args.keywords;
    std::filesystem::path path = args.file;
    std::error_code ignored;
    // Errors from is_directory are ignored, so a path that cannot be examined is treated as a file
    // name.
    if (std::filesystem::is_directory(path, ignored))
        path /= DefaultSerpExportFileName(kind, std::time(nullptr)) + ".xlsx";
    // Checked after the folder case, so the generated name passes. The comparison is
    // case-sensitive, so ".XLSX" is refused.
    if (path.extension() != ".xlsx") return context.usageError("the export file must end in .xlsx");
    if (!context.prepareDatabase()) return kExitRefused;
    const SerpExportResult written =
        WriteSerpWorkbook(context.paths.databasePath, request, path.string());
    // An unwritten workbook without a system message means there was nothing to write, so the
    // command refuses with the reason alone. When there is a message, ReportExport shows it.
    if (!written.result.written && written.result.message.empty())
        return context.refuse("velquist: nothing to export: " + written.result.reason);
    return ReportExport(context, path, written.result);
}

}  // namespace

int RunExport(CliContext& context, const ExportArguments& args) {
    // --serp excludes the list choices and --history, so those flags are all unset on this path.
    if (args.serp) return ExportKeptPages(context, args);
    const bool paid = args.paid;
    const bool finished = args.finished;
    const bool unqueried = args.unqueried;
    const bool history = args.history;
    const RankKind kind = paid ? RankKind::Paid : RankKind::Natural;
    // The flags exclude each other, so at most one is set; with none, every keyword is exported.
    const ExportChoice choice = finished    ? ExportChoice::Finished
                                : unqueried ? ExportChoice::Unqueried
                                            : ExportChoice::All;
    std::filesystem::path path = args.file;
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored))
        path /= DefaultExportFileName(kind, std::time(nullptr)) + ".xlsx";
    if (path.extension() != ".xlsx") return context.usageError("the export file must end in .xlsx");
    if (!context.prepareDatabase()) return kExitRefused;
    const std::string& db = context.paths.databasePath;
    // ExportList takes the promotion sites from this process state, so the site list must be
    // reloaded first.
    Process().siteColumnCount = ReloadSiteList(db);
    const ListExportResult exported = ExportList(db, kind, choice, Process().promotionSites(),
                                                 path.string(), {history, db}, *context.notifier);
    // If the read fails and nothing was shown, a generic refusal is given. Otherwise finish
    // flushes the shown messages as errors.
    if (exported.readFailed) {
        if (context.notifier->shown().empty()) return context.refuse("数据库打开失败！");
        return context.finish(kExitRefused);
    }
    // With no rows and no system message, the reason depends on the choice. For example, --paid
    // --finished with nothing checked gives "none of the paid keywords has been checked".
    if (exported.rows == 0 && exported.result.message.empty()) {
        const std::string keywords = paid ? "paid keywords" : "keywords";
        return context.refuse("velquist: nothing to export: " +
                              (choice == ExportChoice::Finished
                                   ? "none of the " + keywords + " has been checked"
                               : choice == ExportChoice::Unqueried
                                   ? "every one of the " + keywords + " has been checked"
                                   : "no " + keywords + " are stored"));
    }
    return ReportExport(context, path, exported.result);
}

void AddExportCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* command = line.addCommand(
        line.root(), "export", "write the list with its ranks to an .xlsx workbook",
        "Writes the natural list (--paid: the keywords of every plan) with its ranks to an .xlsx "
        "workbook,\nas \"keywords list\" shows them: 关键词, 查询时间 (paid: 关键词, 推广计划, "
        "推广单元, 查询时间),\nthen one column per enabled site in site-list order, up to column "
        "AZ.");
    command->footer(
        "FILE must end in .xlsx and is replaced when it exists; a folder gets a file named by the "
        "time,\ne.g. 2015-03-01_08-05-09SEO.xlsx (SEM for --paid). Exit codes: 0 written, 1 "
        "refused, 2 usage\nerror.");
    auto args = std::make_shared<ExportArguments>();
    command->add_flag("--paid", args->paid, "the keywords of the account tree");
    CLI::Option* all = command->add_flag("--all", args->all, "every keyword (the default)");
    CLI::Option* finished =
        command->add_flag("--finished", args->finished, "the keywords whose query has finished");
    CLI::Option* unqueried =
        command->add_flag("--unqueried", args->unqueried, "the keywords not yet queried");
    // These exclusions give the at-most-one rule among --all, --finished and --unqueried.
    finished->excludes(all);
    unqueried->excludes(all)->excludes(finished);
    CLI::Option* history = command->add_flag(
        "--history", args->history,
        "adds the sheet 排名历史: every stored check of the exported keywords, one row per\n"
        "check and enabled site, oldest first: 关键词, 网址, 查询时间, 排名 (paid:\n"
        "关键词, 推广计划, 推广单元, 网址, 查询时间, 排名)");
    CLI::Option* serp = command->add_flag(
        "--serp", args->serp,
        "instead of the list: the kept result pages, one row per address element of\n"
        "each succeeded check: 关键词, 查询时间, 排名 (the position over the pages\n"
        "read), 页码, 网址, 域名, 我的网站 (paid: 关键词, 推广计划, 推广单元, 查询时间,\n"
        "位置 such as 左3, 网址, 域名, 我的网站); refused when the rows do not fit one\n"
        "worksheet");
    CLI::Option* since = command
                             ->add_option("--since", args->sinceText,
                                          "--serp: only checks from DATE on (YYYY-MM-DD or "
                                          "\"YYYY-MM-DD HH:MM:SS\")")
                             ->option_text("DATE")
                             ->check(DateValidator());
    CLI::Option* until =
        command->add_option("--until", args->untilText, "--serp: only checks before DATE")
            ->option_text("DATE")
            ->check(DateValidator());
    CLI::Option* keyword =
        command->add_option("--keyword", args->keywords, "--serp: only this keyword (repeatable)")
            ->option_text("K");
    // The date and keyword filters are accepted only together with --serp, and --serp refuses the
    // list choices and --history.
    for (CLI::Option* option : {since, until, keyword}) option->needs(serp);
    for (CLI::Option* option : {all, finished, unqueried, history}) serp->excludes(option);
    // The file operand is required, so RunExport always has a path to resolve.
    command->add_option("file", args->file, "the workbook to write, or a folder")->required();
    table.runs(command, [&context = table.context, args] { return RunExport(context, *args); });
}

}  // namespace velquist::cli
