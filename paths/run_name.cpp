/*
 * Decides whether a template's last path component can pick out its own run directories by name,
 * and matches a directory name against such a component. runNameComponent checks the template
 * once. runNameMatches then walks the component piece by piece. Literals and fixed values must
 * match exactly. At each run value, matchFrom recurses on the rest of the component, trying each
 * length the value may have until the rest matches, so a varying-length value is resolved by
 * backtracking.
 */
#include "paths/run_name.h"

#include <string.h>

#include "paths/template.h"
#include "paths/tokens.h"

namespace {

// Each run value tried at every length it can have makes the matching
// exponential in their number; a real template has three or four.
constexpr int kMaxRunValues = 6;

// Only these five tokens have fixed values. A null, whether from another kind or from an unset
// field of `values`, makes the match fail.
const char* fixedValue(TemplateToken kind, const RunNameValues& values) {
  switch (kind) {
    case TemplateToken::kCompany:
      return values.company;
    case TemplateToken::kProduct:
      return values.product;
    case TemplateToken::kVersion:
      return values.version;
    case TemplateToken::kBuildId:
      return values.buildId;
    case TemplateToken::kUid:
      return values.uid;
    default:
      return nullptr;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// These are the characters of the base64url alphabet that encodeRandomText writes.
bool isRandomCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_';
}

// Stops at `most` or at the first non-digit; the terminating NUL is not a digit.
size_t leadingDigits(const char* text, size_t most) {
  size_t n = 0;
  while (n < most && isDigit(text[n])) ++n;
  return n;
}

bool matchFrom(const char* component, const char* name, const RunNameValues& values);

// `count` digits at `name`, for each count from `fewest` to `most` that is
// there, and then the rest.
bool matchDigitsThen(const char* name, size_t fewest, size_t most, const char* rest,
                     const RunNameValues& values) {
  // Tries the longest run first. `count > 0` also keeps the unsigned count from wrapping. With
  // "{PID}5" and the name "12345", five digits leave "" against "5" and fail; four digits leave
  // "5", which matches.
  size_t have = leadingDigits(name, most);
  for (size_t count = have; count >= fewest && count > 0; --count) {
    if (matchFrom(rest, name + count, values)) return true;
  }
  return false;
}

bool matchTime(const char* name, const char* rest, const RunNameValues& values) {
  // TIME is written as "%ld_%ld": the seconds, a '_', then 1 to 6 unpadded microsecond digits, as
  // in "1715990400_42".
  size_t seconds = leadingDigits(name, 20);
  for (size_t count = seconds; count > 0; --count) {
    if (name[count] == '_' && matchDigitsThen(name + count + 1, 1, 6, rest, values)) return true;
  }
  return false;
}

bool matchFrom(const char* component, const char* name, const RunNameValues& values) {
  TemplatePiece piece;
  while (readTemplatePiece(component, &piece)) {
    const char* after = piece.end;
    // A token left unclosed never matches.
    if (piece.kind == TemplatePiece::kUnclosed) return false;
    if (piece.kind == TemplatePiece::kLiteral) {
      // strncmp stops at the name's NUL, so a name shorter than the literal fails here.
      if (strncmp(name, piece.text, piece.textLength) != 0) return false;
      name += piece.textLength;
      component = after;
      continue;
    }
    const TemplateToken kind = tokenOfPiece(piece);
    switch (kind) {
      case TemplateToken::kPid:
        return matchDigitsThen(name, 1, 10, after, values);
      case TemplateToken::kTimeMicroseconds:
        // TIME_US is written with "%06ld", so it is always exactly six digits.
        return leadingDigits(name, 6) == 6 && matchFrom(after, name + 6, values);
      case TemplateToken::kTime:
        return matchTime(name, after, values);
      case TemplateToken::kRandom:
        // The size less its NUL gives the count of characters. A NUL in the name is not a random
        // character, so a short name fails before its end.
        for (size_t i = 0; i < kRandomTextSize - 1; ++i) {
          if (!isRandomCharacter(name[i])) return false;
        }
        return matchFrom(after, name + kRandomTextSize - 1, values);
      default: {
        const char* value = fixedValue(kind, values);
        if (value == nullptr) return false;
        size_t length = strlen(value);
        if (strncmp(name, value, length) != 0) return false;
        component = after;
        name += length;
        continue;
      }
    }
  }
  // Once every piece is consumed, the name must end too; any trailing bytes fail.
  return *name == '\0';
}

}  // namespace

bool runNameComponent(const char* templateText, size_t* start) {
  // The last '/' outside a token starts the component.
  const char* component = nullptr;
  TemplatePiece piece;
  // Only literal text counts, so a '/' inside a token never starts the component. A template with
  // no such '/', or one ending in '/', is refused.
  for (const char* at = templateText; readTemplatePiece(at, &piece); at = piece.end) {
    if (piece.kind == TemplatePiece::kUnclosed) return false;
    if (piece.kind != TemplatePiece::kLiteral) continue;
    for (size_t i = 0; i < piece.textLength; ++i) {
      if (piece.text[i] == '/') component = piece.text + i + 1;
    }
  }
  if (component == nullptr || *component == '\0') return false;
  int runValues = 0;
  bool literal = false;
  for (const char* at = templateText; readTemplatePiece(at, &piece); at = piece.end) {
    if (piece.kind == TemplatePiece::kLiteral) {
      // Some of its bytes lie in the component.
      if (piece.end > component) literal = true;
      continue;
    }
    if (piece.kind != TemplatePiece::kToken) continue;
    const TemplateToken kind = tokenOfPiece(piece);
    // Both pointers lie within templateText, so comparing them places the token before or inside
    // the component.
    bool inComponent = piece.start >= component;
    if (tokenVariesPerRun(kind)) {
      if (!inComponent || ++runValues > kMaxRunValues) return false;
    } else if (inComponent && kind != TemplateToken::kCompany && kind != TemplateToken::kProduct &&
               kind != TemplateToken::kVersion && kind != TemplateToken::kBuildId &&
               kind != TemplateToken::kUid) {
      return false;
    }
  }
  // Example: "{TEMP}/app-{PID}" gives start 7. "{TEMP}/{PID}" has no literal and "{TEMP}/{PID}/x"
  // has its run value outside the component, so both are refused.
  if (runValues == 0 || !literal) return false;
  *start = static_cast<size_t>(component - templateText);
  return true;
}

bool runNameMatches(const char* component, const char* name, const RunNameValues& values) {
  return matchFrom(component, name, values);
}
