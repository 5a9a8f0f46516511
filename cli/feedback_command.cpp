/*
 * Registers the feedback subcommand and runs it. The parser fills a shared FeedbackArguments, and
 * RunFeedback turns it into a FeedbackForm, reading the content from standard input when it is
 * "-". It checks both free-text fields and then the form as a whole, and makes sure the private
 * data folder exists. It then sends the form with gathered machine facts and the identity from the
 * settings path. Every refusal returns before anything is sent, and only a Sent outcome exits with
 * kExitOk.
 */
#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "cli/commands.h"
#include "core/text.h"
#include "services/feedback.h"
#include "services/machine_facts.h"

namespace velquist::cli {

// What "feedback" was given; the contact type is one the vendor knows.
struct FeedbackArguments {
    // Unset when --contact-type is absent; RunFeedback then takes the first entry of
    // kFeedbackContactTypes, the same default the help text names.
    std::optional<std::string> type;
    std::optional<std::string> contact;
    std::optional<std::string> content;
};

int RunFeedback(CliContext& context, const FeedbackArguments& args) {
    const auto& [type, contact, content] = args;
    FeedbackForm form;
    form.contactType = type.value_or(kFeedbackContactTypes.front());
    form.contact = contact.value_or("");
    // "-" means the whole of standard input, read to its end through the stream buffer, newlines
    // included; any other text is used as given, and an absent option gives empty content.
    if (content && *content == "-") {
        std::ostringstream text;
        text << std::cin.rdbuf();
        form.content = text.str();
    } else {
        form.content = content.value_or("");
    }
    // Both fields get the same test, and the pair's second member names the field in the refusal,
    // e.g. "velquist: the content is not UTF-8 text". A NUL byte is refused here even though it is
    // valid UTF-8.
    for (const auto& [text, what] :
         {std::pair{&form.contact, "contact"}, {&form.content, "content"}}) {
        if (!IsValidUtf8(*text) || text->find('\0') != std::string::npos)
            return context.refuse(std::string("velquist: the ") + what + " is not UTF-8 text");
    }
    // Rules for the form as a whole come from FeedbackFormProblem; its message is passed on
    // unchanged.
    if (const auto problem = FeedbackFormProblem(form)) return context.refuse(*problem);
    // This failure is written straight to the error stream with the folder name passed through
    // ScreenText, then the run exits with kExitRefused.
    if (!EnsurePrivateFolder(context.paths.dataFolder)) {
        *context.err << "velquist: cannot create the data folder "
                     << ScreenText(context.paths.dataFolder) << '\n';
        return kExitRefused;
    }
    const FeedbackResult result = SendFeedback(context.hosts, form, GatherMachineFacts(),
                                               ProcessMachineIdentity(context.paths.settingsPath));
    if (result.outcome != FeedbackOutcome::Sent) return context.refuse(result.message);
    context.inform(result.message);
    return kExitOk;
}

void AddFeedbackCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* feedback = line.addCommand(
        line.root(), "feedback", "send a question or suggestion to the vendor",
        "Sends a question or suggestion to the vendor, with this computer's processor, memory "
        "and\noperating system.");
    auto args = std::make_shared<FeedbackArguments>();
    const std::vector<std::string> types(kFeedbackContactTypes.begin(),
                                         kFeedbackContactTypes.end());
    std::string listed;
    for (const auto& type : types) listed += (listed.empty() ? "" : ", ") + type;
    feedback
        ->add_option("--contact-type", args->type,
                     "how to reach you: " + listed + "\n(default " + types.front() + ")")
        ->option_text("TYPE")
        ->check(OneOf(types, "contact type"));
    feedback->add_option("--contact", args->contact, "where to reach you")->option_text("TEXT");
    feedback
        ->add_option("--content", args->content,
                     "the question or suggestion; \"-\" reads it from stdin")
        ->option_text("TEXT");
    table.runs(feedback, [&context = table.context, args] { return RunFeedback(context, *args); });
}

}  // namespace velquist::cli
