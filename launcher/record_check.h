// The launcher's own record, checked against the image the kernel loaded
// before anything reads the payload it points to.
#pragma once

// Ends the run with one "Error, " line and exit code 2, before anything is
// written, when a packed record holds what no packer writes: option bits
// this launcher doesn't know, more kept trees than it can track, or a
// payload's place or size other than the last loadable segment's as the
// kernel mapped it. An unpacked record is left to the unpacking, which finds
// no payload there.
void refuseDamagedRecord();
