// Closing ranges of descriptors, as a process that must hold nothing of its
// caller's does before it goes on (the watcher).
#pragma once

// Closes every open descriptor from `first` to `last`, both included: by
// close_range, or, on a kernel without it, by closeListedDescriptors, and
// where /proc can't be read either, one close per number up to the
// descriptor limit.
void closeDescriptorRange(unsigned first, unsigned last);

// Closes the open descriptors from `first` to `last` that /proc/self/fd
// lists: the cost follows the descriptors that are open, not the limit on
// them. False, with nothing closed, when the listing can't be opened.
bool closeListedDescriptors(unsigned first, unsigned last);
