/*
 * Maps the names between a path template's braces to TemplateToken values and walks templates one
 * piece at a time. readTemplatePiece splits the text into literal runs, "{{" escapes, tokens and
 * unclosed tokens. tokenOfPiece and lookUpTemplateToken resolve a name through lookUpSpan, which
 * tries the ENV: prefix before the fixed table. checkTemplate drives the reader over a whole
 * template, stops at the first unclosed or unknown token, and notes whether any token changes from
 * run to run. Names are compared where they stand, with only ASCII letters folded.
 */
#include "paths/tokens.h"

#include <string.h>

namespace {

struct TokenName {
  const char* name;
  TemplateToken token;
};

// Names are matched whole, so TIME never matches TIME_US and the order of entries does not change
// a lookup. FILE_VERSION and PRODUCT_VERSION are aliases of VERSION. templateTokenName hands the
// entries out in this order, aliases included.
constexpr TokenName kTokenNames[] = {
    {"TEMP", TemplateToken::kTemp},
    {"PROGRAM", TemplateToken::kProgram},
    {"PROGRAM_BASE", TemplateToken::kProgramBase},
    {"PROGRAM_DIR", TemplateToken::kProgramDir},
    {"PID", TemplateToken::kPid},
    {"HOME", TemplateToken::kHome},
    {"CACHE_DIR", TemplateToken::kCacheDir},
    {"COMPANY", TemplateToken::kCompany},
    {"PRODUCT", TemplateToken::kProduct},
    {"VERSION", TemplateToken::kVersion},
    {"FILE_VERSION", TemplateToken::kVersion},
    {"PRODUCT_VERSION", TemplateToken::kVersion},
    {"RANDOM", TemplateToken::kRandom},
    {"TIME_US", TemplateToken::kTimeMicroseconds},
    {"TIME", TemplateToken::kTime},
    {"BUILD_ID", TemplateToken::kBuildId},
    {"UID", TemplateToken::kUid},
    {"RUN_DIR", TemplateToken::kRunDir},
};

// Only a to z are folded; every other byte, non-ASCII ones included, must match exactly.
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isVariableNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// NAME of ENV:NAME: letters, digits and '_', not starting with a digit.
bool isVariableName(const char* start, size_t length) {
  // "ENV:" followed by nothing, or "ENV:1X", is rejected here.
  if (length == 0 || !isVariableNameStart(start[0])) return false;
  for (size_t i = 1; i < length; ++i) {
    if (!isVariableNameStart(start[i]) && !(start[i] >= '0' && start[i] <= '9')) return false;
  }
  return true;
}

// "env:Path" matches the prefix regardless of case, and "Path" passes isVariableName, giving
// kInheritedVariable. "ENV:A-B" gives kUnknown without the table being consulted. A bare "ENV:"
// fails the length test and falls through to the table, where it is unknown.
TemplateToken lookUpSpan(const char* start, size_t length) {
  // Names of kTemplateTokenNameSize bytes or more are unknown before any comparison.
  if (length >= kTemplateTokenNameSize) return TemplateToken::kUnknown;
  if (length > kInheritedVariablePrefixLength &&
      spanEqualsIgnoringAsciiCase(start, kInheritedVariablePrefixLength, kInheritedVariablePrefix)) {
    return isVariableName(start + kInheritedVariablePrefixLength,
                          length - kInheritedVariablePrefixLength)
               ? TemplateToken::kInheritedVariable
               : TemplateToken::kUnknown;
  }
  for (const TokenName& entry : kTokenNames) {
    if (spanEqualsIgnoringAsciiCase(start, length, entry.name)) return entry.token;
  }
  return TemplateToken::kUnknown;
}

}  // namespace

// The template may hold names of any length, so a name is compared where it
// stands, without being copied out.
bool spanEqualsIgnoringAsciiCase(const char* start, size_t length, const char* text) {
  // The loop stops at text's NUL before reading past it, so a shorter text fails. The final test
  // rejects a longer one: "TIME" against "TIME_US" reaches text[4] == '_' and returns false.
  size_t i = 0;
  for (; i < length; ++i) {
    if (text[i] == '\0' || upperAscii(start[i]) != upperAscii(text[i])) return false;
  }
  return text[i] == '\0';
}

