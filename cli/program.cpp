#include "cli/program.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <utility>

#include "core/host_config.h"
#include "core/paths.h"

namespace velquist::cli {
namespace {

void DeclareGlobalOptions(CommandLine& line, GlobalOptions& global) {
    CLI::App& root = line.root();
    root.get_help_ptr()->description("this text; \"velquist COMMAND --help\" for a command");
    root.add_option("--data-dir", global.dataDir,
                    "data folder (default: documents folder + /Velquist)")
        ->option_text("DIR")
        ->check(NotEmpty("a folder"));
    root.add_option("--format", global.format, "text (default), tsv or json")
        ->option_text("FORMAT")
        ->check(OneOf({"text", "tsv", "json"}, "format"));
    root.add_option("--search-host", global.searchHost,
                    "search engine web host, may carry a port (default www.so.com)")
        ->option_text("HOST");
    root.add_option("--search-domain", global.searchDomain,
                    "search engine domain for the source tag (default so.com)")
        ->option_text("NAME");
    root.add_option("--ua-host", global.uaHost, "vendor host of the user-agent exchange")
        ->option_text("HOST");
    root.add_option("--http-timeout", global.timeout,
                    "connect and transfer limit of every request, 1 to 3600 (default 120)")
        ->option_text("SEC")
        ->check(WholeNumber(1, 3600, "seconds"));
    root.add_option("--ca-file", global.caFile,
                    "PEM file of certificate authorities trusted beside the system's store")
        ->option_text("FILE")
        ->check(NotEmpty("a file"));
    root.set_version_flag("--version", std::string("velquist ") + kVersionText,
                          "the program's version");
    line.rootUsage("velquist [global options] COMMAND [ARGS]");
    line.describeEndOfOptions("ends the options: a keyword after it may start with \"-\"");
    root.footer(
        "Exit codes: 0 done, 1 refused input (the message is on stderr), 2 usage error, 3 a "
        "query\nfinished with failed or unstored checks, 130 query stopped.");
    root.require_subcommand(1);
}

}  // namespace

Program::Program(std::span<const CommandDeclaration> commands)
    : m_line("velquist", "Checks where your sites rank on the search engine for your keywords."),
      m_table{m_line, m_context, {}} {
    DeclareGlobalOptions(m_line, m_global);
    m_context.out = &std::cout;
    m_context.err = &std::cerr;
    m_context.commandLine = &m_line;
    for (const CommandDeclaration declare : commands) declare(m_table);
}

std::optional<int> Program::parse(int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err) {
    return m_line.parse(argc, argv, out, err);
}

int Program::run() {
    const auto& [dataDir, format, searchHost, searchDomain, uaHost, timeout, caFileGiven] =
        m_global;
    CliContext& context = m_context;
    std::optional<std::string> caFile = caFileGiven;
    // Scheduled runs start elsewhere: they get the file by its whole path.
    if (caFile) {
        std::error_code ignored;
        caFile = std::filesystem::absolute(*caFile, ignored).lexically_normal().string();
    }
    const std::optional<int> timeoutSeconds =
        timeout ? ParseHttpTimeout(*timeout) : std::optional<int>();
    if (format) {
        static const std::map<std::string, OutputFormat> kFormats = {
            {"text", OutputFormat::Text}, {"tsv", OutputFormat::Tsv}, {"json", OutputFormat::Json}};
        context.format = kFormats.at(*format);
    }
    context.paths = ResolvePaths(dataDir);
    context.hosts = HostConfig::Load(context.paths.programFolder, context.paths.dataFolder);
    if (searchHost) context.hosts.searchHost = *searchHost;
    if (searchDomain) context.hosts.searchDomain = *searchDomain;
    if (uaHost) context.hosts.uaHost = *uaHost;
    if (timeoutSeconds) context.hosts.httpTimeoutSeconds = *timeoutSeconds;
    if (caFile) context.hosts.caFile = *caFile;
    for (const auto& [flag, value] :
         {std::pair{"--search-host", searchHost}, std::pair{"--search-domain", searchDomain},
          std::pair{"--ua-host", uaHost}, std::pair{"--http-timeout", timeout},
          std::pair{"--ca-file", caFile}})
        if (value) context.hostFlags.insert(context.hostFlags.end(), {flag, *value});
    CliNotifier notifier(context.format == OutputFormat::Text ? std::cout : std::cerr, std::cerr);
    context.notifier = &notifier;

    const auto runner = m_table.runners.find(&m_line.chosen());
    if (runner == m_table.runners.end()) return kExitUsage;  // every command declares its runner
    const int exitCode = context.finish(runner->second());
    context.notifier = nullptr;
    return exitCode;
}

void AddHelpCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* help = line.addCommand(line.root(), "help", "");
    help->group("");
    table.runs(help, [&line] {
        std::cout << line.help(line.root());
        return kExitOk;
    });
}

}  // namespace velquist::cli
