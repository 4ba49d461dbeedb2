// The heading of a cached tree's completion record, as a launcher writes it
// at the top of the tree it unpacks (`.morvex-complete`):
//
//   morvex-onefile cached run directory\n
//   used <nanoseconds since the epoch, exactly 20 digits>\n
//   product <the product text's length> <the product text>\n
//   build <the build id in hex>\n
//
// Read here as the launcher's eviction reads it, so `cache clean` takes for
// a tree of a product exactly what a launch would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "payload/layout.h"

namespace morvex::pack {

struct RecordHeading {
  uint64_t lastUse = 0;  // nanoseconds since the epoch
  std::string product;
  std::string buildId;
  bool operator==(const RecordHeading&) const = default;
};

// How many bytes of the record the heading may take: a product text of any
// length a one file carries, and the rest.
inline constexpr size_t kRecordHeadingCapacity = 512 + kTextFieldSize;

// The heading `text` (the record's first bytes, at most
// kRecordHeadingCapacity of them are looked at) begins with; none for a
// record of the older format (no last use, no product) or a malformed one.
std::optional<RecordHeading> parseRecordHeading(std::string_view text);

}  // namespace morvex::pack
