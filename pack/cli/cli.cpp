/*
 * Turns the packer's command line into one call of the work behind `build`, `payload`, `embed`,
 * `list`, `extract`, `verify`, `keygen` and `sign`, and into an exit status. `runCli` handles
 * `--help`, `--version` and `cache` itself. It then looks up the command's `CommandSpec`, and
 * `parseCommandArgs` fills an `Invocation` from the arguments. `checkShape` tests the operand
 * count and how the options combine, `readLauncherTexts` checks the launcher's values, and only
 * then does `runCommand` read or write files. Every usage error is caught before that step and
 * ends with status 2 through `usageError`; a failed `Status` from the work ends with status 1.
 */
#include "pack/cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>

#include "generated/build_config.h"
#include "pack/cli/cache_command.h"
#include "pack/cli/commands.h"
#include "pack/cli/diagnostics.h"
#include "pack/elf/machine.h"
#include "pack/onefile/app_arguments.h"
#include "pack/onefile/env_settings.h"
#include "pack/onefile/run_mode.h"
#include "pack/onefile/template_texts.h"
#include "pack/sign/key_files.h"
#include "pack/sign/signing.h"
#include "pack/text/text_format.h"
#include "pack/tree/exclude_patterns.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

// Printed by `runCli` when the first argument is `--help` or `-h`. This list is kept apart from
// the `commands()` table, which does not hold `cache`, so a new command has to be added to both.
constexpr std::string_view kToolHelp =
    "Usage: morvex-pack COMMAND ARGUMENTS...\n"
    "\n"
    "Packs an application directory into one executable file for Linux on x86-64\n"
    "or aarch64, and looks inside such files.\n"
    "\n"
    "Commands:\n"
    "  build APP_DIR -o OUT      build the one file for the tree APP_DIR\n"
    "  payload APP_DIR -o FILE   write the payload for APP_DIR alone\n"
    "  embed PAYLOAD_FILE -o OUT build a launcher around a payload file, as it is\n"
    "  list FILE [--json]        show the entries of a one file or payload file\n"
    "  extract FILE -o DIR       write those entries into DIR, running nothing\n"
    "  verify FILE               check that the payload of FILE is well formed\n"
    "  keygen -o NAME            make a key pair for signing: NAME.key, NAME.pub\n"
    "  sign FILE --key KEY       sign a one file with the secret key KEY\n"
    "  cache list|clean          show or remove this user's cached trees\n"
    "\n"
    "  morvex-pack COMMAND --help   the options of a command\n"
    "  morvex-pack --version        the version of this packer\n"
    "\n"
    "Exit status: 0 done, 1 failed (one line on stderr says why), 2 usage error.\n";

// Help fragments shared by several commands. `commands()` appends each one only to the help of the
// commands whose spec accepts that option, so the wording stays the same everywhere.
constexpr std::string_view kTextOptionsHelp =
    "  --company T         company text built into the launcher (default\n"
    "                      \"Varnok Security\")\n"
    "  --product T         product text (default \"Varnok\")\n"
    "  --version T         version text (default \"2.0.0\")\n";

constexpr std::string_view kMainOptionHelp =
    "  --main NAME         the main executable, relative to APP_DIR (default: the\n"
    "                      one executable regular file at the top of APP_DIR)\n";

constexpr std::string_view kExcludeOptionHelp =
    "  --exclude PATTERN   leave out what PATTERN matches; repeatable. Without '/'\n"
    "                      it matches a name at any depth ('*.pyc'), with '/' a\n"
    "                      path from the top of APP_DIR ('docs/*.html'); a\n"
    "                      trailing '/' matches directories alone\n";

constexpr std::string_view kForceOptionHelp =
    "  --force             build even with a main executable that cannot start,\n"
    "                      warning about it instead of refusing\n";

constexpr std::string_view kLauncherOptionHelp =
    "  --launcher IMAGE    the launcher image to write the one file from (default:\n"
    "                      the one this packer carries for the machine, made by\n"
    "                      the same build)\n";

constexpr std::string_view kMachineOptionHelp =
    "  --machine M         the machine the one file is for: x86-64 or aarch64\n"
    "                      (default: the main executable's, when it is an ELF file\n"
    "                      for one of them; else the one this packer runs on). A\n"
    "                      main for the other machine is refused\n";

// The `embed` form of the machine help: embed has no tree to look at, so the default comes from
// the payload's main.
constexpr std::string_view kEmbedMachineOptionHelp =
    "  --machine M         the machine the one file is for: x86-64 or aarch64\n"
    "                      (default: that of the payload's main, when it is an ELF\n"
    "                      file for one of them; else the one this packer runs\n"
    "                      on). A main for the other machine is refused\n";

