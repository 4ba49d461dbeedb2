/*
 * Finds and indexes a payload in raw bytes, and renders one entry as a tab-separated line. Input
 * that is not ELF is parsed as a bare payload, while ELF input is searched for the payload
 * section.
 */
#include "pack/inspect.h"

#include "pack/diagnostics.h"
#include "pack/elf_section.h"
#include "payload/format.h"

namespace morvex::pack {

Expected<PayloadIndex> inspectBytes(std::span<const uint8_t> bytes) {
    if (!looksLikeElf(bytes)) return parsePayload(bytes);
    auto section = findElfSection(bytes, MORVEX_PAYLOAD_SECTION);
    if (!section) return section.error();
    auto index = parsePayload(*section);
    if (!index) {
        return makeError("", "payload section of ELF file: " + index.error().reason);
    }
    return index;
}

// Kind, flag byte, size or link target, then the name, joined by tabs: "file\t1\t19\trun".
std::string formatEntry(const PayloadEntry& entry) {
    std::string line = entry.isLink() ? "link\t" : "file\t";
    line += std::to_string(entry.flags);
    line += '\t';
    line += entry.isLink() ? escapeText(entry.linkTarget) : std::to_string(entry.size);
    line += '\t';
    line += escapeText(entry.name);
    return line;
}

}  // namespace morvex::pack
