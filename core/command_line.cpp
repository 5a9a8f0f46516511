/*
 * Wraps a CLI11 App with its own argument preparation, help layout and error wording. Before CLI11
 * sees the words, parse splits an empty "--name=" into a name and an empty value. It also prefixes
 * every word after "--" with kArgumentMark and reverses the list, because App::parse takes its
 * vector in reverse order. Transforms installed once by markArguments strip that mark from
 * argument values and reject it in an option's value. CLI11 errors are reworded by problemOf
 * against the deepest chosen subcommand and printed by usageError with exit code 2. Help is built
 * by help() through a formatter that CLI11 calls, fed by the maps that addCommand, notFor and
 * nameChoices fill.
 */
#include "core/command_line.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string_view>

#include "core/text.h"

namespace velquist {

namespace {

// Put before every word after "--", so that the parser takes it for an argument whatever it looks
// like; taken off again before any check or conversion sees the word.
constexpr std::string_view kArgumentMark =
    "\x1e"
    "argument\x1e";
// Usage lines wrap before this column.
constexpr std::size_t kUsageWidth = 100;
// A name wider than this has its description on the next line.
constexpr std::size_t kNameColumnLimit = 46;

// rfind with position 0 only tests whether the word starts with the mark.
bool Marked(const std::string& word) { return word.rfind(kArgumentMark, 0) == 0; }

std::string Unmarked(const std::string& word) {
    return Marked(word) ? word.substr(kArgumentMark.size()) : word;
}

// A lone "-" is not taken for an option, so it passes as a plain argument.
bool LooksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "a, b or c"
std::string JoinChoices(const std::vector<std::string>& names) {
    // One name gives just that name and an empty list gives an empty string; only the last two
    // names are joined by " or ".
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

std::string Join(const std::vector<std::string>& words, const std::string& separator) {
    std::string text;
    // The separator is skipped while the text so far is empty, so {"", "x"} joined with "|" gives
    // "x".
    for (const auto& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// The subcommands the help shows; a subcommand in no group is an alias nobody needs to see.
std::vector<const CLI::App*> Choices(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

std::vector<std::string> ChoiceNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : Choices(app)) names.push_back(sub->get_name());
    return names;
}

// The commands from the one below the root down to `app`.
std::vector<const CLI::App*> Chain(const CLI::App& app) {
    // The loop stops at the app without a parent, so the root is never included and the root's own
    // chain is empty.
    std::vector<const CLI::App*> chain;
    for (const CLI::App* at = &app; at->get_parent() != nullptr; at = at->get_parent())
        chain.insert(chain.begin(), at);
    return chain;
}

// "NEW_URL" for the argument "new-url", "KEYWORD..." for one that takes many.
std::string ArgumentName(const CLI::Option& option) {
    std::string name = option.get_name();
    for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
    return option.get_items_expected_max() > 1 ? name + "..." : name;
}

// How an argument is called in a sentence: "keywords" for the argument "keyword" that takes many.
std::string ArgumentNoun(const CLI::Option& option) {
    return option.get_name() + (option.get_items_expected_max() > 1 ? "s" : "");
}

// By its type: an extras error is named after its command, not its kind.
template <typename Kind>
bool Is(const CLI::Error& error) {
    // dynamic_cast also matches subclasses of Kind.
    return dynamic_cast<const Kind*>(&error) != nullptr;
}

// An option that expects at most zero values takes none, that is, it is a flag.
bool IsFlag(const CLI::Option& option) { return option.get_expected_max() == 0; }

// "--plan PLAN", "--paid", "FILE", "natural|paid".
std::string ShownOption(const CLI::Option& option) {
    if (option.get_positional()) {
        // The choices of a checked argument are the validator's description; the parser only
        // lends it out to a caller that may change it.
        try {
            if (const CLI::Validator* choices =
                    const_cast<CLI::Option&>(option).get_validator("choices"))
                return choices->get_description();
        } catch (const CLI::OptionNotFound&) {
        }
        return ArgumentName(option);
    }
    // The first long name wins, and a short one is used only when there are none; a flag shows
    // just that name, e.g. "--paid".
    std::string shown = option.get_lnames().empty() ? "-" + option.get_snames().front()
                                                    : "--" + option.get_lnames().front();
    if (IsFlag(option)) return shown;
    return shown + " " + (option.get_option_text().empty() ? "VALUE" : option.get_option_text());
}

// Entries in two columns, the second one's continuation lines under its start.
void WriteEntries(std::ostream& out, const std::string& heading,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
    // Names wider than kNameColumnLimit do not count toward the widest, so one long name does not
    // push every description right. With a widest name of 10 the column is 14: a 10-character name
    // makes a 12-character line and keeps its description beside it, while a wider name is printed
    // alone and its description starts on the next line.
    if (entries.empty()) return;
    std::size_t widest = 0;
    for (const auto& entry : entries)
        if (entry.first.size() <= kNameColumnLimit) widest = std::max(widest, entry.first.size());
    const std::size_t column = 2 + widest + 2;
    out << '\n' << heading << ":\n";
    for (const auto& [names, description] : entries) {
        // A name of several lines has its description under the last one.
        const std::size_t lastLine = names.rfind('\n');
        const std::string name = lastLine == std::string::npos ? names : names.substr(lastLine + 1);
        if (lastLine != std::string::npos)
            out << "  " << ReplaceAll(names.substr(0, lastLine), "\n", "\n  ") << '\n';
        std::string line = "  " + name;
        if (description.empty()) {
            out << line << '\n';
            continue;
        }
        if (line.size() + 2 > column) {
            out << line << '\n';
            line.clear();
        }
        std::istringstream lines(description);
        std::string text;
        while (std::getline(lines, text)) {
            // Pads to the column; on continuation lines the line is empty, so the text is indented
            // by the full column.
            line.resize(column, ' ');
            out << line << text << '\n';
            line.clear();
        }
    }
}

// True when some (sub)command declares `name` as an option that takes a value.
bool TakesValue(const CLI::App& app, const std::string& name) {
    // Searched recursively through every subcommand, including ungrouped ones, because a value
    // option may be declared at any depth.
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option && !option->get_positional() && !IsFlag(*option)) return true;
    const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
    return std::any_of(subs.begin(), subs.end(),
                       [&name](const CLI::App* sub) { return TakesValue(*sub, name); });
}

std::string WithLineEnd(const std::string& text) {
    return text.empty() || text.back() == '\n' ? text : text + '\n';
}

}  // namespace

// The error text has the shape "takes a number of days from 1 to 30", and problemOf recognises the
// "takes " start. The value is parsed as unsigned, so a negative or non-numeric word fails, and a
// negative low bound lets no value pass.
CLI::Validator WholeNumber(long long low, long long high, const std::string& unit) {
    const std::string expected = "takes a number" + (unit.empty() ? "" : " of " + unit) + " from " +
                                 std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, expected](std::string& text) -> std::string {
            const auto value = ParseDecimal(text);
            const bool inRange = value && low >= 0 && *value >= static_cast<std::uint64_t>(low) &&
                                 *value <= static_cast<std::uint64_t>(high);
            return inRange ? std::string() : expected;
        },
        "", "number");
}

