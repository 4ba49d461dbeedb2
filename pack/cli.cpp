/*
 * Turns the packer's argument list into one command run and an exit status. runCli answers --help
 * and --version in first place, then checks the first word against the command table, which
 * parseCommandArgs also uses to accept or reject each option. checkShape then demands exactly one
 * positional argument and, for every command but list, an output path; runCommand relies on both
 * when it takes the front positional and dereferences --output. A usage problem prints one error
 * line and returns kExitUsage, and a failed command prints its error and returns kExitFailure.
 */
#include "pack/cli.h"

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>

#include "generated/build_config.h"
#include "pack/commands.h"
#include "pack/diagnostics.h"

namespace morvex::pack {

namespace {

// Printed for -h or --help, either in first place or after a command; its option lists agree with
// commandOptions, so a change to one needs the other.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  morvex-pack build APP_DIR -o OUT [--main NAME] [--company T] [--product T] [--version T]\n"
    "      Build the single-file launcher for the tree APP_DIR.\n"
    "  morvex-pack payload APP_DIR -o FILE [--main NAME]\n"
    "      Write the payload for APP_DIR alone.\n"
    "  morvex-pack embed PAYLOAD_FILE -o OUT [--company T] [--product T] [--version T]\n"
    "      Build a launcher around a payload file, taken as is.\n"
    "  morvex-pack list FILE\n"
    "      List the entries of a payload or of a launcher built by morvex-pack,\n"
    "      one per line: KIND<TAB>FLAGS<TAB>SIZE-or-TARGET<TAB>NAME.\n"
    "  morvex-pack --help | --version\n"
    "\n"
    "Options:\n"
    "  -o, --output PATH  where to write the result\n"
    "  --main NAME        the main executable, relative to APP_DIR (default: the\n"
    "                     one executable regular file at the top of APP_DIR)\n"
    "  --company T        company text (default \"Varnok Security\")\n"
    "  --product T        product text (default \"Varnok\")\n"
    "  --version T        version text (default \"2.0.0\")\n"
    "\n"
    "Environment: MORVEX_CXX, MORVEX_LAUNCHER_LIBRARY and MORVEX_LINK_FLAGS replace\n"
    "the compiler, launcher library and link flags this packer was built with.\n";

struct UsageError {
    std::string message;
};

// Options are keyed by canonical name, so '-o' and '--output' share one entry and using both is
// caught as a repeat.
struct Invocation {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // canonical name -> value
    bool help = false;
};

// Which options each command takes; every option takes a value.
const std::map<std::string, std::set<std::string>>& commandOptions() {
    // The keys double as the list of known commands in runCli. The build set holds every option
    // any command takes, which lets parseCommandArgs tell an option that exists but doesn't apply
    // from an unknown one.
    static const std::map<std::string, std::set<std::string>> table{
        {"build", {"--output", "--main", "--company", "--product", "--version"}},
        {"payload", {"--output", "--main"}},
        {"embed", {"--output", "--company", "--product", "--version"}},
        {"list", {}},
    };
    return table;
}

// Only -o has a long form; any other name is kept as given, so '-x' reaches the allowed check
// unchanged and is reported as unknown.
std::string canonicalOption(std::string_view name) { return name == "-o" ? "--output" : std::string(name); }

std::optional<UsageError> parseCommandArgs(const std::vector<std::string>& args, Invocation& inv) {
    const std::set<std::string>& allowed = commandOptions().at(inv.command);
    bool optionsEnded = false;
    // Starts at 1 because args[0] is the command. An empty argument or a lone '-' is positional,
    // and after '--' every argument is, even one beginning with '-'.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            inv.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            inv.help = true;
            continue;
        }
        // NAME=VALUE is read only for long options: '--output=a.out' gives name '--output' and
        // value 'a.out', whereas '-o=a.out' stays whole as the name and fails as unknown.
        const size_t eq = arg.find('=');
        const bool inlineValue = arg.starts_with("--") && eq != std::string::npos;
        const std::string name = canonicalOption(inlineValue ? arg.substr(0, eq) : arg);
        if (!allowed.contains(name)) {
            const bool known = commandOptions().at("build").contains(name);
            return UsageError{known ? "option '" + name + "' does not apply to '" + inv.command + "'"
                                    : "unknown option '" + arg + "'"};
        }
        std::string value;
        if (inlineValue) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return UsageError{"option '" + arg + "' needs a value"};
        }
        if (!inv.options.emplace(name, value).second) {
            return UsageError{"option '" + name + "' given more than once"};
        }
    }
    return std::nullopt;
}

