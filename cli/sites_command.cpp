/*
 * Implements "sites", whose list, add, enable, disable, modify and remove actions edit or print
 * the promotion sites kept in the database. Each action's positional values land in a vector whose
 * first slot is the action's name. RunSites checks those values as addresses, prepares the
 * database, dispatches on the name and maps each edit's status to an exit code through EditResult.
 * A name not matched by any edit falls through to the listing.
 */
#include <iostream>
#include <memory>
#include <vector>

#include "cli/commands.h"
#include "records/site_records.h"

namespace velquist::cli {

namespace {

// Only NotFound prints a message here, with a hint to the list. Refused and SaveFailed end with
// kExitRefused and no text of their own, and Saved also goes through context.finish.
int EditResult(CliContext& context, SiteEditStatus status, const std::string& site) {
    switch (status) {
        case SiteEditStatus::Saved:
            return context.finish(kExitOk);
        case SiteEditStatus::NotFound:
            return context.refuse("velquist: no site " + site + " (see: velquist sites list)");
        case SiteEditStatus::Refused:
        case SiteEditStatus::SaveFailed:
            break;
    }
    return context.finish(kExitRefused);
}

}  // namespace

// `rest`: the action and its arguments, as typed.
int RunSites(CliContext& context, const std::vector<std::string>& rest) {
    // Checked before the database is opened, so a bad address changes nothing.
    const std::vector<std::string> values(rest.begin() + 1, rest.end());
    if (const auto bad = FindUnusableText(values, "address"))
        return context.refuse("velquist: " + *bad + "; nothing was changed");
    if (!context.prepareDatabase()) return kExitRefused;
    const std::string& db = context.paths.databasePath;
    const std::string& action = rest[0];

    if (action == "add") {
        const auto status = AddSite(db, rest[1], *context.notifier);
        return EditResult(context, status, rest[1]);
    }
    if (action == "enable" || action == "disable")
        return EditResult(
            context, SetSiteEnabled(db, rest[1], action == "enable", *context.notifier), rest[1]);
    // modify is the only action with two values: the site, then its new address.
    if (action == "modify")
        return EditResult(context, ModifySite(db, rest[1], rest[2], *context.notifier), rest[1]);
    if (action == "remove")
        return EditResult(context, RemoveSite(db, rest[1], *context.notifier), rest[1]);

    // Reached only by list, as every other action returns above.
    const auto sites = LoadSitesForSettings(db);
    if (!sites) return context.refuse("数据库打开失败！");
    Table table{{"序号", "推广网址", "网址状态"}, {}, {{"number", true}, {"url"}, {"status"}}};
    // Numbers count from 1 in the order LoadSitesForSettings returns; kSite lets a command name a
    // site by this number.
    int number = 0;
    for (const auto& site : *sites)
        table.rows.push_back(
            {std::to_string(++number), site.url, site.selected ? "已启用" : "已停用"});
    PrintTable(*context.out, table, context.format);
    return kExitOk;
}

void AddSitesCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* sites =
        line.addCommand(line.root(), "sites", "manage the promotion sites",
                        "Only enabled sites are queried. Addresses must be UTF-8 text.");
    sites->require_subcommand(1);
    line.nameChoices(*sites, "action");
    struct Action {
        const char* name;
        const char* summary;
        std::vector<std::pair<const char*, const char*>> arguments;
    };
    static const char* const kSite = "a site's address or its number in \"sites list\"";
    const Action actions[] = {
        {"list", "the sites with their numbers and whether they are queried", {}},
        {"add", "adds a site", {{"url", "the site's address"}}},
        {"enable", "queries the site again", {{"site", kSite}}},
        {"disable", "leaves the site out of queries", {{"site", kSite}}},
        {"modify", "changes a site's address", {{"site", kSite}, {"new-url", "its new address"}}},
        {"remove", "removes a site", {{"site", kSite}}},
    };
    for (const Action& action : actions) {
        CLI::App* command = line.addCommand(*sites, action.name, action.summary);
        // One slot holds the action name and one more is added per positional argument, each bound
        // in order by the options below; "modify", for example, gets three slots: the name, site
        // and new-url. The callback holds the vector, so the bindings outlive this function.
        auto rest = std::make_shared<std::vector<std::string>>(1 + action.arguments.size());
        (*rest)[0] = action.name;
        for (std::size_t i = 0; i < action.arguments.size(); ++i)
            command
                ->add_option(action.arguments[i].first, (*rest)[i + 1], action.arguments[i].second)
                ->required();
        table.runs(command, [&context = table.context, rest] { return RunSites(context, *rest); });
    }
}

}  // namespace velquist::cli