constexpr std::string_view kRunModeOptionsHelp =
    "  --run-dir TEMPLATE  where each run unpacks (default\n"
    "                      \"{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}\"). Tokens: TEMP,\n"
    "                      HOME, CACHE_DIR, PROGRAM, PROGRAM_BASE, PROGRAM_DIR,\n"
    "                      COMPANY, PRODUCT, VERSION (or FILE_VERSION,\n"
    "                      PRODUCT_VERSION), BUILD_ID, UID, PID, TIME, TIME_US,\n"
    "                      RANDOM. A template without PID, TIME, TIME_US and RANDOM\n"
    "                      names the same directory every run: the first run\n"
    "                      unpacks there, later runs check it and reuse it\n"
    "  --forward-signals   pass INT, TERM, QUIT, HUP, USR1, USR2 and WINCH on to the\n"
    "                      application and wait for it to end by itself, with no\n"
    "                      grace period; as process 1, also reap orphans. Not with\n"
    "                      --exec, nor with a cached template\n"
    "  --exec              run the application in place of the launcher, in the same\n"
    "                      process (its pid, its signals, its ending); a watcher\n"
    "                      process removes the run directory when it ends. A cached\n"
    "                      one file always runs this way\n"
    "  --cache-keep N      with a cached template: a run that publishes a new tree\n"
    "                      keeps the newest N trees of the product beside it, by\n"
    "                      last use, its own included, and removes the older\n"
    "                      builds' trees that no run uses; 0 keeps every build, at\n"
    "                      most 100 (default 2: this build and the one before)\n"
    "  --grace-period S    the seconds the application gets to end after the\n"
    "                      launcher passed it a termination signal sent to the\n"
    "                      launcher alone, before it is killed (default 5); 0\n"
    "                      never kills it. Not with --forward-signals, --exec or\n"
    "                      a cached template\n";

constexpr std::string_view kEnvOptionHelp =
    "  --env NAME=VALUE    set NAME to VALUE for the application at every run, in\n"
    "                      place of what it inherits; repeatable, set in the order\n"
    "                      given. VALUE is a template with the tokens of --run-dir,\n"
    "                      RUN_DIR, the run directory, and ENV:NAME, the value of\n"
    "                      NAME the launcher inherited (empty when unset); $NAME\n"
    "                      is not expanded: PATH={RUN_DIR}/bin:{ENV:PATH},\n"
    "                      PYTHONHOME={RUN_DIR}. Names beginning with MORVEX_ are\n"
    "                      the launcher's own\n";

constexpr std::string_view kArgOptionHelp =
    "  --arg VALUE         an argument the main executable gets before the user's\n"
    "                      own, at every run; repeatable, in the order given.\n"
    "                      VALUE is a template as for --env, not empty:\n"
    "                      --main bin/python3 --arg '{RUN_DIR}/app/main.py'\n";

constexpr std::string_view kPasswordOptionHelp =
    "  --password-file F   read the secret key's password from the first line of F\n"
    "                      (default: ask on the terminal, without echo)\n";

constexpr std::string_view kLibraryOptionsHelp =
    "  --collect-libraries carry the libraries the tree's ELF files need from this\n"
    "                      system, found as its loader finds them, in the payload's\n"
    "                      directory .collected-libs; the packed copies of the files\n"
    "                      that need them get a run path there. glibc's own\n"
    "                      libraries and the graphics, GPU and sound drivers' front\n"
    "                      ends are left to the host\n"
    "  --exclude-library NAME  with --collect-libraries: leave NAME to the host;\n"
    "                      repeatable\n"
    "  --include-library NAME  with --collect-libraries: collect NAME although the\n"
    "                      host would provide it; repeatable\n"
    "  --allow-missing-libraries  with --collect-libraries: a library that can't be\n"
    "                      found is a warning, not an error\n"
    "  --portable          --collect-libraries, and carry glibc and its loader too:\n"
    "                      every executable of the tree starts through the carried\n"
    "                      loader, so OUT runs on any x86-64 Linux, with any C\n"
    "                      library or none\n";

// Appended last to every help string that is built from fragments.
constexpr std::string_view kHelpOptionHelp = "  -h, --help          this help\n";

constexpr std::string_view kCompressOptionsHelp =
    "  --compress          compress the payload with zstd in 8 MiB frames (packing\n"
    "                      uses every core); the one file decodes them as it starts,\n"
    "                      on several cores at once\n"
    "  --compress-level N  the zstd level, 1 to 19 (default 19: the smallest file;\n"
    "                      lower levels pack faster); needs --compress\n"
    "  --compress-frames   with --compress: frames of 2 MiB instead, as earlier\n"
    "                      packers wrote them; the file is a few percent larger\n";

// The options and operand one command accepts. `parseCommandArgs` rejects any name in neither set,
// and `checkShape` enforces the operand and output rules.
struct CommandSpec {
  // Names are canonical long forms: `-o` appears only as `--output`, which `canonicalOption` maps
  // it to.
  std::set<std::string> valueOptions;  // each takes a value
  std::set<std::string> flagOptions;   // each stands alone
  // nullptr means the command takes no positional argument (only `keygen`). Otherwise the text
  // completes the message "'CMD' needs ...".
  const char* operand;                 // what the one positional argument is, if any
  // When true, `checkShape` refuses the command without `--output`.
  bool needsOutput;
  // Printed as it is for `COMMAND --help`.
  std::string help;
};

