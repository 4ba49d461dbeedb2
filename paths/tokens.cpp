#include "paths/tokens.h"

#include <string.h>

namespace {

struct TokenName {
  const char* name;
  TemplateToken token;
};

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

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

TemplateToken lookUpSpan(const char* start, size_t length) {
  for (const TokenName& entry : kTokenNames) {
    if (spanEqualsIgnoringAsciiCase(start, length, entry.name)) return entry.token;
  }
  return TemplateToken::kUnknown;
}

}  // namespace

// The template may hold names of any length, so a name is compared where it
// stands, without being copied out.
bool spanEqualsIgnoringAsciiCase(const char* start, size_t length, const char* text) {
  size_t i = 0;
  for (; i < length; ++i) {
    if (text[i] == '\0' || upperAscii(start[i]) != upperAscii(text[i])) return false;
  }
  return text[i] == '\0';
}

TemplateToken lookUpTemplateToken(const char* name) { return lookUpSpan(name, strlen(name)); }

bool tokenVariesPerRun(TemplateToken token) {
  return token == TemplateToken::kPid || token == TemplateToken::kRandom ||
         token == TemplateToken::kTimeMicroseconds || token == TemplateToken::kTime;
}

TemplateCheck checkTemplate(const char* templateText, TemplateUse use) {
  TemplateCheck check = {TemplateVerdict::kUsable, 0, 0, false};
  if (templateText[0] == '\0') {
    check.verdict = TemplateVerdict::kEmpty;
    return check;
  }
  // As in the expansion, a '{' inside a token starts the name afresh.
  const char* open = nullptr;
  for (const char* p = templateText; *p != '\0'; ++p) {
    if (*p == '{') {
      open = p;
    } else if (*p == '}' && open != nullptr) {
      TemplateToken token = lookUpSpan(open + 1, static_cast<size_t>(p - open - 1));
      if (token == TemplateToken::kRunDir && use == TemplateUse::kRunDirectory) {
        token = TemplateToken::kUnknown;
      }
      if (token == TemplateToken::kUnknown) {
        check.verdict = TemplateVerdict::kUnknownToken;
        check.badStart = static_cast<size_t>(open - templateText);
        check.badLength = static_cast<size_t>(p - open + 1);
        return check;
      }
      if (tokenVariesPerRun(token)) check.variesPerRun = true;
      open = nullptr;
    }
  }
  if (open != nullptr) {
    check.verdict = TemplateVerdict::kUnclosedToken;
    check.badStart = static_cast<size_t>(open - templateText);
    check.badLength = 1;
  }
  return check;
}
