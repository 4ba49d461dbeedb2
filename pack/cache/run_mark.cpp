#include "pack/cache/run_mark.h"

#include <sys/xattr.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "payload/layout.h"

namespace morvex::pack {

namespace {

// A decimal number up to the next ' ' or the end, which it moves `text`
// past; none for no digits or one that overflows.
bool takeNumber(std::string_view& text, uint64_t& value) {
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (problem != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

}  // namespace

bool carriesRunMark(int directory, ino_t inode) {
  std::array<char, 96> value{};
  const ssize_t got = ::fgetxattr(directory, kRunMarkAttribute, value.data(), value.size());
  if (got <= 0 || static_cast<size_t>(got) >= value.size()) return false;
  std::string_view text(value.data(), static_cast<size_t>(got));
  if (!text.starts_with(kRunMarkHeading)) return false;
  text.remove_prefix(std::string_view(kRunMarkHeading).size());
  uint64_t markedInode = 0;
  uint64_t seconds = 0;
  if (!takeNumber(text, markedInode) || !text.starts_with(' ')) return false;
  text.remove_prefix(1);
  if (!takeNumber(text, seconds) || !text.empty() ||
      seconds > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  return markedInode == static_cast<uint64_t>(inode);
}

}  // namespace morvex::pack
