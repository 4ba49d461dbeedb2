// A launcher image, checked against the layout of payload/layout.h: where
// its record, its payload segment and its build id note are, and what of
// the file follows the payload and must move when the payload grows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pack/elf/machine.h"
#include "pack/io/result.h"

namespace morvex::pack {

struct LauncherImage {
  std::span<const uint8_t> bytes;  // the whole image; must outlive this
  Machine machine = Machine::kX86_64;  // the machine it runs on
  uint64_t recordOffset = 0;       // file offsets...
  uint64_t recordAddress = 0;      // ...and addresses of the record
  uint64_t payloadOffset = 0;      // and of the payload section and segment
  uint64_t payloadAddress = 0;
  uint64_t payloadHeaderOffset = 0;  // the payload segment's program header
  uint64_t payloadSectionHeaderOffset = 0;
  uint64_t tailOffset = 0;  // where what is not loaded begins
  uint64_t tailAlignment = 1;
  uint64_t buildIdOffset = 0;  // the 16 bytes of the build id note's descriptor
  // Section headers (file offsets) whose sh_offset points into the tail.
  std::vector<uint64_t> tailSectionHeaders;
};

// Checks `bytes` and describes them. Errors carry no subject; the reason
// says why this is not a launcher image of this packer's layout.
Expected<LauncherImage> parseLauncherImage(std::span<const uint8_t> bytes);

// The image for `machine` built together with this packer, carried in its
// own file; empty when the build made none for that machine.
std::span<const uint8_t> embeddedLauncherImage(Machine machine = hostMachine());

}  // namespace morvex::pack
