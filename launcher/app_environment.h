// The variables the one file was packed to give its application, set in the
// launcher's own environment, which the application inherits across the
// fork and the exec alike.
#pragma once

#include "paths/template.h"

// Expands each NAME=VALUE setting of the record, in order, with `values`
// (whose runDirectory RUN_DIR stands for), and sets NAME to the result, in
// place of any inherited value. A value that can't be expanded ends the run
// (failRun: one line, exit code 2) before the application starts.
void applyAppEnvironment(const TemplateValues& values);

// Ends the run with the line of a damaged setting (failRun: exit code 2)
// when a setting of the record is not NAME=VALUE: checked before anything
// is written, so that a damaged record never leaves a published tree behind.
void refuseDamagedAppEnvironment();
