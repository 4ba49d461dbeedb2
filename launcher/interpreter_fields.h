// A one file that carries its C library (MORVEX_OPTION_PORTABLE; only for
// such a one file are these called): each
// executable of its tree has a program interpreter field, which names the
// carried loader below the run directory once this unit has filled it. The
// fields are listed in a table of the payload (payload/format.h), which is
// read from the written tree. The paths are complete before anything of
// the tree runs, so a program of the tree that another one starts by its
// path starts through the same loader, with no variable in anyone's
// environment.
#pragma once

#include "launcher/launch_state.h"

// Before anything is written: a run directory whose path (made absolute
// from the working directory) leaves no room in the fields for the
// loader's ends the run with one line.
void refuseRunDirectoryTooLongForInterpreters(const char* runDirectory);

// Once every entry is below tree->path (its descriptor open): fills every
// field with `runDirectory`, '/' and the loader's path, then zeros. A
// missing or damaged table, or a field that doesn't fit its file, ends the
// run through the failure path, which removes what the run made.
void fillInterpreterFields(RunTree* tree, const char* runDirectory);

// The same with the real path of tree->path, all links resolved: for a
// fresh run directory, whose template may name it through a link.
void fillInterpreterFieldsAtRealPath(RunTree* tree);