// The validator is named "choices" and its description is the "a|b|c" form, which ShownOption
// reads back for positional arguments; the error lists the values as "a, b or c".
CLI::Validator OneOf(std::vector<std::string> values, const std::string& what) {
    const std::string listed = JoinChoices(values);
    const std::string shown = Join(values, "|");
    return CLI::Validator(
        [values = std::move(values), what, listed](std::string& text) -> std::string {
            if (std::find(values.begin(), values.end(), text) != values.end()) return {};
            return "unknown " + what + " '" + text + "' (" + listed + ")";
        },
        shown, "choices");
}

CLI::Validator NotEmpty(const std::string& what) {
    return CLI::Validator(
        [what](std::string& text) -> std::string { return text.empty() ? "needs " + what : ""; },
        "", "not empty");
}

CommandLine::CommandLine(std::string program, std::string description)
    : m_program(std::move(program)), m_app(std::move(description), m_program) {
    m_app.set_help_flag("-h,--help", "this text");
    // Subcommands inherit both: a global option may follow the command, and the help and the
    // usage errors are ours.
    m_app.fallthrough();
    // Every help request that CLI11 formats goes to help(); the name and mode arguments are
    // ignored.
    class Formatter final : public CLI::FormatterBase {
      public:
        explicit Formatter(const CommandLine& line) : m_line(line) {}
        std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
            return m_line.help(*app);
        }

      private:
        const CommandLine& m_line;
    };
    m_app.formatter(std::make_shared<Formatter>(*this));
}