// Built once, on the first call, as a function-local static. `cache` is absent because `runCli`
// sends it to its own parser before this table is consulted. Each chain of `+` starts from a
// `std::string`, so the literals and fragments after it concatenate.
const std::map<std::string, CommandSpec>& commands() {
  static const std::map<std::string, CommandSpec> table{
      {"build",
       {{"--output", "--main", "--company", "--product", "--version", "--launcher", "--machine",
         "--compress-level", "--run-dir", "--cache-keep", "--grace-period", "--env", "--arg",
         "--exclude", "--sign", "--password-file", "--exclude-library", "--include-library"},
        {"--compress", "--compress-frames", "--forward-signals", "--exec", "--force",
         "--collect-libraries", "--allow-missing-libraries", "--portable"},
        "an application directory",
        true,
        std::string(
            "Usage: morvex-pack build APP_DIR -o OUT [--main NAME] [--exclude PATTERN]...\n"
            "       [--force] [--company T] [--product T] [--version T] [--launcher IMAGE]\n"
            "       [--machine M]\n"
            "       [--compress [--compress-level N] [--compress-frames]]\n"
            "       [--run-dir TEMPLATE] [--forward-signals | --exec] [--cache-keep N]\n"
            "       [--grace-period S] [--env NAME=VALUE]... [--arg VALUE]...\n"
            "       [--sign KEY [--password-file F]]\n"
            "       [--collect-libraries [--exclude-library NAME]...\n"
            "       [--include-library NAME]... [--allow-missing-libraries]] [--portable]\n"
            "\n"
            "Builds OUT, one executable file that carries the whole tree APP_DIR and,\n"
            "when run, unpacks it into a private directory and runs its main executable.\n"
            "Refuses a main executable that cannot start: neither an ELF executable\n"
            "for the machine nor a #! script, a #! script with CRLF line ends or a relative\n"
            "interpreter, or a file given with --main that is not marked executable\n"
            "(--force builds it anyway, with a warning). Warns about what will not work\n"
            "as expected at run time: empty directories (not carried), links pointing\n"
            "outside the tree, hard links (carried once per name), an output inside\n"
            "APP_DIR (left out), and ELF files for another machine or too damaged to\n"
            "read. Then says where OUT runs: the oldest glibc its ELF files allow and\n"
            "the libraries the system must provide. On a terminal, a build that takes\n"
            "more than a second shows its progress. No compiler or other program is run.\n"
            "\n"
            "Options:\n"
            "  -o, --output OUT    the file to write (replaced only once complete)\n") +
            std::string(kMainOptionHelp) + std::string(kExcludeOptionHelp) +
            std::string(kForceOptionHelp) + std::string(kTextOptionsHelp) +
            std::string(kLauncherOptionHelp) + std::string(kMachineOptionHelp) +
            std::string(kCompressOptionsHelp) + std::string(kRunModeOptionsHelp) +
            std::string(kEnvOptionHelp) + std::string(kArgOptionHelp) +
            std::string(kLibraryOptionsHelp) +
            "  --sign KEY          sign OUT with the secret key KEY as it is written, as\n"
            "                      `sign` does; the password is asked before the build\n" +
            std::string(kPasswordOptionHelp) + std::string(kHelpOptionHelp)}},
      {"payload",
       {{"--output", "--main", "--machine", "--compress-level", "--exclude", "--exclude-library",
         "--include-library"},
        {"--compress", "--compress-frames", "--force", "--collect-libraries",
         "--allow-missing-libraries", "--portable"},
        "an application directory",
        true,
        std::string("Usage: morvex-pack payload APP_DIR -o FILE [--main NAME] "
                    "[--exclude PATTERN]...\n"
                    "       [--force] [--machine M]\n"
                    "       [--compress [--compress-level N] [--compress-frames]]\n"
                    "       [--collect-libraries [--exclude-library NAME]...\n"
                    "       [--include-library NAME]... [--allow-missing-libraries]] [--portable]\n"
                    "\n"
                    "Writes the payload for the tree APP_DIR alone: the bytes `build` places in\n"
                    "the launcher, for `embed`, `list`, `extract` or `verify`.\n"
                    "\n"
                    "Options:\n"
                    "  -o, --output FILE   the file to write (replaced only once complete)\n") +
            std::string(kMainOptionHelp) + std::string(kExcludeOptionHelp) +
            std::string(kForceOptionHelp) + std::string(kMachineOptionHelp) +
            std::string(kCompressOptionsHelp) + std::string(kLibraryOptionsHelp) +
            std::string(kHelpOptionHelp)}},
      {"embed",
       {{"--output", "--company", "--product", "--version", "--launcher", "--machine", "--run-dir",
         "--cache-keep", "--grace-period", "--env", "--arg"},
        {"--forward-signals", "--exec"},
        "a payload file",
        true,
        std::string("Usage: morvex-pack embed PAYLOAD_FILE -o OUT [--company T] [--product T]\n"
                    "       [--version T] [--launcher IMAGE] [--machine M]\n"
                    "       [--run-dir TEMPLATE] [--forward-signals | --exec] [--cache-keep N]\n"
                    "       [--grace-period S] [--env NAME=VALUE]... [--arg VALUE]...\n"
                    "\n"
                    "Builds a launcher around the bytes of PAYLOAD_FILE, taken as they are.\n"
                    "Warns about each entry name the launcher would write outside its run\n"
                    "directory.\n"
                    "\n"
                    "Options:\n"
                    "  -o, --output OUT    the file to write (replaced only once complete)\n") +
            std::string(kTextOptionsHelp) + std::string(kLauncherOptionHelp) +
            std::string(kEmbedMachineOptionHelp) + std::string(kRunModeOptionsHelp) +
            std::string(kEnvOptionHelp) + std::string(kArgOptionHelp) +
            std::string(kHelpOptionHelp)}},
      {"list",
       {{},
        {"--json"},
        "a file",
        false,
        "Usage: morvex-pack list FILE [--json]\n"
        "\n"
        "Shows the entries of FILE, a launcher built by morvex-pack or a payload\n"
        "file: the directories they imply, then one line per entry in payload order\n"
        "(kind, size, name; a link as NAME -> TARGET), then the total and, for a\n"
        "compressed payload, its level, size and ratio; then where it runs, as\n"
        "build says it.\n"
        "\n"
        "Options:\n"
        "  --json              the same as one JSON object, for scripts\n"
        "  -h, --help          this help\n"}},
      {"extract",
       {{"--output"},
        {},
        "a file",
        true,
        "Usage: morvex-pack extract FILE -o DIR\n"
        "\n"
        "Writes the entries of FILE, a launcher built by morvex-pack or a payload\n"
        "file, into DIR without running anything. DIR must not exist yet (it is\n"
        "created) or be empty. Files get mode 0755 when executable and 0644 when\n"
        "not, directories 0755, all less the umask; links are made as links. Names\n"
        "that would leave DIR (absolute, with '..', through a link entry) are\n"
        "refused before anything is written.\n"
        "\n"
        "Options:\n"
        "  -o, --output DIR    the directory to write into\n"
        "  -h, --help          this help\n"}},
      {"verify",
       {{"--key"},
        {},
        "a file",
        false,
        "Usage: morvex-pack verify FILE [--key PUB]\n"
        "\n"
        "Checks that the payload of FILE, a launcher built by morvex-pack or a\n"
        "payload file, is well formed: the magic, every entry within bounds, the\n"
        "end marker and the length field, and that every name stays inside the\n"
        "directory it is unpacked into (not absolute, no '..', not through a link\n"
        "entry), as extract requires; a compressed payload is decoded whole first\n"
        "and its checksum checked. Of a launcher, first checks that its build id\n"
        "is the id of its bytes, which any changed byte upsets. Prints one line\n"
        "saying so and exits 0, or prints one line saying what is wrong and exits 1.\n"
        "The line ends with what it found of a signature: with --key, checks the\n"
        "signature in FILE's signature block, or else in FILE.minisig beside it,\n"
        "against the public key PUB (a file not signed by that key fails); without,\n"
        "says whether FILE is signed and by which key id, checking nothing.\n"
        "\n"
        "Options:\n"
        "  --key PUB           the public key (NAME.pub, or minisign's) to check with\n"
        "  -h, --help          this help\n"}},
      {"keygen",
       {{"--output", "--password-file"},
        {"--no-password", "--force"},
        nullptr,
        true,
        std::string("Usage: morvex-pack keygen -o NAME [--password-file F | --no-password] "
                    "[--force]\n"
                    "\n"
                    "Makes an Ed25519 key pair in minisign's formats: the secret key NAME.key\n"
                    "(mode 0600, encrypted with a password by scrypt) and the public key\n"
                    "NAME.pub, which minisign -V takes as well. The password is asked twice on\n"
                    "the terminal, without echo. Neither file is written when either exists.\n"
                    "\n"
                    "Options:\n"
                    "  -o, --output NAME   the key pair's path without .key and .pub\n") +
            std::string(kPasswordOptionHelp) +
            "  --no-password       leave the secret key unencrypted\n"
            "  --force             replace an existing key pair\n" +
            std::string(kHelpOptionHelp)}},
      {"sign",
       {{"--key", "--password-file"},
        {"--detached"},
        "a file",
        false,
        std::string("Usage: morvex-pack sign FILE --key KEY [--password-file F] [--detached]\n"
                    "\n"
                    "Signs FILE, a one file that verify accepts, with the secret key KEY\n"
                    "(NAME.key, or minisign's). The signature goes into a signature block at\n"
                    "the end of FILE, over everything before it, in place of any earlier one;\n"
                    "FILE is replaced only once the signed file is complete, and runs, lists\n"
                    "and extracts as before. Its trusted comment names the time, the file, and\n"
                    "the product, version and build id.\n"
                    "\n"
                    "Options:\n"
                    "  --key KEY           the secret key to sign with\n") +
            std::string(kPasswordOptionHelp) +
            "  --detached          write FILE.minisig instead, a minisign signature of\n"
            "                      every byte of FILE (a payload file too); FILE is unchanged\n" +
            std::string(kHelpOptionHelp)}},
  };
  // The same table serves the option lookup in `parseCommandArgs`, the "does not apply" test in
  // `anyCommandTakes`, the checks in `checkShape` and the help output.
  return table;
}

