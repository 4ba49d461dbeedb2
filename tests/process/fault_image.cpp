// Fault injection for a static launcher image: a one file that is to run
// with faults gets the test-only image that carries the fault shim, with
// everything the packer put into it kept, so that the run differs in
// nothing but the faults.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "harness.h"
#include "pack/elf/elf_section.h"
#include "pack/elf/launcher_image.h"
#include "pack/io/output_stream.h"
#include "pack/onefile/onefile_writer.h"
#include "payload/layout.h"

namespace morvex::test {

namespace {

// A text the shim prints and the real image never holds: finding it before
// the payload tells a one file that already has the variant.
constexpr std::string_view kShimMarker = "morvex-fault: ";

std::span<const uint8_t> section(const Bytes& file, const char* name, const fs::path& path) {
  auto found = pack::findElfSection(file, name);
  if (!found) throw std::runtime_error(path.string() + ": no section " + name);
  return *found;
}

void writeAt(int descriptor, std::span<const uint8_t> bytes, uint64_t offset,
             const fs::path& path) {
  if (pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace

void useFaultImage(const fs::path& onefile) {
  if (!staticLauncherImage()) return;
  // Runs started from several threads of a test share the staging name.
  static std::mutex staging;
  std::lock_guard<std::mutex> hold(staging);
  const Bytes file = readBytes(onefile);
  const std::span<const uint8_t> payload = section(file, MORVEX_PAYLOAD_SECTION, onefile);
  const std::span<const uint8_t> record = section(file, MORVEX_RECORD_SECTION, onefile);
  if (record.size() != MORVEX_RECORD_SIZE)
    throw std::runtime_error("odd record in " + onefile.string());
  const auto head = file.begin() + (payload.data() - file.data());
  if (std::search(file.begin(), head, kShimMarker.begin(), kShimMarker.end()) != head) return;

  const Bytes imageBytes = readBytes(faultLibraryPath());
  auto image = pack::parseLauncherImage(imageBytes);
  if (!image) throw std::runtime_error(faultLibraryPath().string() + ": " + image.error().reason);

  // The packer writes the payload and fixes the headers for the new image;
  // then the whole record is put back as the one file had it (texts, run
  // mode, build id, and whatever a test did to it), but for where the
  // payload is from the record, which is the new image's, and the build id
  // note gets the old id too.
  fs::path staged = onefile;
  staged += ".fault-image";
  pack::Status written =
      pack::writeOneFile(*image, {}, staged.string(), [&](pack::OutputStream& out) {
        if (auto status = out.write(payload); !status) return status;
        return out.flush();
      });
  if (!written) throw std::runtime_error(staged.string() + ": " + written.error().reason);
  const Bytes fresh = readBytes(staged);
  Bytes newRecord(record.begin(), record.end());
  std::copy_n(fresh.begin() +
                  static_cast<ptrdiff_t>(image->recordOffset + MORVEX_RECORD_OFFSET_PAYLOAD_DELTA),
              8, newRecord.begin() + MORVEX_RECORD_OFFSET_PAYLOAD_DELTA);
  const std::span<const uint8_t> oldId =
      record.subspan(MORVEX_RECORD_OFFSET_BUILD_ID, kBuildIdSize);

  int descriptor = open(staged.c_str(), O_WRONLY | O_CLOEXEC);
  if (descriptor < 0) throw std::runtime_error("cannot open " + staged.string());
  writeAt(descriptor, newRecord, image->recordOffset, staged);
  writeAt(descriptor, oldId, image->buildIdOffset, staged);
  close(descriptor);
  fs::permissions(staged, fs::status(onefile).permissions());
  fs::rename(staged, onefile);
}

}  // namespace morvex::test