CLI::App* CommandLine::addCommand(CLI::App& parent, const std::string& name,
                                  const std::string& summary, const std::string& text) {
    CLI::App* sub = parent.add_subcommand(name, summary);
    // The group is what makes Choices and the help list the command; an ungrouped subcommand stays
    // hidden.
    sub->group("Commands");
    // An empty footer lets help() take the nearest ancestor's footer instead.
    sub->footer("");
    if (!text.empty()) m_texts[sub] = text;
    return sub;
}

void CommandLine::notFor(CLI::Option* option, CLI::App* sub) {
    // The exclusion makes CLI11 refuse the combination, and the set hides the option from the help
    // of that subcommand and of every command below it (see optionsFor).
    sub->excludes(option);
    m_notFor[sub].insert(option);
}

void CommandLine::nameChoices(const CLI::App& app, const std::string& noun) {
    m_choiceNouns[&app] = noun;
}

std::string CommandLine::choicesNoun(const CLI::App& app) const {
    const auto it = m_choiceNouns.find(&app);
    // Without a name set, the choices are called "command", which also gives the "Commands"
    // heading.
    return it == m_choiceNouns.end() ? "command" : it->second;
}

// Empty for the root, otherwise the names below the root joined by spaces, e.g. "account list".
std::string CommandLine::commandPath(const CLI::App& app) const {
    std::vector<std::string> names;
    for (const CLI::App* at : Chain(app)) names.push_back(at->get_name());
    return Join(names, " ");
}

std::optional<int> CommandLine::parse(int argc, const char* const* argv, std::ostream& out,
                                      std::ostream& err) {
    // argv[0] is skipped; with argc 0 the list is empty instead of starting past the end.
    return parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), out, err);
}

std::optional<int> CommandLine::parse(std::vector<std::string> arguments, std::ostream& out,
                                      std::ostream& err) {
    // Marking is done once, because a second pass would stack another set of transforms on every
    // option.
    if (!m_marked) {
        markArguments(m_app);
        m_marked = true;
    }
    auto end = std::find(arguments.begin(), arguments.end(), "--");
    // The parser would take the next word for the value of "--name=": the value is empty.
    for (auto it = arguments.begin(); it != end; ++it) {
        // "--plan=" for an option that takes a value becomes "--plan" followed by "". The find
        // test requires the only '=' to be the last character, and the size test rejects "--=".
        // Insert invalidates iterators, so it is reassigned to the new empty word and end is
        // searched again; the loop's ++it then steps past that word.
        if (it->size() > 3 && StartsWith(*it, "--") && it->back() == '=' &&
            it->find('=') + 1 == it->size() && TakesValue(m_app, it->substr(0, it->size() - 1))) {
            it->pop_back();
            it = arguments.insert(it + 1, std::string());
            end = std::find(it, arguments.end(), "--");
        }
    }
    // Only words before "--" count, so "-- --help" is an argument and not a help request.
    const bool wantsHelp = std::any_of(arguments.begin(), end, [](const std::string& word) {
        return word == "--help" || word == "-h";
    });
    if (end != arguments.end()) {
        // Every word after "--" is marked, and the "--" itself is removed.
        for (auto it = end + 1; it != arguments.end(); ++it) it->insert(0, kArgumentMark);
        arguments.erase(end);
    }
    // CLI11's vector overload takes the words last-first.
    std::reverse(arguments.begin(), arguments.end());
    try {
        m_app.parse(arguments);
        return std::nullopt;
    } catch (const CLI::CallForHelp&) {
        out << help(chosen());
        return 0;
    } catch (const CLI::CallForVersion& version) {
        out << version.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& error) {
        // Help asked for wins over a mistake beside it.
        if (wantsHelp) {
            out << help(chosen());
            return 0;
        }
        const CLI::App* where = nullptr;
        // problemOf sets where to the command the message is about.
        const std::string problem = problemOf(error, where);
        return usageError(*where, problem, err);
    }
}

