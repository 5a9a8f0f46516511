/*
 * Implements "tree", which lists the plans and units of the account tree or deletes one plan or
 * one unit by name. The three commands bind into one shared TreeArguments. One callback sets its
 * action from the subcommand that ran, then calls RunTree, which loads the whole tree and looks
 * the name up in it.
 */
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "records/paid_records.h"

namespace velquist::cli {

// What "tree [delete-plan|delete-unit]" was given.
struct TreeArguments {
    std::string action;  // empty: list
    std::string name;    // the plan or unit to delete
    // Set only by delete-unit, where the parser requires it.
    std::optional<std::string> plan;
};

int RunTree(CliContext& context, const TreeArguments& args) {
    const auto& plan = args.plan;
    const bool deletePlanCall = args.action == "delete-plan";
    const bool deleteUnitCall = args.action == "delete-unit";
    if (!context.prepareDatabase()) return kExitRefused;
    const std::string& db = context.paths.databasePath;
    const auto tree = loadTree(db, *context.notifier);
    if (!tree) return kExitRefused;

    if (deletePlanCall) {
        // The first plan with a matching name is deleted, and the outcome alone decides the exit
        // code, with no message added here.
        for (const auto& p : *tree)
            if (p.plan == args.name)
                return deletePlan(db, p.planId, *context.notifier) ? kExitOk : kExitRefused;
        return context.refuse("velquist: no plan " + args.name);
    }
    if (deleteUnitCall) {
        // A unit is matched only inside plans with the --plan name, so the same unit name in
        // another plan is never touched.
        for (const auto& p : *tree)
            if (p.plan == *plan)
                for (const auto& u : p.units)
                    if (u.unit == args.name)
                        return deleteUnit(db, u.unitId, *context.notifier) ? kExitOk : kExitRefused;
        return context.refuse("velquist: no unit " + args.name + " in plan " + *plan);
    }

    Table table{{"推广计划", "计划编号", "推广单元", "单元编号"},
                {},
                {{"plan"}, {"planId", true}, {"unit"}, {"unitId", true}}};
    for (const auto& p : *tree) {
        // A plan with no units still gets one row, with empty unit cells.
        if (p.units.empty()) table.rows.push_back({p.plan, std::to_string(p.planId), "", ""});
        for (const auto& u : p.units)
            table.rows.push_back(
                {p.plan, std::to_string(p.planId), u.unit, std::to_string(u.unitId)});
    }
    // The title is printed for text output only; other formats get the table alone.
    if (context.format == OutputFormat::Text) *context.out << "账户树\n";
    PrintTable(*context.out, table, context.format);
    return kExitOk;
}

void AddTreeCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* tree = line.addCommand(
        line.root(), "tree", "list the plans and units of the account tree",
        "Lists the account tree (账户树): plans and their units with their ids. Deleting a plan "
        "removes\nits units and their keywords; deleting a unit removes its keywords.");
    // Zero or one action is allowed, so a bare "tree" lists.
    tree->require_subcommand(0, 1);
    line.nameChoices(*tree, "action");
    auto args = std::make_shared<TreeArguments>();
    CLI::App* deletePlanCommand = line.addCommand(*tree, "delete-plan", "deletes a plan");
    deletePlanCommand->add_option("plan", args->name, "the plan's name")->required();
    CLI::App* deleteUnitCommand = line.addCommand(*tree, "delete-unit", "deletes a unit of a plan");
    deleteUnitCommand->add_option("--plan", args->plan, "the plan the unit is in")
        ->option_text("PLAN")
        ->required();
    deleteUnitCommand->add_option("unit", args->name, "the unit's name")->required();
    for (CLI::App* command : {tree, deletePlanCommand, deleteUnitCommand})
        table.runs(command, [&context = table.context, args, command, tree] {
            // The bare tree command leaves action empty, which RunTree takes as a request to list.
            if (command != tree) args->action = command->get_name();
            return RunTree(context, *args);
        });
}

}  // namespace velquist::cli
