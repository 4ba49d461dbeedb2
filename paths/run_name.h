// Whether a directory name is one that a run template makes: its fixed text
// exactly, and each run value in the shape that value always has. What a
// run uses to tell the directories that earlier runs of its template left
// from everything else beside them.
#pragma once

#include <stddef.h>

// The fixed values a template's last component may hold, as the expansion
// writes them.
struct RunNameValues {
  const char* company;
  const char* product;
  const char* version;
  const char* buildId;
  const char* uid;  // the effective user id in decimal
};

// Where the last component of `templateText` starts, when every run value
// of the template lies in that component, the component holds only run
// values, the fixed values above and literal text, and some literal text of
// its own; false otherwise (the directories of such a template can't be
// told apart by name alone, and are never looked for: a bare "{RANDOM}",
// "{PID}" or "{TIME}" names a user's "Screenshots", "2024" or "20240518"
// as well as a run's directory).
bool runNameComponent(const char* templateText, size_t* start);

// True when `name` is a name that the template component `component` (as
// runNameComponent found it) expands to on some run: PID as 1 to 10 digits,
// TIME_US as 6 digits, TIME as digits, '_' and 1 to 6 digits, RANDOM as 11
// base64url characters; the fixed values and literal text exactly.
bool runNameMatches(const char* component, const char* name, const RunNameValues& values);