void CommandLine::markArguments(CLI::App& app) {
    // Recurses into every subcommand; flags get no transform because they take no value.
    for (CLI::Option* option : app.get_options([](CLI::Option*) { return true; })) {
        if (option->get_positional()) {
            option->transform(CLI::Validator(
                [](std::string& word) -> std::string {
                    // A marked word is accepted and unmarked even if it starts with "-"; an
                    // unmarked one that looks like an option is refused.
                    if (Marked(word)) {
                        word = Unmarked(word);
                        return {};
                    }
                    if (LooksLikeOption(word))
                        return "unknown option " + word +
                               " (an argument that starts with \"-\" goes after \"--\")";
                    return {};
                },
                "", "argument"));
        } else if (!IsFlag(*option)) {
            option->transform(CLI::Validator(
                [](std::string& word) -> std::string {
                    // A marked value means the option's value came after "--": "--plan -- x" hands
                    // "--plan" the marked "x", and that is reported as a missing value.
                    return Marked(word) ? "is missing its value" : "";
                },
                "", "value"));
        }
    }
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) markArguments(*sub);
}

const CLI::App& CommandLine::chosen() const {
    const CLI::App* app = &m_app;
    for (;;) {
        // get_subcommands() without a filter lists the parsed ones; the parent test keeps only a
        // direct child, so the walk ends at the deepest chosen command.
        const auto parsed = app->get_subcommands();
        const auto next = std::find_if(parsed.begin(), parsed.end(), [app](const CLI::App* sub) {
            return sub->get_parent() == app;
        });
        if (next == parsed.end()) return *app;
        app = *next;
    }
}

int CommandLine::usageError(const CLI::App& where, const std::string& problem,
                            std::ostream& err) const {
    // Gives e.g. "PROG: account list: PROBLEM" followed by "Run 'PROG account list --help' for
    // more."; the problem text has its control characters escaped for the screen.
    const std::string path = commandPath(where);
    err << EscapeControls(m_program + ": " + (path.empty() ? "" : path + ": ") + problem,
                          ControlEscapes::Screen)
        << "\nRun '" << m_program << (path.empty() ? "" : " " + path) << " --help' for more.\n";
    return 2;
}

