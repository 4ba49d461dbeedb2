// Any bytes through the reader behind `morvex-pack list`: an index or an
// error, never a crash or a read outside the input. A valid index must also
// be self-consistent with the input it came from.

#include <stdint.h>
#include <stdlib.h>

#include <span>

#include "pack/payload/payload_reader.h"
#include "payload/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = morvex::pack::parsePayload(std::span<const uint8_t>(data, size));
  if (!result.ok()) {
    if (result.error().reason.empty()) abort();
    return 0;
  }
  for (const auto& entry : result->entries) {
    if (entry.name.empty() || entry.name.size() > morvex::kMaxNameLength) abort();
    if (!entry.isLink() &&
        (entry.contentOffset > size || entry.size > size - entry.contentOffset)) {
      abort();
    }
  }
  if (result->length + morvex::kLengthFieldBytes != size) abort();
  return 0;
}
