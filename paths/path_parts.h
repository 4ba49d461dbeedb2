// A path's parent and last name, with one treatment of slashes for every
// place that splits one: trailing slashes belong to no part, the slashes
// between the parent and the name belong to neither, and the root stays
// "/". "/a/b//c/" is the parent "/a/b" and the name "c"; "c" is a bare name
// whose parent is the working directory; "/" is the root with no name.
// Also the dot names, which a directory lists but which name no entry.
//
// Header-only and free of the C++ library: the launcher uses it too.
#pragma once

#include <stddef.h>
#include <string.h>

namespace morvex {

struct PathParts {
  // The parent is the path's first `parentLength` bytes: 0 for a bare name
  // (or the empty path), whose parent is "."; 1 for the root.
  size_t parentLength;
  // The last name is `nameLength` bytes at `nameStart`; 0 long where the
  // path names no entry below a parent: "", "/", "//".
  size_t nameStart;
  size_t nameLength;
};

inline PathParts splitPath(const char* path, size_t length) {
  size_t end = length;
  while (end > 0 && path[end - 1] == '/') --end;
  size_t nameStart = end;
  while (nameStart > 0 && path[nameStart - 1] != '/') --nameStart;
  size_t parentLength = nameStart;
  while (parentLength > 1 && path[parentLength - 1] == '/') --parentLength;
  if (parentLength == 0 && length > 0 && path[0] == '/') parentLength = 1;
  return PathParts{parentLength, nameStart, end - nameStart};
}

// The parent of `path`, split as `parts`, as a path of its own into `out`
// ("." for a bare name): false when it doesn't fit `capacity`.
inline bool copyParentPath(const char* path, const PathParts& parts, char* out, size_t capacity) {
  const char* from = parts.parentLength == 0 ? "." : path;
  size_t length = parts.parentLength == 0 ? 1 : parts.parentLength;
  if (length >= capacity) return false;
  memcpy(out, from, length);
  out[length] = '\0';
  return true;
}

// "." and "..".
inline bool isDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace morvex