std::string CommandLine::problemOf(const CLI::Error& error, const CLI::App*& where) const {
    where = &chosen();
    // The option named by the parser's message, looked up from the chosen command to the root;
    // a problem with a global option is the program's.
    const auto find = [&where, this](const std::string& name) -> const CLI::Option* {
        // Looked up from the chosen command towards the root; an option found only on the root
        // moves where to the root, so the message names the program and not the command.
        for (const CLI::App* app = where; app != nullptr; app = app->get_parent()) {
            if (const CLI::Option* option = app->get_option_no_throw(name)) {
                if (app == &m_app) where = &m_app;
                return option;
            }
        }
        return nullptr;
    };
    const auto phrase = [&find](const std::string& name) {
        const CLI::Option* option = find(name);
        return option && option->get_positional() ? ArgumentNoun(*option) : name;
    };
    const std::string message = error.what();
    // What nothing took: an option no command declares, a word too many.
    const std::vector<std::string> leftovers = m_app.remaining(true);
    for (const auto& word : leftovers)
        if (!Marked(word) && LooksLikeOption(word)) return "unknown option " + word;

    // CLI11 messages start with the option's name followed by ": ", so everything before the first
    // ": " is taken as the name.
    const std::string named = message.substr(0, message.find(": "));
    if (Is<CLI::RequiredError>(error)) {
        if (message == "A subcommand is required") {
            const std::string noun = choicesNoun(*where);
            const std::string choices = JoinChoices(ChoiceNames(*where));
            // A leftover word here is taken for a misspelt command: "unknown command 'lst' (add,
            // list or remove)".
            if (!leftovers.empty())
                return "unknown " + noun + " '" + Unmarked(leftovers.front()) + "' (" + choices +
                       ")";
            return "the " + noun + " is missing (" + choices + ")";
        }
        const std::string name = message.substr(0, message.rfind(" is required"));
        const CLI::Option* option = find(name);
        if (!option) return message;
        // An argument by its name and its choices: "KIND is missing (natural|paid)".
        if (option->get_positional()) {
            const std::string shown = ShownOption(*option);
            std::string argument = ArgumentName(*option);
            // An argument that takes many words loses its "..." and its choices: "KEYWORD is
            // missing".
            const bool many = argument.ends_with("...");
            if (many) argument.resize(argument.size() - 3);
            return argument + " is missing" + (shown == argument || many ? "" : " (" + shown + ")");
        }
        return ShownOption(*option) + " is missing";
    }
    if (Is<CLI::ExtrasError>(error) && !leftovers.empty())
        return "unexpected argument '" + Unmarked(leftovers.front()) + "'";
    if (Is<CLI::ValidationError>(error)) {
        // The part after "name: "; min keeps substr in range when the message has no ": ".
        const std::string said = message.substr(std::min(message.size(), named.size() + 2));
        const CLI::Option* option = find(named);
        const bool positional = option && option->get_positional();
        // These are the starts used by WholeNumber, NotEmpty and the value transform, so the
        // result reads as one sentence, e.g. "COUNT takes a number from 1 to 9". Any other text is
        // shown alone for an argument and after "name: " for an option.
        if (StartsWith(said, "takes ") || StartsWith(said, "needs ") || StartsWith(said, "is "))
            return (positional ? ArgumentName(*option) : named) + " " + said;
        return positional ? said : named + ": " + said;
    }
    if (Is<CLI::ArgumentMismatch>(error)) {
        if (message.find(" was given a disallowed flag override") != std::string::npos) {
            const std::string name = message.substr(0, message.find(' '));
            // Called only for its side effect of moving where to the root when the flag is global.
            find(name);
            return name + " takes no value";
        }
        const CLI::Option* option = find(named);
        // CLI11's count error contains "At Most"; the option text of a multi-value option gives
        // the usage, as in the example below.
        if (message.find("At Most") != std::string::npos) return named + " is given more than once";
        // "--weekly needs DAY HH:MM" for an option of several values.
        if (option && option->get_expected_min() > 1)
            return named + " needs " + option->get_option_text();
        return named + " is missing its value";
    }
    const bool needs = Is<CLI::RequiresError>(error);
    if (needs || Is<CLI::ExcludesError>(error)) {
        const std::string verb = needs ? " requires " : " excludes ";
        const std::size_t at = message.find(verb);
        if (at == std::string::npos) return message;
        std::string first = message.substr(0, at);
        std::string second = message.substr(at + verb.size());
        if (needs) return phrase(first) + " needs " + phrase(second);
        // An option a command does not take: "changes takes no keywords".
        if (first == where->get_name()) return first + " takes no " + phrase(second);
        // The option first: "--all cannot be combined with keywords".
        const CLI::Option* firstOption = find(first);
        // Puts the option first when CLI11 named the argument first.
        if (firstOption && firstOption->get_positional()) std::swap(first, second);
        return phrase(first) + " cannot be combined with " + phrase(second);
    }
    if (Is<CLI::ConversionError>(error)) return "a value is not usable: " + message;
    return message;
}