// Holds just the reason. `usageError` adds the "(try ...)" hint and gives the exit status.
struct UsageError {
  std::string message;
};

// The parsed form of one command line, filled by `parseCommandArgs` and read by `checkShape`,
// `readLauncherTexts` and `runCommand`.
struct Invocation {
  std::string command;
  std::vector<std::string> positional;
  // Holds only the options that may appear once. The repeatable ones go to the vectors below and
  // never appear here, so checks on them must look at those vectors.
  std::map<std::string, std::string> options;  // canonical name -> value ("" for flags)
  // The values of --env, which may be given more than once, in the order
  // given.
  std::vector<std::string> envSettings;
  // The values of --arg, repeatable too, in the order given.
  std::vector<std::string> appArguments;
  // The values of --exclude, repeatable too.
  std::vector<std::string> excludes;
  // The values of --exclude-library and --include-library, repeatable too.
  std::vector<std::string> excludedLibraries;
  // Kept apart from `excludedLibraries` so that `checkShape` can find a name given in both lists.
  std::vector<std::string> includedLibraries;
  // Honored only if every other argument parses. It skips `checkShape`, so `build --help` prints
  // help without APP_DIR, while `build --bogus --help` is still a usage error.
  bool help = false;
};

// Decides which message an unaccepted option gets. A name some other command takes, such as
// `--json` given to `build`, is reported as not applying to this command rather than as unknown.
bool anyCommandTakes(const std::string& name) {
  for (const auto& [command, spec] : commands()) {
    if (spec.valueOptions.contains(name) || spec.flagOptions.contains(name)) return true;
  }
  // Reached when no command's table names the option, so the caller reports it as unknown.
  return false;
}

