/* A library of the tree that needs a library of the system. */
#include <stdio.h>
#include <zstd.h>

void greet(void) { printf("greet with zstd %s\n", ZSTD_versionString()); }
