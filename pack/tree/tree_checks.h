// Things a packager wants to hear about before shipping, found from
// metadata and the first bytes of the main alone. A main that cannot start
// stops the build unless it is forced; the rest are warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pack/elf/machine.h"

namespace morvex::pack {

// How many leading bytes of the main mainExecutableProblem looks at.
inline constexpr size_t kMainHeadBytes = 256;  // as much as the kernel reads of a #! line

// Why the launcher cannot start a main executable whose file begins with
// `head`, or nothing. The launcher execs the main directly: an ELF
// executable or shared object (a position-independent executable is one)
// for the one file's machine runs, and so does a "#!" script, which the
// kernel hands to its interpreter; anything else fails at run time.
std::optional<std::string> mainExecutableProblem(std::span<const uint8_t> head,
                                                 Machine machine = Machine::kX86_64);

// Said of a main given with --main whose owner execute bit is clear: the
// one file would make it executable, but a file nobody marked as a program
// is more likely the wrong name.
inline constexpr std::string_view kMainNotExecutable =
    "main executable is not marked executable: its owner execute bit is clear";

// Reads the first bytes of `path` and applies mainExecutableProblem. A file
// that cannot be read yields nothing: the packing itself reports that.
std::optional<std::string> mainExecutableProblemOf(const std::string& path,
                                                   Machine machine = Machine::kX86_64);

// The machine of the ELF file at `path` when it is one for a machine the
// packer makes one files for; nothing for any other file.
std::optional<Machine> machineOfFile(const std::string& path);

// Why a link called `name` (relative to the application directory) with
// target `target` points outside the tree once unpacked, or nothing. The
// target is resolved by its text alone, as the tree's own links cannot be
// known to stay as they are: absolute, or climbing above the top with "..".
std::optional<std::string> linkTargetProblem(std::string_view name, std::string_view target);

}  // namespace morvex::pack
