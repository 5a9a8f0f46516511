/*
 * Registers the import command, which adds the keywords of one file to the natural list or, with
 * --paid, to the paid account tree. RunImport prepares the database and hands the path and kind to
 * ImportKeywordFile with the context's notifier. It then reports either why the file was refused
 * or how many keywords were read, added and skipped.
 */
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "records/keyword_import.h"

namespace velquist::cli {

int RunImport(CliContext& context, bool paid, const std::string& path) {
    if (!context.prepareDatabase()) return kExitRefused;
    const ImportOutcome outcome =
        ImportKeywordFile(context.paths.databasePath, path,
                          paid ? RankKind::Paid : RankKind::Natural, *context.notifier);
    // A refused file calls finish with kExitRefused before the reason is printed, and the reason,
    // which contains the user's path, goes through ScreenText.
    if (!outcome.file.ok()) {
        context.finish(kExitRefused);
        *context.err << ScreenText("velquist: " + path +
                                   " was not imported: " + outcome.file.reason)
                     << '\n';
        return kExitRefused;
    }
    // The exit code is whatever finish returns for the commit result. The counts are printed only
    // when the add committed; an uncommitted add prints nothing here.
    const int exitCode = context.finish(outcome.add.committed ? kExitOk : kExitRefused);
    if (outcome.add.committed)
        context.inform(
            fmt::format("velquist: {} keywords read, {} added, {} already stored or "
                        "repeated",
                        outcome.keywordsRead, outcome.add.added, outcome.add.skipped));
    return exitCode;
}

void AddImportCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* import = line.addCommand(
        line.root(), "import", "add the keywords of a .txt, .csv, .xls or .xlsx file",
        "Adds the keywords of a .txt, .csv, .xls or .xlsx file (the extension in lower case) to "
        "the\nnatural list, or with --paid to the account tree.\n"
        "  Text and CSV: one keyword per line (a CSV line is one keyword, commas and all); UTF-8 "
        "with or\n  without a byte-order mark, UTF-16 with its mark, or GB18030.\n"
        "  Workbooks: the first worksheet. Row 1 holds the heading 关键词 in a cell from A1 to Z1 "
        "(and\n  for --paid 推广计划 and 推广单元); the keywords run from row 2 down to the first "
        "empty\n  keyword cell. A merged cell counts in every row it covers.\n"
        "Keywords are trimmed and kept to 63 characters; a paid keyword without a plan or unit "
        "goes to\n\"默认\". A file that is refused adds nothing. Exit codes: 0 added, 1 refused, 2 "
        "usage error.");
    // Local to this command. The shared_ptr copied into the run callback keeps the fields CLI11
    // writes at parse time alive after AddImportCommand has returned.
    struct Arguments {
        bool paid = false;
        std::string path;
    };
    auto args = std::make_shared<Arguments>();
    import->add_flag("--paid", args->paid, "to the account tree");
    import->add_option("file", args->path, "the file to read")->required();
    table.runs(import, [&context = table.context, args] {
        return RunImport(context, args->paid, args->path);
    });
}

}  // namespace velquist::cli
