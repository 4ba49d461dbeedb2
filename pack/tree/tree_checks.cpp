#include "pack/tree/tree_checks.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <vector>

namespace morvex::pack {

namespace {

constexpr std::string_view kCannotStart = "; the one file will fail to start it";

std::string problem(std::string_view what) { return std::string(what) + std::string(kCannotStart); }

}  // namespace

std::optional<std::string> mainExecutableProblem(std::span<const uint8_t> head, Machine machine) {
  const std::string expected(machineName(machine));
  if (head.empty()) return problem("main executable is empty");
  if (head.size() >= 2 && head[0] == '#' && head[1] == '!') {
    // The kernel takes everything up to the newline as the interpreter and
    // its argument, a carriage return included, and finds no such file.
    const auto* newline = static_cast<const uint8_t*>(std::memchr(head.data(), '\n', head.size()));
    if (newline != nullptr && newline > head.data() && newline[-1] == '\r') {
      return problem("main executable is a #! script with CRLF line ends");
    }
    // The interpreter is the first word after "#!". The kernel looks a
    // relative one up from whatever directory the user started in, never
    // from the run directory, so it is as good as missing.
    const auto* end = newline != nullptr ? newline : head.data() + head.size();
    const auto* word = head.data() + 2;
    while (word < end && (*word == ' ' || *word == '\t')) ++word;
    const auto* wordEnd = word;
    while (wordEnd < end && *wordEnd != ' ' && *wordEnd != '\t') ++wordEnd;
    if (word == wordEnd) return problem("main executable is a #! script that names no interpreter");
    if (*word != '/') {
      return problem(
          "main executable is a #! script whose interpreter '" +
          std::string(reinterpret_cast<const char*>(word), static_cast<size_t>(wordEnd - word)) +
          "' is a relative path");
    }
    return std::nullopt;
  }
  if (head.size() < 4 || std::memcmp(head.data(),
                                     "\x7f"
                                     "ELF",
                                     4) != 0) {
    return problem("main executable is neither an ELF executable nor a #! script");
  }
  // e_ident (16 bytes), then e_type and e_machine, 16 bits each.
  if (head.size() < 20) return problem("main executable's ELF header is cut short");
  if (head[4] != 2) return problem("main executable is a 32-bit ELF file, not " + expected);
  if (head[5] != 1) return problem("main executable is a big-endian ELF file, not " + expected);
  const unsigned type = head[16] | (head[17] << 8);
  const unsigned elfMachine = head[18] | (head[19] << 8);
  if (elfMachine != elfMachineOf(machine))
    return problem("main executable is an ELF file for " + elfMachineName(elfMachine) + ", not " +
                   expected);
  if (type == 1) return problem("main executable is a relocatable object file, not an executable");
  if (type == 4) return problem("main executable is a core dump, not an executable");
  if (type != 2 && type != 3)
    return problem("main executable is an ELF file of type " + std::to_string(type) +
                   ", not an executable");
  return std::nullopt;
}

namespace {

// The first kMainHeadBytes of `path` (fewer for a shorter file), or nothing
// when it cannot be read.
std::optional<std::vector<uint8_t>> headOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  uint8_t head[kMainHeadBytes];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::vector<uint8_t>(head, head + got);
}

}  // namespace

std::optional<std::string> mainExecutableProblemOf(const std::string& path, Machine machine) {
  const auto head = headOf(path);
  if (!head) return std::nullopt;
  return mainExecutableProblem(*head, machine);
}

std::optional<Machine> machineOfFile(const std::string& path) {
  const auto head = headOf(path);
  if (!head) return std::nullopt;
  return machineOfElfHeader(*head);
}

std::optional<std::string> linkTargetProblem(std::string_view name, std::string_view target) {
  const std::string shown(target);
  if (!target.empty() && target.front() == '/') {
    return "link target '" + shown +
           "' is absolute: at run time it points outside the run directory";
  }
  // How deep below the top the link sits, counted by its name's parts.
  long depth = 0;
  for (char c : name) depth += c == '/';
  size_t pos = 0;
  while (pos <= target.size()) {
    const size_t slash = std::min(target.find('/', pos), target.size());
    const std::string_view part = target.substr(pos, slash - pos);
    if (part == "..") {
      if (--depth < 0) {
        return "link target '" + shown +
               "' leaves the application directory: at run time it points outside the run "
               "directory";
      }
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    pos = slash + 1;
  }
  return std::nullopt;
}

}  // namespace morvex::pack