std::optional<UsageError> checkShape(const Invocation& inv) {
    const char* what = inv.command == "embed" ? "a payload file"
                       : inv.command == "list" ? "a file"
                                               : "an application directory";
    if (inv.positional.empty()) return UsageError{"'" + inv.command + "' needs " + what};
    if (inv.positional.size() > 1) {
        return UsageError{"unexpected argument '" + inv.positional[1] + "'"};
    }
    // list prints to out and takes no -o; every other command needs it, which is what lets
    // runCommand dereference the --output option without a check.
    if (inv.command != "list" && !inv.options.contains("--output")) {
        return UsageError{"'" + inv.command + "' needs -o OUT"};
    }
    return std::nullopt;
}

std::optional<std::string> option(const Invocation& inv, const std::string& name) {
    auto it = inv.options.find(name);
    if (it == inv.options.end()) return std::nullopt;
    return it->second;
}

LauncherTexts textsOf(const Invocation& inv) {
    LauncherTexts texts;
    if (auto v = option(inv, "--company")) texts.company = *v;
    if (auto v = option(inv, "--product")) texts.product = *v;
    if (auto v = option(inv, "--version")) texts.version = *v;
    return texts;
}

Status runCommand(const Invocation& inv, std::ostream& out, std::ostream& err) {
    // Warnings are printed to err as they come and don't stop the command; only a failing Status
    // does.
    const WarningSink warn = [&err](const Error& warning) { err << warningLine(warning) << '\n'; };
    const std::string& target = inv.positional.front();
    if (inv.command == "list") {
        auto lines = listEntries(target);
        if (!lines) return lines.error();
        for (const std::string& line : *lines) out << line << '\n';
        out.flush();
        return success();
    }
    const std::string output = *option(inv, "--output");
    if (inv.command == "embed") {
        return embedPayloadFile(target, output, textsOf(inv), linkConfigFromEnvironment());
    }
    // payload and build share one request, with --main possibly absent; only build also takes
    // launcher texts and the link configuration from the environment.
    const TreeRequest request{target, option(inv, "--main"), output};
    if (inv.command == "payload") return writeTreePayload(request, warn);
    return buildTreeLauncher(request, textsOf(inv), linkConfigFromEnvironment(), warn);
}

int usageError(std::ostream& err, const std::string& message) {
    err << errorLine(makeError("", message + " (try 'morvex-pack --help')")) << '\n';
    return kExitUsage;
}

}  // namespace

// Help and version count only as the first argument here. A later --help is caught by
// parseCommandArgs but takes effect only when everything else parses, because a parse error
// returns before inv.help is looked at.
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return usageError(err, "no command given");
    const std::string& first = args.front();
    if (first == "--help" || first == "-h") {
        out << kUsage;
        return kExitOk;
    }
    if (first == "--version") {
        out << kProgramName << ' ' << MORVEX_VERSION_STRING << '\n';
        return kExitOk;
    }
    if (!commandOptions().contains(first)) {
        return usageError(err, (first.starts_with("-") ? "unknown option '" : "unknown command '") +
                                   first + "'");
    }
    Invocation inv;
    inv.command = first;
    if (auto e = parseCommandArgs(args, inv)) return usageError(err, e->message);
    if (inv.help) {
        out << kUsage;
        return kExitOk;
    }
    if (auto e = checkShape(inv)) return usageError(err, e->message);

    const Status status = runCommand(inv, out, err);
    if (!status) {
        err << errorLine(status.error()) << '\n';
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace morvex::pack