// `-o` is the only short alias mapped here; `-h` is handled before this is called. Any other
// single-dash name, such as `-x`, stays as it is and fails the lookup as unknown.
std::string canonicalOption(std::string_view name) {
  return name == "-o" ? "--output" : std::string(name);
}

// Walks the arguments from index 1, since `args[0]` is the command name. Options and positionals
// may be mixed in any order. Example: `build app -o out --compress-level=5` gives positional
// {"app"} and options {--output: out, --compress-level: 5}. It returns at the first error, leaving
// `inv` partly filled.
std::optional<UsageError> parseCommandArgs(const std::vector<std::string>& args, Invocation& inv) {
  const CommandSpec& spec = commands().at(inv.command);
  bool optionsEnded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-", and anything after "--" count as operands. A second operand
    // is refused later by `checkShape`, not here.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      inv.positional.push_back(arg);
      continue;
    }
    // The "--" itself is dropped; only the arguments after it become positionals.
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      inv.help = true;
      continue;
    }
    // Inline values apply to long options only, and the split is at the first '='. So `--env=A=B`
    // gives name `--env` and value `A=B`, while `-o=x` stays whole and is reported as unknown.
    const size_t eq = arg.find('=');
    const bool inlineValue = arg.starts_with("--") && eq != std::string::npos;
    const std::string name = canonicalOption(inlineValue ? arg.substr(0, eq) : arg);
    const bool isFlag = spec.flagOptions.contains(name);
    if (!isFlag && !spec.valueOptions.contains(name)) {
      return UsageError{anyCommandTakes(name)
                            ? "option '" + name + "' does not apply to '" + inv.command + "'"
                            : "unknown option '" + arg + "'"};
    }
    // For a value option without '=', the next argument is always taken as the value, even when it
    // starts with '-'. So `--arg --verbose` passes "--verbose", and a following "--" is consumed
    // as a value rather than ending the options.
    std::string value;
    if (isFlag) {
      if (inlineValue) return UsageError{"option '" + name + "' takes no value"};
    } else if (inlineValue) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return UsageError{"option '" + arg + "' needs a value"};
    }
    // Repeatable options are collected in order and `continue` past the duplicate check below, so
    // giving them many times is allowed.
    if (name == "--env") {
      inv.envSettings.push_back(value);
      continue;
    }
    if (name == "--arg") {
      inv.appArguments.push_back(value);
      continue;
    }
    if (name == "--exclude") {
      inv.excludes.push_back(value);
      continue;
    }
    if (name == "--exclude-library" || name == "--include-library") {
      (name == "--exclude-library" ? inv.excludedLibraries : inv.includedLibraries).push_back(value);
      continue;
    }
    // A second occurrence of any other option is refused, flags included: `--force --force` is a
    // usage error, and so is `-o a --output b`, since both map to `--output`.
    if (!inv.options.emplace(name, value).second) {
      return UsageError{"option '" + name + "' given more than once"};
    }
  }
  return std::nullopt;
}

