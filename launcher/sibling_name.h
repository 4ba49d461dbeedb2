// The names of a cached tree's private siblings: ".<published>.unpack-
// <random>-<round>", beside the published path so that the rename stays on
// one file system, and hidden from a plain listing. A first run unpacks
// into one; the sweep and the eviction tell them by the same format.
#pragma once

#include <stddef.h>

#include "paths/template.h"

// "<parent>/.<published>.unpack-<random>-<round>" into `out` for the
// published path `published` (with a '/'): false when it doesn't fit.
bool composeUnpackSiblingPath(char* out, size_t capacity, const char* published,
                              const char random[kRandomTextSize], int round);

// Random text for a sibling's name. It is not published: in a cached run no
// run value names the directory the application runs from.
void randomSiblingSuffix(char text[kRandomTextSize]);

// A sibling's name, not its path, for the tree named `publishedName`, with
// a random part of its own and round 0: false when it doesn't fit.
bool composeUnpackSiblingName(const char* publishedName, char* name, size_t capacity);

// True when `name` is that of a private sibling of the tree named
// `publishedName`.
bool isUnpackSiblingName(const char* publishedName, const char* name);

// True when `name` is that of a private sibling of any published name.
bool isAnyUnpackSiblingName(const char* name);
