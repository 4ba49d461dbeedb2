// The launch sequence. Nothing below it includes this header.
#pragma once

// Runs the whole launch and gives the exit status, unless the run ends by a
// signal (the application's, or one the launcher was told to stop by).
int runLauncher(int argc, char** argv);