// Checks the operand count and how options combine, touching no file. The checks run in a fixed
// order and the first failure is the only message shown, so reordering them changes what a user
// sees when several problems are present.
std::optional<UsageError> checkShape(const Invocation& inv) {
  const CommandSpec& spec = commands().at(inv.command);
  // For a command that takes no operand, any positional is refused here.
  if (spec.operand == nullptr) {
    if (!inv.positional.empty()) {
      return UsageError{"unexpected argument '" + inv.positional[0] + "'"};
    }
  } else if (inv.positional.empty()) {
    return UsageError{"'" + inv.command + "' needs " + spec.operand};
  }
  // Reached by commands that take an operand: at most one is allowed.
  if (inv.positional.size() > 1) {
    return UsageError{"unexpected argument '" + inv.positional[1] + "'"};
  }
  // `verify` also accepts `--key`, but only `sign` requires it.
  if (inv.command == "sign" && !inv.options.contains("--key")) {
    return UsageError{"'sign' needs --key KEY"};
  }
  // Only `keygen` accepts both options, so only it can reach this error.
  if (inv.options.contains("--password-file") && inv.options.contains("--no-password")) {
    return UsageError{"options '--password-file' and '--no-password' exclude each other"};
  }
  // `keygen` and `sign` use the password file on their own. For `build` it serves only the key
  // given with `--sign`.
  if (inv.command == "build" && inv.options.contains("--password-file") &&
      !inv.options.contains("--sign")) {
    return UsageError{"option '--password-file' needs '--sign'"};
  }
  if (inv.options.contains("--compress-level")) {
    if (!inv.options.contains("--compress")) {
      return UsageError{"option '--compress-level' needs '--compress'"};
    }
    const std::string& level = inv.options.at("--compress-level");
    // Up to two decimal digits go through `std::stoi`. Anything else becomes 0 and meets the same
    // range test, so `stoi` never sees text it would throw on. Example: "7" gives 7; "020" (three
    // characters) or "x" gives 0.
    const bool digits = !level.empty() && level.size() <= 2 &&
                        level.find_first_not_of("0123456789") == std::string::npos;
    const int value = digits ? std::stoi(level) : 0;
    if (value < kMinCompressLevel || value > kMaxCompressLevel) {
      return UsageError{"compression level must be " + std::to_string(kMinCompressLevel) + " to " +
                        std::to_string(kMaxCompressLevel) + ", not '" + level + "'"};
    }
  }
  // The same lookup `runCommand` later uses to fill the request's machine, so only names it
  // accepts get that far.
  if (auto machine = inv.options.find("--machine");
      machine != inv.options.end() && !machineNamed(machine->second)) {
    return UsageError{"machine must be x86-64 or aarch64, not '" + machine->second + "'"};
  }
  if (inv.options.contains("--compress-frames") && !inv.options.contains("--compress")) {
    return UsageError{"option '--compress-frames' needs '--compress'"};
  }
  // `--portable` implies collection, so it satisfies each "needs --collect-libraries" check below,
  // as its help says.
  const bool collect =
      inv.options.contains("--collect-libraries") || inv.options.contains("--portable");
  if (!collect && inv.options.contains("--allow-missing-libraries")) {
    return UsageError{"option '--allow-missing-libraries' needs '--collect-libraries'"};
  }
  if (!collect && !inv.excludedLibraries.empty()) {
    return UsageError{"option '--exclude-library' needs '--collect-libraries'"};
  }
  if (!collect && !inv.includedLibraries.empty()) {
    return UsageError{"option '--include-library' needs '--collect-libraries'"};
  }
  // A name in both lists is refused, since leaving a library to the host and collecting it at once
  // can't both hold.
  for (const std::string& name : inv.excludedLibraries) {
    if (std::find(inv.includedLibraries.begin(), inv.includedLibraries.end(), name) !=
        inv.includedLibraries.end()) {
      return UsageError{"library '" + name + "' is both excluded and included"};
    }
  }
  // Names must be bare file names: an empty name or one with '/', such as "lib/libz.so.1", is
  // refused in either list.
  for (const auto* names : {&inv.excludedLibraries, &inv.includedLibraries}) {
    for (const std::string& name : *names) {
      if (name.empty() || name.find('/') != std::string::npos) {
        return UsageError{"a library name is a file name such as libz.so.1, not '" + name + "'"};
      }
    }
  }
  // Each exclude pattern is checked on its own; the first one that `ExcludePatterns::problem`
  // rejects gives the message.
  for (const std::string& pattern : inv.excludes) {
    if (auto problem = ExcludePatterns::problem(pattern)) return UsageError{*problem};
  }
  // Checked last, so every other shape problem is reported first. The placeholder matches the one
  // in that command's usage line.
  if (spec.needsOutput && !inv.options.contains("--output")) {
    return UsageError{"'" + inv.command + "' needs -o " +
                      (inv.command == "extract"  ? "DIR"
                       : inv.command == "keygen" ? "NAME"
                                                 : "OUT")};
  }
  return std::nullopt;
}

// Returns a copy of the value: nullopt when the option is absent, "" for a flag that is present.
// Callers dereference it directly only for options that `checkShape` already required, such as
// `--output` and `--key` for `sign`.
std::optional<std::string> option(const Invocation& inv, const std::string& name) {
  auto it = inv.options.find(name);
  if (it == inv.options.end()) return std::nullopt;
  return it->second;
}

// The launcher's texts, run mode, settings and arguments, each value
// checked as it is read, so that none is dropped: the template, the kept
// trees and the grace period each alone, then (for the commands that write
// a launcher) the run mode and the texts together; then the settings each
// alone and together, then the arguments. What is refused is a usage error,
// before anything is read or written, so the one file can't carry a value
// the launcher would fail on.
std::optional<UsageError> readLauncherTexts(const Invocation& inv, LauncherTexts& texts) {
  // An option that is absent leaves the default that `LauncherTexts` starts with.
  if (auto v = option(inv, "--company")) texts.company = *v;
  if (auto v = option(inv, "--product")) texts.product = *v;
  if (auto v = option(inv, "--version")) texts.version = *v;
  if (auto text = option(inv, "--run-dir")) {
    if (auto problem = runDirTemplateProblem(*text)) return UsageError{*problem};
    texts.runMode.runDirTemplate = *text;
  }
  if (auto keep = option(inv, "--cache-keep")) {
    if (auto problem = cacheKeepProblem(*keep)) return UsageError{*problem};
    // Converted only after `cacheKeepProblem` found nothing wrong with the text.
    texts.runMode.cacheKeep = static_cast<uint32_t>(std::stoul(*keep));
  }
  if (auto seconds = option(inv, "--grace-period")) {
    if (auto problem = gracePeriodProblem(*seconds)) return UsageError{*problem};
    texts.runMode.gracePeriod = static_cast<uint32_t>(std::stoul(*seconds));
  }
  // Read for every command, but the run mode as a whole is judged below only for the commands that
  // write a launcher.
  texts.runMode.forwardSignals = inv.options.contains("--forward-signals");
  texts.runMode.exec = inv.options.contains("--exec");
  // Commands that write no launcher skip the combined checks, since their texts keep the defaults.
  if (inv.command == "build" || inv.command == "embed") {
    if (auto problem = runModeProblem(texts.runMode)) return UsageError{*problem};
    if (auto problem = templateTextProblem(texts.runMode.runDirTemplate, texts.company,
                                           texts.product, texts.version)) {
      return UsageError{*problem};
    }
  }
  for (const std::string& text : inv.envSettings) {
    // Each setting either parses or yields the problem that is reported. The first bad one stops
    // the reading, and the order given is kept.
    ParsedEnvSetting parsed = parseEnvSetting(text);
    if (!parsed.setting) return UsageError{parsed.problem};
    texts.env.push_back(std::move(*parsed.setting));
  }
  // Judges the parsed settings as a group, after each one alone has passed.
  if (auto problem = envSettingsProblem(texts.env)) return UsageError{*problem};
  for (const std::string& argument : inv.appArguments) {
    if (auto problem = appArgumentProblem(argument)) return UsageError{*problem};
  }
  // The arguments are judged together with the byte count of the settings, so the result depends
  // on both.
  if (auto problem = appArgumentsProblem(inv.appArguments, envSettingsBytes(texts.env))) {
    return UsageError{*problem};
  }
  // Stored only after every check has passed, so `texts` never holds arguments that failed.
  texts.args = inv.appArguments;
  return std::nullopt;
}