const char* templateTokenName(size_t index) {
  // Returns null at and beyond the table's entry count, so callers can loop until they get null.
  return index < sizeof kTokenNames / sizeof kTokenNames[0] ? kTokenNames[index].name : nullptr;
}

TemplateToken lookUpTemplateToken(const char* name) { return lookUpSpan(name, strlen(name)); }

bool tokenVariesPerRun(TemplateToken token) {
  return token == TemplateToken::kPid || token == TemplateToken::kRandom ||
         token == TemplateToken::kTimeMicroseconds || token == TemplateToken::kTime;
}

// The piece starts as an empty literal at `at`, and each branch then sets its end and length. For
// "{{" the text is the first '{' alone, with a length of 1. A plain run stops at the next '{' or
// the NUL, so a stray '}' stays literal.
bool readTemplatePiece(const char* at, TemplatePiece* piece) {
  if (*at == '\0') return false;
  *piece = TemplatePiece{TemplatePiece::kLiteral, at, at, at, 0, nullptr, 0};
  if (at[0] == '{' && at[1] == '{') {
    piece->end = at + 2;
    piece->textLength = 1;
    return true;
  }
  if (at[0] != '{') {
    const char* p = at;
    while (*p != '\0' && *p != '{') ++p;
    piece->end = p;
    piece->textLength = static_cast<size_t>(p - at);
    return true;
  }
  const char* name = at + 1;
  const char* p = name;
  // Inside a token "{{" is no escape. Each '{' restarts the name, so "{a{PID}x" yields the name
  // "PID" and ends just past the '}'.
  for (; *p != '\0' && *p != '}'; ++p) {
    if (*p == '{') name = p + 1;
  }
  piece->name = name;
  piece->nameLength = static_cast<size_t>(p - name);
  piece->textLength = 0;
  // The end is left on the NUL, so the next read returns false and the walk stops.
  if (*p == '\0') {
    piece->kind = TemplatePiece::kUnclosed;
    piece->end = p;
  } else {
    piece->kind = TemplatePiece::kToken;
    piece->end = p + 1;
  }
  return true;
}

TemplateToken tokenOfPiece(const TemplatePiece& piece) {
  // Literals and unclosed pieces name nothing.
  if (piece.kind != TemplatePiece::kToken) return TemplateToken::kUnknown;
  return lookUpSpan(piece.name, piece.nameLength);
}

TemplateCheck checkTemplate(const char* templateText, TemplateUse use) {
  TemplateCheck check = {
      .verdict = TemplateVerdict::kUsable, .badStart = 0, .badLength = 0, .variesPerRun = false};
  // An empty template is reported as such before any piece is read.
  if (templateText[0] == '\0') {
    check.verdict = TemplateVerdict::kEmpty;
    return check;
  }
  TemplatePiece piece;
  for (const char* at = templateText; readTemplatePiece(at, &piece); at = piece.end) {
    if (piece.kind == TemplatePiece::kLiteral) continue;
    // The '{' that the name follows: the token as the expansion sees it.
    const char* open = piece.name - 1;
    if (piece.kind == TemplatePiece::kUnclosed) {
      check.verdict = TemplateVerdict::kUnclosedToken;
      check.badStart = static_cast<size_t>(open - templateText);
      // Only the '{' is marked. Because `open` is derived from the name, in "{x{FOO" it is the
      // second '{'.
      check.badLength = 1;
      return check;
    }
    TemplateToken token = tokenOfPiece(piece);
    // The run directory's own template has no value for RUN_DIR or ENV:NAME, so both fail there as
    // unknown names.
    if ((token == TemplateToken::kRunDir || token == TemplateToken::kInheritedVariable) &&
        use == TemplateUse::kRunDirectory) {
      token = TemplateToken::kUnknown;
    }
    if (token == TemplateToken::kUnknown) {
      check.verdict = TemplateVerdict::kUnknownToken;
      check.badStart = static_cast<size_t>(open - templateText);
      // The length runs from the last '{' to just past the '}', so for "{x{FOO}" it covers
      // "{FOO}".
      check.badLength = static_cast<size_t>(piece.end - open);
      return check;
    }
    // The walk goes on after a per-run token, so a later bad token is still found.
    if (tokenVariesPerRun(token)) check.variesPerRun = true;
  }
  return check;
}