std::vector<const CLI::Option*> CommandLine::optionsFor(const CLI::App& app) const {
    // The chain leaves out the root, so a subcommand lists only the options of itself and its
    // ancestors below the root; the root lists only its own.
    std::vector<const CLI::App*> chain = Chain(app);
    if (chain.empty()) chain.push_back(&app);
    std::vector<const CLI::Option*> options;
    for (const CLI::App* owner : chain) {
        for (const CLI::Option* option : owner->get_options()) {
            // An option with an empty group is hidden from help.
            if (option->get_group().empty()) continue;
            // Only the root lists its help flag; a subcommand's own help flag is left out.
            if (option == owner->get_help_ptr() && owner != &m_app) continue;
            const bool excluded = std::any_of(chain.begin(), chain.end(), [&](const CLI::App* at) {
                const auto it = m_notFor.find(at);
                return it != m_notFor.end() && it->second.count(option);
            });
            if (!excluded) options.push_back(option);
        }
    }
    // Arguments after the options, the help and the version last.
    std::stable_partition(options.begin(), options.end(),
                          [](const CLI::Option* option) { return !option->get_positional(); });
    std::stable_partition(options.begin(), options.end(), [&app](const CLI::Option* option) {
        return option != app.get_help_ptr() && option != app.get_version_ptr();
    });
    return options;
}

std::vector<std::string> CommandLine::synopsis(const CLI::App& app) const {
    std::vector<const CLI::Option*> items = optionsFor(app);
    // A program's options before its commands are the global ones, too many for a usage line.
    const bool global = &app == &m_app && !Choices(app).empty();
    std::erase_if(items, [global, &app](const CLI::Option* option) {
        return (global && !option->get_positional()) || option == app.get_help_ptr() ||
               option == app.get_version_ptr();
    });
    std::vector<std::string> shown;
    std::vector<bool> taken(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (taken[i]) continue;
        // Options that exclude one another share one bracket: "[--all | --failed | KEYWORD...]".
        std::vector<const CLI::Option*> group = {items[i]};
        // Greedy grouping: a later option joins when its own exclusions cover every member already
        // in the group, checking only that direction. Required options never join a group or start
        // one.
        for (std::size_t j = i + 1; j < items.size() && !items[i]->get_required(); ++j) {
            if (taken[j] || items[j]->get_required()) continue;
            const auto& excludes = items[j]->get_excludes();
            const bool excludesGroup =
                std::all_of(group.begin(), group.end(), [&excludes](const CLI::Option* option) {
                    return excludes.count(const_cast<CLI::Option*>(option)) > 0;
                });
            if (excludesGroup) {
                group.push_back(items[j]);
                taken[j] = true;
            }
        }
        std::vector<std::string> texts;
        for (const CLI::Option* option : group) texts.push_back(ShownOption(*option));
        const std::string joined = Join(texts, " | ");
        // A required option or group stands without brackets.
        shown.push_back(items[i]->get_required() ? joined : "[" + joined + "]");
    }
    return shown;
}

void CommandLine::usageLines(const CLI::App& app, std::vector<UsageLine>& lines) const {
    const auto choices = Choices(app);
    // A command gets a line of its own only when it can run without a subcommand; the recursion
    // then adds a line for each visible subcommand.
    if (choices.empty() || app.get_require_subcommand_min() == 0) {
        // The root's required options stand before the command: "velquist-service --data DIR
        // account list".
        UsageLine line{m_program, synopsis(app)};
        // The root's required options are placed before the command path.
        for (const CLI::Option* option : m_app.get_options())
            if (&app != &m_app && option->get_required() && !option->get_positional())
                line.head += " " + ShownOption(*option);
        if (const std::string path = commandPath(app); !path.empty()) line.head += " " + path;
        lines.push_back(std::move(line));
    }
    for (const CLI::App* sub : choices) usageLines(*sub, lines);
}