// Said once the one file is written: its runs share one directory.
void noteRunMode(const LauncherTexts& texts, const std::string& output, std::ostream& err) {
  // Only a template that names the same directory on every run gets the note.
  if (!runDirTemplateIsCached(texts.runMode.runDirTemplate)) return;
  err << noteLine(makeError(output, cachedModeNote(texts.runMode.runDirTemplate))) << '\n';
}

// Said once the one file is written: where it runs and what it needs.
void noteRequirements(const TreeRequirements& requirements, const std::string& output,
                      std::ostream& err) {
  // The collection note comes only when libraries were collected; each requirement line then gets
  // its own note.
  if (!requirements.collectedLibraries.empty()) {
    CollectionSummary summary;
    summary.collected = requirements.collectedLibraries;
    summary.bytes = requirements.collectedBytes;
    err << noteLine(makeError(output, collectionNote(summary))) << '\n';
  }
  for (const std::string& note : requirementNotes(requirements)) {
    err << noteLine(makeError(output, note)) << '\n';
  }
}

// An error passes through unchanged and nothing is written. On success the text is flushed at
// once, before the exit status is decided.
Status printed(Expected<std::string> text, std::ostream& out) {
  if (!text) return text.error();
  out << *text;
  out.flush();
  return success();
}

// Precondition: `checkShape` and `readLauncherTexts` have passed, so the operand and the required
// options exist. `keygen` is handled first because it has no operand. Then come `sign`, `list` and
// `verify`, which need only the operand. The rest need `--output`, and `extract` returns before
// any tree request is built.
Status runCommand(const Invocation& inv, const LauncherTexts& texts, std::ostream& out,
                  std::ostream& err, bool errIsTerminal) {
  const WarningSink warn = [&err](const Error& warning) { err << warningLine(warning) << '\n'; };
  // Made for every command, but read only by `keygen`, `sign` and `build --sign`.
  const sign::PasswordSource password{option(inv, "--password-file")};
  if (inv.command == "keygen") {
    return sign::generateKeyPair(*option(inv, "--output"), password,
                                 inv.options.contains("--no-password"),
                                 inv.options.contains("--force"));
  }
  // Safe because `keygen`, the one command without an operand, has already returned.
  const std::string& target = inv.positional.front();
  if (inv.command == "sign") {
    auto key = sign::loadSecretKey(*option(inv, "--key"), password);
    if (!key) return key.error();
    return sign::signFile(target, *key, inv.options.contains("--detached"));
  }
  if (inv.command == "list") {
    return printed(
        listFile(target, inv.options.contains("--json") ? ListFormat::Json : ListFormat::Text),
        out);
  }
  if (inv.command == "verify") {
    // The signature is examined only after the payload checks succeed. Both findings are joined
    // with "; " into one line, which goes through `escapeText` before printing.
    auto line = verifyFile(target);
    if (!line) return line.error();
    auto signature = sign::signatureFinding(target, option(inv, "--key"));
    if (!signature) return signature.error();
    return printed(escapeText(*line + "; " + *signature) + "\n", out);
  }
  const std::string output = *option(inv, "--output");
  if (inv.command == "extract") return extractFile(target, output);
  // Left empty without `--machine`, so the build picks the default itself.
  std::optional<Machine> machine;
  if (auto name = option(inv, "--machine")) machine = machineNamed(*name);
  TreeRequest request{target, option(inv, "--main"), output, std::nullopt,
                      inv.options.contains("--force"), inv.excludes, std::nullopt, machine};
  // Notes go to err as note lines, apart from warnings and errors.
  request.note = [&err](const Error& note) { err << noteLine(note) << '\n'; };
  if (inv.options.contains("--compress")) {
    request.compress = CompressOptions{};
    // `std::stoi` is given only a level that `checkShape` already accepted as one or two digits
    // within range.
    if (auto level = option(inv, "--compress-level")) request.compress->level = std::stoi(*level);
    // Smaller frames, and no single frame even when the payload would fit in one.
    if (inv.options.contains("--compress-frames")) {
      request.compress->frameLog = kSmallFrameLog;
      request.compress->oneFrameWhenItFits = false;
    }
  }
  if (inv.options.contains("--collect-libraries") || inv.options.contains("--portable")) {
    request.libraries = CollectionRequest{};
    request.libraries->portable = inv.options.contains("--portable");
    // The two lists reach the library search as they were given.
    request.libraries->search.choices = {inv.excludedLibraries, inv.includedLibraries};
    request.libraries->allowMissing = inv.options.contains("--allow-missing-libraries");
  }
  // Shaped like `warn` but writes error lines; it is handed only to the payload and build work.
  const WarningSink failLine = [&err](const Error& error) { err << errorLine(error) << '\n'; };
  // `payload` accepts none of `--sign`, the launcher texts, `--env` or `--arg`, so it returns
  // before the signing key and the warnings below.
  if (inv.command == "payload") return writeTreePayload(request, warn, failLine);
  // The key is opened, its password asked, before anything is built.
  std::optional<sign::SecretKey> signingKey;
  if (auto keyPath = option(inv, "--sign")) {
    auto key = sign::loadSecretKey(*keyPath, password);
    if (!key) return key.error();
    signingKey = std::move(*key);
  }
  // The warnings for a cached template depend on whether `--version` and `--product` were given.
  for (const std::string& warning :
       cachedTemplateWarnings(texts.runMode.runDirTemplate, inv.options.contains("--version"),
                              inv.options.contains("--product"))) {
    warn(makeError(output, warning));
  }
  // Each raw `--env` and `--arg` text is checked for shell-style variables, which are not
  // expanded; each case found is a warning, not an error.
  for (const std::string& text : inv.envSettings) {
    if (auto warning = shellVariableWarning("--env", text)) warn(makeError(output, *warning));
  }
  for (const std::string& text : inv.appArguments) {
    if (auto warning = shellVariableWarning("--arg", text)) warn(makeError(output, *warning));
  }
  // `embed` takes the payload file as it is; every other command reaching this point is `build`.
  if (inv.command == "embed") {
    if (auto s = embedPayloadFile(target, output, texts, option(inv, "--launcher"), request.machine,
                                  warn);
        !s)
      return s;
  } else {
    // Progress is shown only when err is a terminal.
    BuildProgress progress(err, errIsTerminal);
    auto built =
        buildTreeLauncher(request, texts, option(inv, "--launcher"), warn, &progress, failLine);
    if (!built) return built.error();
    // Signing happens after the whole file is written. The requirement notes come only after the
    // signing has succeeded.
    if (signingKey) {
      if (auto s = sign::signFile(output, *signingKey, false); !s) {
        // Only this build's output, just written: an unsigned file is not
        // left where a signed one was asked for.
        ::unlink(output.c_str());
        return s;
      }
    }
    noteRequirements(*built, output, err);
  }
  // Noted for both `embed` and `build`, after the output is complete.
  noteRunMode(texts, output, err);
  return success();
}

