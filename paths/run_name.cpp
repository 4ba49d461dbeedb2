#include "paths/run_name.h"

#include <string.h>

#include "paths/template.h"
#include "paths/tokens.h"

namespace {

// Each run value tried at every length it can have makes the matching
// exponential in their number; a real template has three or four.
constexpr int kMaxRunValues = 6;

// A token read as the expansion reads it: from a '{' (a later '{' starts it
// afresh) to the next '}'.
struct Token {
  TemplateToken kind;
  const char* after;  // just past its '}'
};

bool readToken(const char* open, Token* token) {
  const char* start = open + 1;
  const char* p = start;
  for (; *p != '\0' && *p != '}'; ++p) {
    if (*p == '{') start = p + 1;
  }
  if (*p != '}') return false;
  char name[32];
  size_t length = static_cast<size_t>(p - start);
  if (length >= sizeof name) {
    token->kind = TemplateToken::kUnknown;
  } else {
    memcpy(name, start, length);
    name[length] = '\0';
    token->kind = lookUpTemplateToken(name);
  }
  token->after = p + 1;
  return true;
}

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

bool isRandomCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_';
}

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
  size_t have = leadingDigits(name, most);
  for (size_t count = have; count >= fewest && count > 0; --count) {
    if (matchFrom(rest, name + count, values)) return true;
  }
  return false;
}

bool matchTime(const char* name, const char* rest, const RunNameValues& values) {
  size_t seconds = leadingDigits(name, 20);
  for (size_t count = seconds; count > 0; --count) {
    if (name[count] == '_' && matchDigitsThen(name + count + 1, 1, 6, rest, values)) return true;
  }
  return false;
}

bool matchFrom(const char* component, const char* name, const RunNameValues& values) {
  for (;;) {
    if (*component == '\0') return *name == '\0';
    if (*component != '{') {
      if (*component != *name) return false;
      ++component;
      ++name;
      continue;
    }
    Token token;
    if (!readToken(component, &token)) return false;
    switch (token.kind) {
      case TemplateToken::kPid:
        return matchDigitsThen(name, 1, 10, token.after, values);
      case TemplateToken::kTimeMicroseconds:
        return leadingDigits(name, 6) == 6 && matchFrom(token.after, name + 6, values);
      case TemplateToken::kTime:
        return matchTime(name, token.after, values);
      case TemplateToken::kRandom:
        for (size_t i = 0; i < kRandomTextSize - 1; ++i) {
          if (!isRandomCharacter(name[i])) return false;
        }
        return matchFrom(token.after, name + kRandomTextSize - 1, values);
      default: {
        const char* value = fixedValue(token.kind, values);
        if (value == nullptr) return false;
        size_t length = strlen(value);
        if (strncmp(name, value, length) != 0) return false;
        component = token.after;
        name += length;
        continue;
      }
    }
  }
}

}  // namespace

bool runNameComponent(const char* templateText, size_t* start) {
  // The last '/' outside a token starts the component.
  const char* component = nullptr;
  const char* p = templateText;
  while (*p != '\0') {
    if (*p == '{') {
      Token token;
      if (!readToken(p, &token)) return false;
      p = token.after;
    } else {
      if (*p == '/') component = p + 1;
      ++p;
    }
  }
  if (component == nullptr || *component == '\0') return false;
  int runValues = 0;
  for (p = templateText; *p != '\0';) {
    if (*p != '{') {
      ++p;
      continue;
    }
    // Every token closes: the first pass read them all.
    Token token = {TemplateToken::kUnknown, p + 1};
    if (!readToken(p, &token)) return false;
    bool inComponent = p >= component;
    if (tokenVariesPerRun(token.kind)) {
      if (!inComponent || ++runValues > kMaxRunValues) return false;
    } else if (inComponent && token.kind != TemplateToken::kCompany &&
               token.kind != TemplateToken::kProduct && token.kind != TemplateToken::kVersion &&
               token.kind != TemplateToken::kBuildId && token.kind != TemplateToken::kUid) {
      return false;
    }
    p = token.after;
  }
  if (runValues == 0) return false;
  *start = static_cast<size_t>(component - templateText);
  return true;
}

bool runNameMatches(const char* component, const char* name, const RunNameValues& values) {
  return matchFrom(component, name, values);
}
