// Removing the run directory: without following any link, holding one open
// directory at a time whatever the depth, and only what this run created.
#pragma once

// Removes the directory tree at `path` without following any link. Gives 0
// when the listing was worked through (whether or not the final rmdir of
// `path` worked), -1 at the first failure, which also leaves every enclosing
// directory in place.
int removeDirectoryTree(const char* path);

// Removes the run directory if this run created it and this process is the
// launcher itself; a forked child never touches it.
void removeRunDirectory();
