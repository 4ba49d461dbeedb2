#include "pack/launcher_builder.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "generated/build_config.h"
#include "pack/build_id.h"
#include "pack/file_util.h"
#include "pack/process.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

// A fixed name: nothing derived from the temporary directory may reach the
// output, or two builds of the same tree would differ.
constexpr std::string_view kAssemblyName = "payload.s";

std::vector<std::string> splitOnSpaces(std::string_view text) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find_first_not_of(" \t\n", pos);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    words.emplace_back(text.substr(start, end - start));
    pos = end;
  }
  return words;
}

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// A string literal for the assembler: quote and backslash escaped, every
// other byte outside printable ASCII as a three-digit octal escape.
std::string assemblerString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Emitted as numbers rather than a string so no text can need escaping.
void appendText(std::string& out, const char* symbol, std::string_view text) {
  out += "    .globl ";
  out += symbol;
  out += "\n";
  out += symbol;
  out += ":\n";
  constexpr size_t kPerLine = 16;
  for (size_t i = 0; i <= text.size(); i += kPerLine) {
    out += "    .byte ";
    for (size_t j = i; j < i + kPerLine && j <= text.size(); ++j) {
      if (j != i) out += ',';
      out += j < text.size() ? std::to_string(static_cast<unsigned char>(text[j])) : "0";
    }
    out += '\n';
  }
}

// The compiler's report, reduced to one line for the error message. Lines
// that only set the context ("...: in function `main':") say little alone,
// so the first line that is not one of those is preferred.
std::string firstUsefulLine(const std::string& output) {
  std::string fallback;
  size_t pos = 0;
  while (pos < output.size()) {
    const size_t end = std::min(output.find('\n', pos), output.size());
    const std::string line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (fallback.empty()) fallback = line;
    if (line.back() != ':') return line;
  }
  return fallback;
}

// The build tree's packer uses the build tree's library; any other copy is
// an installed one and takes the library from the same prefix, wherever
// that now is. Without /proc there is no telling, and the build tree's
// path is the better guess.
std::string defaultLauncherLibrary() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return MORVEX_LAUNCHER_LIBRARY;
  const std::filesystem::path buildTreePack =
      std::filesystem::weakly_canonical(MORVEX_BUILD_TREE_PACK, ec);
  if (ec || self == buildTreePack) return MORVEX_LAUNCHER_LIBRARY;
  return (self.parent_path() / MORVEX_INSTALLED_LAUNCHER_LIBRARY).lexically_normal().string();
}

}  // namespace

LinkConfig linkConfigFromEnvironment() {
  LinkConfig config;
  config.compiler = envOr("MORVEX_CXX", MORVEX_CXX_COMPILER);
  const char* library = std::getenv("MORVEX_LAUNCHER_LIBRARY");
  config.library = library != nullptr ? library : defaultLauncherLibrary();
  config.flags = splitOnSpaces(envOr("MORVEX_LINK_FLAGS", MORVEX_LAUNCHER_LINK_FLAGS));
  return config;
}

std::string payloadAssembly(const std::string& payloadPath, const LauncherTexts& texts) {
  std::string s;
  s += "    .section " MORVEX_PAYLOAD_SECTION ",\"a\",@progbits\n";
  // Page-aligned so the launcher could map the payload straight from the
  // file; the section holds the payload and nothing else.
  s += "    .balign 4096\n";
  s += "    .globl " MORVEX_PAYLOAD_START_SYMBOL "\n";
  s += MORVEX_PAYLOAD_START_SYMBOL ":\n";
  s += "    .incbin " + assemblerString(payloadPath) + "\n";
  s += "    .globl " MORVEX_PAYLOAD_END_SYMBOL "\n";
  s += MORVEX_PAYLOAD_END_SYMBOL ":\n";
  s += "    .section .rodata.morvex_texts,\"a\",@progbits\n";
  appendText(s, MORVEX_COMPANY_SYMBOL, texts.company);
  appendText(s, MORVEX_PRODUCT_SYMBOL, texts.product);
  appendText(s, MORVEX_VERSION_SYMBOL, texts.version);
  // No executable stack for the launcher on account of this file.
  s += "    .section .note.GNU-stack,\"\",@progbits\n";
  return s;
}

Status checkLinkConfig(const LinkConfig& config) {
  if (config.compiler.empty()) return makeError("MORVEX_CXX", "names no compiler");
  struct stat st {};
  if (::stat(config.library.c_str(), &st) != 0) {
    return makeError(config.library, std::string("launcher library not usable: ") +
                                         std::strerror(errno) +
                                         " (MORVEX_LAUNCHER_LIBRARY sets where it is)");
  }
  if (!S_ISREG(st.st_mode)) {
    return makeError(config.library, "launcher library is not a regular file");
  }
  return success();
}

Status linkLauncher(const std::string& payloadPath, const LauncherTexts& texts,
                    const LinkConfig& config, const std::string& workDir,
                    const std::string& outputPath) {
  if (auto s = checkLinkConfig(config); !s) return s;
  const std::string assemblyPath = workDir + "/" + std::string(kAssemblyName);
  if (auto s = writeWholeFile(assemblyPath, payloadAssembly(payloadPath, texts)); !s) return s;

  auto output = PendingOutput::create(outputPath);
  if (!output) return output.error();
  output->closeFd();

  // Everything that decides the output: the payload, the launcher library,
  // the assembly (texts and layout), the compiler and its flags.
  std::string decisive = payloadAssembly("", texts) + '\0' + config.compiler;
  for (const std::string& flag : config.flags) decisive += '\0' + flag;
  auto buildId = buildIdOf({payloadPath, config.library}, decisive);
  if (!buildId) return buildId.error();

  std::vector<std::string> argv{config.compiler, "-Wl,--build-id=0x" + *buildId};
  argv.insert(argv.end(), config.flags.begin(), config.flags.end());
  argv.insert(argv.end(), {"-o", output->tempPath(), assemblyPath, config.library});
  // The driver's intermediate object goes in our private directory, so it
  // is cleaned up with everything else whatever happens.
  auto outcome = runProcess(argv, {"TMPDIR=" + workDir});
  if (!outcome)
    return makeError(config.compiler, "cannot run the compiler: " + outcome.error().reason);
  if (!outcome->exited || outcome->status != 0) {
    std::string detail = firstUsefulLine(outcome->output);
    if (detail.empty()) {
      detail = outcome->exited ? "compiler exited with status " + std::to_string(outcome->status)
                               : "compiler killed by signal " + std::to_string(outcome->status);
    }
    return makeError(outputPath, "linking the launcher failed: " + detail);
  }
  return output->commit(0755);
}

}  // namespace morvex::pack
