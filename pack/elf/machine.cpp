/*
 * Converts between the packer's two Machine values and their command-line names, the machine this
 * build targets, and ELF e_machine numbers. Each function that turns an outside value into a
 * Machine returns nothing for anything but x86-64 or aarch64. elfMachineName names more machines,
 * for messages only.
 */
#include "pack/elf/machine.h"

#include "pack/elf/elf_format.h"
#include "payload/little_endian.h"

namespace morvex::pack {

std::string_view machineName(Machine machine) {
  // Any value other than kAarch64 is named "x86-64".
  return machine == Machine::kAarch64 ? "aarch64" : "x86-64";
}

std::optional<Machine> machineNamed(std::string_view name) {
  if (name == "x86-64") return Machine::kX86_64;
  if (name == "aarch64") return Machine::kAarch64;
  return std::nullopt;
}

// Decided when compiling: every target other than aarch64 reports x86-64.
Machine hostMachine() {
#if defined(__aarch64__)
  return Machine::kAarch64;
#else
  return Machine::kX86_64;
#endif
}

std::string elfMachineName(unsigned machine) {
  switch (machine) {
    case 3:
      return "i386";
    case 8:
      return "MIPS";
    case 20:
      return "PowerPC";
    case 21:
      return "PowerPC64";
    case 22:
      return "S/390";
    case 40:
      return "ARM";
    case 62:
      return "x86-64";
    case 183:
      return "AArch64";
    case 243:
      return "RISC-V";
    default:
      // A number without a case, such as 50, becomes "machine 50".
      return "machine " + std::to_string(machine);
  }
}

uint16_t elfMachineOf(Machine machine) {
  return machine == Machine::kAarch64 ? kElfMachineAarch64 : kElfMachineX86_64;
}

std::optional<Machine> machineOfElf(uint16_t elfMachine) {
  if (elfMachine == kElfMachineX86_64) return Machine::kX86_64;
  if (elfMachine == kElfMachineAarch64) return Machine::kAarch64;
  return std::nullopt;
}

std::optional<Machine> machineOfElfHeader(std::span<const uint8_t> head) {
  // e_ident (16 bytes: the magic, the class, the encoding), e_type, e_machine.
  if (head.size() < elf::kMachineEnd || !elf::hasMagic(head)) return std::nullopt;
  // Byte 4 is the ELF class and byte 5 the data encoding, so a 32-bit or big-endian file yields
  // nothing even for a known e_machine.
  if (head[4] != elf::kClass64 || head[5] != elf::kLittleEndian) return std::nullopt;
  // e_machine sits at offset 18, after the 16-byte e_ident and the 2-byte e_type.
  return machineOfElf(readLittleEndian16(head.data() + 18));
}

}  // namespace morvex::pack
