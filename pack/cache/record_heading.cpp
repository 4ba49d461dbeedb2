#include "pack/cache/record_heading.h"

namespace morvex::pack {

namespace {

constexpr std::string_view kHeading = "morvex-onefile cached run directory\nused ";
constexpr size_t kLastUseDigits = 20;

// A decimal number that fits 64 bits, of `digits` digits exactly (0: any
// number of at least one), ended by `terminator`; advances `at` past it.
std::optional<uint64_t> takeNumber(std::string_view text, size_t& at, char terminator,
                                   size_t digits = 0) {
  uint64_t number = 0;
  size_t i = at;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
    ++i;
  }
  const size_t taken = i - at;
  if (taken == 0 || (digits != 0 && taken != digits)) return std::nullopt;
  if (i >= text.size() || text[i] != terminator) return std::nullopt;
  at = i + 1;
  return number;
}

}  // namespace

std::optional<RecordHeading> parseRecordHeading(std::string_view text) {
  if (text.size() > kRecordHeadingCapacity) text = text.substr(0, kRecordHeadingCapacity);
  if (!text.starts_with(kHeading)) return std::nullopt;
  RecordHeading heading;
  size_t at = kHeading.size();
  auto lastUse = takeNumber(text, at, '\n', kLastUseDigits);
  if (!lastUse) return std::nullopt;
  heading.lastUse = *lastUse;
  // "product <length> <text>\n": the text may hold any byte but NUL, a line
  // end too, so its length says where it ends.
  constexpr std::string_view kProduct = "product ";
  if (text.substr(at, kProduct.size()) != kProduct) return std::nullopt;
  at += kProduct.size();
  auto length = takeNumber(text, at, ' ');
  if (!length || *length >= kTextFieldSize || text.size() - at < *length + 1 ||
      text[at + *length] != '\n') {
    return std::nullopt;
  }
  heading.product = std::string(text.substr(at, *length));
  if (heading.product.find('\0') != std::string::npos) return std::nullopt;
  at += *length + 1;
  constexpr std::string_view kBuild = "build ";
  if (text.substr(at, kBuild.size()) != kBuild) return std::nullopt;
  at += kBuild.size();
  const size_t end = text.find('\n', at);
  if (end == std::string_view::npos || end == at || end - at > 2 * kBuildIdSize) {
    return std::nullopt;
  }
  heading.buildId = std::string(text.substr(at, end - at));
  if (heading.buildId.find('\0') != std::string::npos) return std::nullopt;
  return heading;
}

}  // namespace morvex::pack
