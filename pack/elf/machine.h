// The machines a one file can be made for, and how the packer tells them
// apart: by name on the command line (--machine) and by the e_machine of an
// ELF header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvex::pack {

enum class Machine : uint8_t { kX86_64, kAarch64 };

inline constexpr uint16_t kElfMachineX86_64 = 62;    // EM_X86_64
inline constexpr uint16_t kElfMachineAarch64 = 183;  // EM_AARCH64

// "x86-64", "aarch64": the names --machine takes and every message uses.
std::string_view machineName(Machine machine);
std::optional<Machine> machineNamed(std::string_view name);

// The machine this packer itself runs on, the one its build made its own
// launcher image for: a one file's machine when nothing else tells it.
Machine hostMachine();

// The name of an ELF machine (e_machine) as people know it: "AArch64",
// "i386"; "machine N" for one without a name here.
std::string elfMachineName(unsigned machine);

uint16_t elfMachineOf(Machine machine);
std::optional<Machine> machineOfElf(uint16_t elfMachine);

// The machine of a 64-bit little-endian ELF header (at least its first 20
// bytes) for one of the machines above; nothing for any other file.
std::optional<Machine> machineOfElfHeader(std::span<const uint8_t> head);

}  // namespace morvex::pack
