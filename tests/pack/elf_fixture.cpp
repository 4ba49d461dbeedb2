/*
 * Builds small 64-bit ELF images byte by byte from an ElfSpec and records where each part ends up,
 * and wraps readelf as a second reader of real files. makeElf first reserves the file header and
 * two program-header slots. It then appends the dynamic string table, the version-need records and
 * the dynamic section. It fills the PT_LOAD and PT_DYNAMIC headers last, once the file size and
 * the entry count are known. ElfImage::set and get write and read little-endian fields at known
 * offsets, so a test can damage one field afterwards, and tagAt locates each tag's first entry.
 * readelfOf turns readelf's text output into a ReadelfView, and highestGlibc picks the numerically
 * highest GLIBC version from it.
 */
#include "elf_fixture.h"

#include <unistd.h>
#include <sstream>

#include "pack/elf/elf_needs.h"

namespace morvex::pack::test {

// Writes the low `width` bytes of value, least significant first. bytes.at throws instead of
// growing the image, so the field must already lie inside the bytes.
void ElfImage::set(size_t offset, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

// Reads the layout that set writes, so get(o, w) returns what set(o, w, v) stored whenever v fits
// in w bytes.
uint64_t ElfImage::get(size_t offset, size_t width) const {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes.at(offset + i)} << (8 * i);
  return value;
}

namespace {

void alignTo8(Bytes& bytes) {
  while (bytes.size() % 8 != 0) bytes.push_back(0);
}

// Appends, unlike ElfImage::set, which is why it builds every part that follows the fixed 176-byte
// head.
void put(Bytes& bytes, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Adds a string to the table once and gives its offset.
size_t intern(std::string& table, std::map<std::string, size_t>& known, const std::string& text) {
  // A repeated name returns its first offset, so a library that is both DT_NEEDED and a
  // version-need file shares one string.
  if (auto it = known.find(text); it != known.end()) return it->second;
  const size_t at = table.size();
  table += text;
  table += '\0';
  known.emplace(text, at);
  return at;
}

}  // namespace

ElfImage makeElf(const ElfSpec& spec) {
  ElfImage image;
  Bytes& b = image.bytes;
  // 176 zero bytes: the 64-byte file header plus two 56-byte program headers, filled in at the
  // end. In a static image the PT_DYNAMIC slot stays all zero.
  b.assign(ElfImage::kDynamicHeader + 56, 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', spec.elfClass, spec.encoding, 1};
  std::copy(std::begin(ident), std::end(ident), b.begin());
  // Only the machine field follows a big-endian encoding; set writes every other field
  // little-endian.
  const bool big = spec.encoding == 2;
  image.set(16, 2, spec.type);
  if (big) {
    b[18] = static_cast<uint8_t>(spec.machine >> 8);
    b[19] = static_cast<uint8_t>(spec.machine);
  } else {
    image.set(18, 2, spec.machine);
  }
  image.set(20, 4, 1);   // e_version
  image.set(32, 8, 64);  // e_phoff
  image.set(52, 2, 64);  // e_ehsize
  image.set(54, 2, 56);  // e_phentsize
  // e_phnum: PT_LOAD and PT_DYNAMIC, or PT_LOAD alone.
  image.set(56, 2, spec.dynamic ? 2 : 1);

  // The strings, the version needs and the dynamic section.
  std::string strings(1, '\0');
  // Seeded so that intern never appends a second copy of the empty name after the leading NUL.
  std::map<std::string, size_t> known{{"", 0}};
  std::vector<size_t> neededNames;
  for (const std::string& name : spec.needed) neededNames.push_back(intern(strings, known, name));
  const size_t runpath = spec.runpath.empty() ? 0 : intern(strings, known, spec.runpath);
  const size_t rpath = spec.rpath.empty() ? 0 : intern(strings, known, spec.rpath);
  std::vector<std::pair<size_t, std::vector<size_t>>> needs;
  for (const VersionNeed& need : spec.versionNeeds) {
    std::vector<size_t> versions;
    for (const std::string& version : need.versions) {
      versions.push_back(intern(strings, known, version));
    }
    needs.emplace_back(intern(strings, known, need.file), std::move(versions));
  }
  if (spec.dynamic) {
    image.strings = b.size();
    image.stringsSize = strings.size();
    b.insert(b.end(), strings.begin(), strings.end());
    alignTo8(b);
    image.versionNeeds = b.size();
    for (size_t i = 0; i < needs.size(); ++i) {
      const auto& [file, versions] = needs[i];
      // Distance to the next record: the 16-byte header plus 16 bytes per entry, because the
      // entries follow their record. The libssl record of libraryNeedingGlibc has one version and
      // gives 32, which is where libcRecord looks.
      const size_t recordBytes = 16 * (1 + versions.size());
      put(b, 1, 2);  // vn_version
      put(b, versions.size(), 2);
      put(b, file, 4);
      put(b, versions.empty() ? 0 : 16, 4);                // vn_aux
      put(b, i + 1 == needs.size() ? 0 : recordBytes, 4);  // vn_next
      for (size_t v = 0; v < versions.size(); ++v) {
        put(b, 0, 4);      // vna_hash: the loader's business, not the reader's
        put(b, 0, 2);      // vna_flags
        // Version indices restart at 2 in every record.
        put(b, 2 + v, 2);  // vna_other
        put(b, versions[v], 4);
        put(b, v + 1 == versions.size() ? 0 : 16, 4);  // vna_next
      }
    }
    alignTo8(b);
    image.dynamic = b.size();
    // Each entry is 16 bytes, tag then value. emplace keeps the first offset seen for a tag, so
    // setTagValue and dropTag act on the first of several DT_NEEDED entries.
    const auto entry = [&](uint64_t tag, uint64_t value) {
      image.tagAt.emplace(tag, b.size());
      put(b, tag, 8);
      put(b, value, 8);
      ++image.dynamicCount;
    };
    for (const size_t name : neededNames) entry(ElfImage::kTagNeeded, name);
    if (!spec.runpath.empty()) entry(29, runpath);  // DT_RUNPATH
    if (!spec.rpath.empty()) entry(15, rpath);      // DT_RPATH
    if (spec.flags1 != 0) entry(0x6ffffffb, spec.flags1);  // DT_FLAGS_1
    // Addresses, not offsets: PT_LOAD maps file offset 0 at kBase, so each address is kBase plus
    // the file offset.
    entry(ElfImage::kTagStringTable, ElfImage::kBase + image.strings);
    entry(ElfImage::kTagStringTableSize, image.stringsSize);
    if (!needs.empty()) {
      entry(ElfImage::kTagVersionNeeds, ElfImage::kBase + image.versionNeeds);
      // Without the count, only the vn_next chain ends the records.
      if (spec.versionNeedCount) entry(ElfImage::kTagVersionNeedCount, needs.size());
    }
    // Written last, so dynamicCount includes the end marker.
    entry(0, 0);  // DT_NULL
  } else {
    b.resize(b.size() + 64, 0x90);  // stands in for code
  }

  // PT_LOAD: the whole file at kBase, read and execute.
  const size_t load = ElfImage::kLoadHeader;
  // p_type 1 and p_flags 5 (read and execute), offset 0, and both addresses at kBase. This runs
  // after every append because the file and memory sizes must be the final b.size().
  image.set(load + 0, 4, 1);
  image.set(load + 4, 4, 5);
  image.set(load + 8, 8, 0);
  image.set(load + 16, 8, ElfImage::kBase);
  image.set(load + 24, 8, ElfImage::kBase);
  image.set(load + 32, 8, b.size());
  image.set(load + 40, 8, b.size());
  image.set(load + 48, 8, 0x1000);
  // e_entry points inside the file: at the dynamic section, or at the filler bytes that follow the
  // header block in a static image.
  image.set(24, 8,
            ElfImage::kBase + (spec.dynamic ? image.dynamic : ElfImage::kDynamicHeader + 56));
  if (spec.dynamic) {
    const size_t dyn = ElfImage::kDynamicHeader;
    const size_t size = 16 * image.dynamicCount;
    // Type 2 with flags 6 (read and write), covering exactly dynamicCount 16-byte entries at the
    // dynamic offset, aligned to 8.
    image.set(dyn + 0, 4, 2);
    image.set(dyn + 4, 4, 6);
    image.set(dyn + 8, 8, image.dynamic);
    image.set(dyn + 16, 8, ElfImage::kBase + image.dynamic);
    image.set(dyn + 24, 8, ElfImage::kBase + image.dynamic);
    image.set(dyn + 32, 8, size);
    image.set(dyn + 40, 8, size);
    image.set(dyn + 48, 8, 8);
  }
  return image;
}

namespace {
constexpr const char* kReadelf = "/usr/bin/readelf";
}  // namespace

// Only checks that the fixed path is executable; when it is not, readelfOf returns an empty view.
bool readelfInstalled() { return ::access(kReadelf, X_OK) == 0; }

// Names that glibcVersionOf does not parse, such as GLIBC_PRIVATE or another library's versions,
// are skipped. Comparing the parsed versions puts GLIBC_2.34 above GLIBC_2.9.
std::optional<std::string> ReadelfView::highestGlibc() const {
  std::optional<GlibcVersion> highest;
  for (const std::string& name : versions) {
    if (auto v = glibcVersionOf(name); v && (!highest || *highest < *v)) highest = v;
  }
  if (!highest) return std::nullopt;
  return highest->text;
}

ReadelfView readelfOf(const std::string& path) {
  using morvex::test::run;
  ReadelfView view;
  if (!readelfInstalled()) return view;
  // A library name is the text between the marker and the line's last closing bracket.
  std::istringstream dynamic(run(kReadelf, {"-dW", path}).out);
  for (std::string line; std::getline(dynamic, line);) {
    constexpr std::string_view kKey = "Shared library: [";
    if (const size_t at = line.find(kKey); at != std::string::npos) {
      view.libraries.push_back(line.substr(at + kKey.size(), line.rfind(']') - at - kKey.size()));
    }
  }
  std::istringstream versions(run(kReadelf, {"-VW", path}).out);
  bool inNeeds = false;
  for (std::string line; std::getline(versions, line);) {
    // Every line that starts with Version opens a new section. Names count only while that section
    // is the version-needs one.
    if (line.starts_with("Version")) inNeeds = line.starts_with("Version needs section");
    constexpr std::string_view kKey = "Name: ";
    const size_t at = line.find(kKey);
    if (!inNeeds || at == std::string::npos) continue;
    const size_t start = at + kKey.size();
    // The name runs to the next space, or to the end of the line when there is none, because
    // substr clamps npos.
    view.versions.push_back(line.substr(start, line.find(' ', start) - start));
  }
  return view;
}

std::string elfHeaderFor(uint16_t machine) {
  std::string head(64, '\0');
  // The literal is split so that the hex escape stops after 7f instead of also swallowing the E.
  // The seven bytes are the magic, class 2 (64-bit), data 1 (little-endian) and version 1.
  head.replace(0, 7,
               "\x7f"
               "ELF\x02\x01\x01");
  head[16] = 2;  // ET_EXEC
  // The machine is written little-endian at offsets 18 and 19; every field after it stays zero.
  head[18] = static_cast<char>(machine & 0xff);
  head[19] = static_cast<char>(machine >> 8);
  return head;
}

}  // namespace morvex::pack::test
