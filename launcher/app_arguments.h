// The arguments the one file was packed to put before its user's own.
#pragma once

#include "paths/template.h"

// The argument vector the main executable gets: argv[0], then each fixed
// argument of the record expanded with `values` (whose runDirectory RUN_DIR
// stands for), then argv[1] onward, and the null element; `*count` is set to
// its length. Without fixed arguments it is `argv` itself. A value that
// can't be expanded ends the run (failRun: one line, exit code 2) before
// the application starts.
char** applicationArguments(int argc, char** argv, const TemplateValues& values, int* count);
