// The token names of path templates and the check of a whole template. The
// expansion and morvex-pack both use this table, so a template that the
// packer accepts is one that the launcher can expand.
#pragma once

#include <stddef.h>

enum class TemplateToken {
  kUnknown,
  kTemp,
  kProgram,
  kProgramBase,
  kProgramDir,
  kPid,
  kHome,
  kCacheDir,
  kCompany,
  kProduct,
  kVersion,
  kRandom,
  kTimeMicroseconds,
  kTime,
  kBuildId,
  kUid,
  // The run directory itself: known only once it is named, so it has a
  // value in the application's variables and none in the run directory's
  // own template.
  kRunDir,
  // {ENV:NAME}: the value of the variable NAME as the launcher has it when
  // the value is expanded, empty when it is unset. Like RUN_DIR, it has a
  // value only where RUN_DIR has one: never in the run directory's own
  // template, which the environment must not steer.
  kInheritedVariable,
};

// What a token name that names a variable begins with, "ENV:" (its letters
// matched without regard to case, the variable's name as it is written).
inline constexpr char kInheritedVariablePrefix[] = "ENV:";
inline constexpr size_t kInheritedVariablePrefixLength = sizeof kInheritedVariablePrefix - 1;
// A token's name, the NUL included, is shorter than this; a longer one is
// no token.
inline constexpr size_t kTemplateTokenNameSize = 1024;

// True when the `length` bytes at `start` are `text`, ASCII letters compared
// without regard to case.
bool spanEqualsIgnoringAsciiCase(const char* start, size_t length, const char* text);

// The names the table holds, aliases included, for the documentation's
// checks: the one at `index`, or null past the last.
const char* templateTokenName(size_t index);

// The token a name between braces stands for, matched without regard to
// ASCII case; kUnknown for any other name, the empty one included.
TemplateToken lookUpTemplateToken(const char* name);

// True for the tokens whose value changes from one run to the next.
bool tokenVariesPerRun(TemplateToken token);

// One piece of a template, read as the expansion reads it. Every reader of
// templates (the expansion, the check, the run-name matching, the packer's
// warnings) walks a template through this one reader, so none can read the
// braces differently from another.
//
// Outside a token, "{{" stands for one literal '{'; any other '{' opens a
// token, which the next '}' closes. A '{' inside a token starts its name
// afresh, so the name is what follows the token's last '{'. A '}' outside a
// token is an ordinary character.
struct TemplatePiece {
  enum Kind {
    kLiteral,   // `text` holds the bytes it stands for
    kToken,     // `name` holds the name between the braces
    kUnclosed,  // a token that the template ends inside; it stands for nothing
  } kind;
  const char* start;  // where the piece starts in the template
  const char* end;    // just past it: where the next piece starts
  const char* text;
  size_t textLength;
  const char* name;
  size_t nameLength;
};

// Reads the piece that starts at `at` into `piece`; false at the template's
// end.
bool readTemplatePiece(const char* at, TemplatePiece* piece);

// The token a piece names; kUnknown for a piece that is no token.
TemplateToken tokenOfPiece(const TemplatePiece& piece);

enum class TemplateVerdict {
  kUsable,
  kEmpty,
  // A name between braces that the table does not know: badStart and
  // badLength mark it, braces included.
  kUnknownToken,
  // A '{' that no '}' closes: the expansion would drop it and what follows
  // without a word. badStart marks the '{'.
  kUnclosedToken,
};

struct TemplateCheck {
  TemplateVerdict verdict;
  size_t badStart;
  size_t badLength;
  // Some token names a value of its own for each run: every run gets a
  // directory of its own. Without one, every run names the same path.
  bool variesPerRun;
};

// What a template names: the run directory, or the value of a variable the
// application gets (or one of its fixed arguments). Only the second may
// hold RUN_DIR and ENV:NAME.
enum class TemplateUse { kRunDirectory, kVariableValue };

// Reads `templateText` by the rules of the expansion, without expanding
// anything. Stops at the first problem. A token that `use` has no value
// for is an unknown one.
TemplateCheck checkTemplate(const char* templateText, TemplateUse use = TemplateUse::kRunDirectory);
