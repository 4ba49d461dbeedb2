// What a payload entry's name may be: one rule for the packer that writes
// names, the launcher that unpacks them and a cached tree's completion
// record that lists them. A name is a relative path of 1 to 1023 bytes
// whose '/'-separated parts are none of them empty, "." or "..": it names
// something inside the tree it is unpacked into, and in one spelling only,
// so that a name the packer would refuse never reaches the disk, and a
// check relative to a tree's descriptor never looks outside the tree (an
// absolute name makes fstatat and openat ignore the descriptor).
//
// Header-only and free of the C++ library: the launcher uses it too.
#pragma once

#include <stddef.h>

#include "payload/format.h"

namespace morvex {

enum class EntryNameProblem {
  kNone,
  kEmpty,
  kTooLong,
  kAbsolute,
  kParent,        // a ".." part
  kEmptyOrDotPart,  // "a//b", "a/", "./a", "a/."
};

inline EntryNameProblem entryNameProblem(const char* name, size_t length) {
  if (length == 0) return EntryNameProblem::kEmpty;
  if (length > kMaxNameLength) return EntryNameProblem::kTooLong;
  if (name[0] == '/') return EntryNameProblem::kAbsolute;
  size_t start = 0;
  for (size_t at = 0; at <= length; ++at) {
    if (at < length && name[at] != '/') continue;
    size_t part = at - start;
    if (part == 2 && name[start] == '.' && name[start + 1] == '.') return EntryNameProblem::kParent;
    if (part == 0 || (part == 1 && name[start] == '.')) return EntryNameProblem::kEmptyOrDotPart;
    start = at + 1;
  }
  return EntryNameProblem::kNone;
}

// The problem as the end of a phrase that starts with the name: "entry
// 'x' is an absolute path".
inline const char* describeEntryNameProblem(EntryNameProblem problem) {
  switch (problem) {
    case EntryNameProblem::kNone:
      break;
    case EntryNameProblem::kEmpty:
      return "is empty";
    case EntryNameProblem::kTooLong:
      return "is longer than 1023 bytes";
    case EntryNameProblem::kAbsolute:
      return "is an absolute path";
    case EntryNameProblem::kParent:
      return "contains '..'";
    case EntryNameProblem::kEmptyOrDotPart:
      return "has an empty or '.' part";
  }
  return "is a name";
}

}  // namespace morvex