// Formats the message with an empty file name and a hint to the tool's help, or to the command's
// help when one is named; it always returns `kExitUsage`.
int usageError(std::ostream& err, const std::string& message, const std::string& command = "") {
  const std::string help =
      command.empty() ? "morvex-pack --help" : "morvex-pack " + command + " --help";
  err << errorLine(makeError("", message + " (try '" + help + "')")) << '\n';
  return kExitUsage;
}

}  // namespace

// The order of tests matters: `--help`, `--version` and `cache` are recognized before the table
// lookup, and `cache` gets all the arguments, bypassing the parsing here. A first argument that
// isn't a command is reported as an option when it starts with '-': `-x` gives "unknown option
// '-x' (try 'morvex-pack --help')".
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           bool errIsTerminal) {
  if (args.empty()) return usageError(err, "no command given");
  const std::string& first = args.front();
  if (first == "--help" || first == "-h") {
    out << kToolHelp;
    return kExitOk;
  }
  if (first == "--version") {
    out << kProgramName << ' ' << MORVEX_VERSION_STRING << '\n';
    return kExitOk;
  }
  if (first == "cache") return runCacheCommand(args, out, err);
  if (!commands().contains(first)) {
    return usageError(
        err, (first.starts_with("-") ? "unknown option '" : "unknown command '") + first + "'");
  }
  Invocation inv;
  inv.command = first;
  // From here on, usage errors point to the command's own help.
  if (auto e = parseCommandArgs(args, inv)) return usageError(err, e->message, inv.command);
  // Help is printed before `checkShape`, so it needs no operand or `-o`.
  if (inv.help) {
    out << commands().at(inv.command).help;
    return kExitOk;
  }
  if (auto e = checkShape(inv)) return usageError(err, e->message, inv.command);
  LauncherTexts texts;
  // Launcher values are checked before any file is touched, so a bad one is still a usage error.
  if (auto e = readLauncherTexts(inv, texts)) return usageError(err, e->message, inv.command);

  // Any failure from the work is printed as one error line and gives `kExitFailure`.
  const Status status = runCommand(inv, texts, out, err, errIsTerminal);
  if (!status) {
    err << errorLine(status.error()) << '\n';
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace morvex::pack
