// `extract`: the entries of a payload written into a directory, without
// running anything, and without ever writing outside that directory.
#pragma once

#include <string>
#include <vector>

#include "pack/io/result.h"
#include "pack/payload/inspect.h"

namespace morvex::pack {

// Why the entries cannot all be written inside a directory, or nothing.
// Refused: an absolute name; a name with an empty, "." or ".." part; a
// name whose parent path goes through an earlier link entry or an earlier
// file entry; a name that an earlier entry already took (as an entry, or
// as one of its directories). The launcher would write through some of
// these, or outside its run directory; extract writes none of them.
// Errors carry no subject.
Status checkExtractable(const std::vector<PayloadEntry>& entries);
// Every such reason, one per entry that has one, in payload order.
std::vector<Error> extractionProblems(const std::vector<PayloadEntry>& entries);

// Writes every entry of `payload` below `directory`, which must not exist
// (it is then created, like mkdir, mode 0755 less the umask) or be an empty
// directory. Files get mode 0755 with the executable flag and 0644 without
// (less the umask); directories 0755; links are created as links, their
// targets as stored. Every name is checked before anything is written. If
// writing fails part-way, what was written is removed again (the directory
// too, if this call created it). `source` names the input in errors.
Status extractPayload(const InspectedPayload& payload, const std::string& source,
                      const std::string& directory);

}  // namespace morvex::pack