std::string CommandLine::help(const CLI::App& app) const {
    std::ostringstream out;
    std::vector<UsageLine> lines;
    // A usage text set for the root replaces the generated lines.
    if (&app == &m_app && !m_rootUsage.empty())
        lines.push_back({m_rootUsage, {}});
    else
        usageLines(app, lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Wrapped between items, the rest under the first item.
        std::string line = (i == 0 ? "usage: " : "       ") + lines[i].head;
        // Wrapped lines line up one column past "usage: " and the head. The check width > indent
        // means a break happens only after one item is already on the line, so an item wider than
        // the limit still stands on a line of its own.
        const std::size_t indent = DisplayWidth(line) + 1;
        std::size_t width = DisplayWidth(line);
        for (const auto& item : lines[i].items) {
            if (width + 1 + DisplayWidth(item) > kUsageWidth && width > indent) {
                out << line << '\n';
                line = std::string(indent - 1, ' ');
                width = indent - 1;
            }
            line += " " + item;
            width += 1 + DisplayWidth(item);
        }
        out << line << '\n';
    }
    // A subcommand without a text or a footer of its own shows those of the command above it.
    const bool isRoot = &app == &m_app;
    // The root shows its description. A subcommand shows its own text from addCommand, else that
    // of its nearest ancestor below the root.
    std::string text = isRoot ? app.get_description() : "";
    std::string footer = app.get_footer();
    for (const CLI::App* at = &app; !isRoot && at != &m_app; at = at->get_parent()) {
        if (const auto it = m_texts.find(at); text.empty() && it != m_texts.end())
            text = it->second;
        if (footer.empty()) footer = at->get_footer();
    }
    if (!text.empty()) out << '\n' << WithLineEnd(text);

    const auto choices = Choices(app);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const CLI::App* sub : choices) {
        // The program's commands with what they take; a command's own help has its
        // subcommands' usage lines already.
        std::string name = sub->get_name();
        const auto names = ChoiceNames(*sub);
        const auto items = synopsis(*sub);
        // In the root's list, a command with subcommands shows them as "name a|b", bracketed when
        // none is required. A leaf command shows its synopsis wrapped at two columns less than the
        // usage width, with each break indented; WriteEntries prints those earlier lines indented
        // under the entry.
        if (isRoot && !names.empty()) {
            const std::string joined = Join(names, "|");
            name += " " + (sub->get_require_subcommand_min() == 0 ? "[" + joined + "]" : joined);
        } else if (isRoot) {
            // Wrapped between items like a usage line, the rest indented.
            std::size_t width = name.size();
            for (const auto& item : items) {
                if (width + 1 + DisplayWidth(item) > kUsageWidth - 2) {
                    name += "\n  ";
                    width = 2;
                }
                name += " " + item;
                width += 1 + DisplayWidth(item);
            }
        }
        entries.emplace_back(name, sub->get_description());
    }
    std::string noun = choicesNoun(app) + "s";
    // "command" becomes the heading "Commands".
    noun[0] = static_cast<char>(std::toupper(noun[0]));
    WriteEntries(out, noun, entries);

    entries.clear();
    std::vector<std::pair<std::string, std::string>> arguments;
    for (const CLI::Option* option : optionsFor(app)) {
        // Options without a description are left out of both tables.
        if (option->get_description().empty()) continue;
        (option->get_positional() ? arguments : entries)
            .emplace_back(ShownOption(*option), option->get_description());
    }
    // The "--" entry exists only in the root's help.
    if (isRoot && !m_endOfOptions.empty()) entries.emplace_back("--", m_endOfOptions);
    WriteEntries(out, "Arguments", arguments);
    // The heading is "Global options" only for a root that has commands.
    WriteEntries(out, isRoot && !choices.empty() ? "Global options" : "Options", entries);
    if (!footer.empty()) out << '\n' << WithLineEnd(footer);
    return out.str();
}

}  // namespace velquist
