#include "pack/onefile/onefile_writer.h"

#include "pack/onefile/app_arguments.h"
#include "pack/onefile/template_texts.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pack/io/file_util.h"
#include "pack/onefile/build_id.h"
#include "payload/layout.h"
#include "payload/little_endian.h"

namespace morvex::pack {

namespace {

// Contents are copied through two of these buffers to be hashed on their
// way: while one is filled, a second thread writes the other (see
// WriteBehind), so reading the tree and writing the one file overlap. Each
// buffer is one huge page (see OutputStream), and all of it is used: fewer
// reads and writes weigh more than the cache the larger buffer spills out
// of (docs/benchmarks.md).
constexpr size_t kOutputBufferSize = size_t{2} << 20;

void putLE(std::vector<uint8_t>& bytes, uint64_t at, uint64_t value, size_t width) {
  writeLittleEndian(bytes.data() + at, value, width);
}

uint64_t getLE(const std::vector<uint8_t>& bytes, uint64_t at, size_t width) {
  return readLittleEndian(bytes.data() + at, width);
}

void putText(std::vector<uint8_t>& bytes, uint64_t at, const std::string& text) {
  std::memset(bytes.data() + at, 0, kTextFieldSize);
  std::memcpy(bytes.data() + at, text.data(), text.size());
}

struct TextField {
  const char* option;
  const std::string LauncherTexts::*text;
};

constexpr TextField kTextFields[] = {
    {"--company", &LauncherTexts::company},
    {"--product", &LauncherTexts::product},
    {"--version", &LauncherTexts::version},
};

}  // namespace

Status checkTexts(const LauncherTexts& texts) {
  for (const TextField& field : kTextFields) {
    const std::string& text = texts.*field.text;
    if (text.size() >= kTextFieldSize || text.find('\0') != std::string::npos) {
      return makeError(field.option, "text must be at most " + std::to_string(kTextFieldSize - 1) +
                                         " bytes with no NUL");
    }
  }
  if (auto problem = runDirTemplateProblem(texts.runMode.runDirTemplate)) {
    return makeError("--run-dir", *problem);
  }
  if (auto problem = templateTextProblem(texts.runMode.runDirTemplate, texts.company,
                                         texts.product, texts.version)) {
    return makeError("--run-dir", *problem);
  }
  // Settings made by a caller of the library, not read from the command
  // line, are held to the same rules.
  for (const EnvSetting& setting : texts.env) {
    ParsedEnvSetting parsed = parseEnvSetting(setting.name + "=" + setting.value);
    if (!parsed.setting || *parsed.setting != setting) {
      return makeError("--env", parsed.setting ? "'" + setting.name + "' is not a variable name"
                                               : parsed.problem);
    }
  }
  if (auto problem = envSettingsProblem(texts.env)) return makeError("--env", *problem);
  for (const std::string& argument : texts.args) {
    if (auto problem = appArgumentProblem(argument)) return makeError("--arg", *problem);
  }
  if (auto problem = appArgumentsProblem(texts.args, envSettingsBytes(texts.env))) {
    return makeError("--arg", *problem);
  }
  return success();
}

Status writeOneFile(const LauncherImage& image, const LauncherTexts& texts,
                    const std::string& outputPath,
                    const std::function<Status(OutputStream&)>& writePayload) {
  if (auto s = checkTexts(texts); !s) return s;
  const auto bytes = image.bytes;
  std::vector<uint8_t> head(bytes.begin(),
                            bytes.begin() + static_cast<ptrdiff_t>(image.payloadOffset));
  std::vector<uint8_t> tail(bytes.begin() + static_cast<ptrdiff_t>(image.tailOffset), bytes.end());

  auto output = PendingOutput::create(outputPath);
  if (!output) return output.error();
  // The payload and what follows it are hashed as they are written (see
  // build_id.h); the part before the payload is written last, once it
  // holds the payload's size and the id.
  if (::lseek(output->fd(), static_cast<off_t>(image.payloadOffset), SEEK_SET) < 0) {
    return systemError(outputPath, "cannot seek", errno);
  }
  BuildIdHasher hasher;
  OutputStream out(output->fd(), outputPath, kOutputBufferSize, &hasher);
  out.writeBehind();
  if (auto s = writePayload(out); !s) return s;
  const uint64_t payloadSize = out.bytesWritten();

  // What is not loaded moves to just past the payload, keeping its
  // alignment; the offsets that point into it move with it.
  const uint64_t payloadEnd = image.payloadOffset + payloadSize;
  const uint64_t newTail = (payloadEnd + image.tailAlignment - 1) & ~(image.tailAlignment - 1);
  const auto moved = [&](uint64_t offset) { return offset - image.tailOffset + newTail; };
  for (uint64_t header : image.tailSectionHeaders) {
    const uint64_t at = header - image.tailOffset + 24;
    putLE(tail, at, moved(getLE(tail, at, 8)), 8);
  }
  putLE(tail, image.payloadSectionHeaderOffset - image.tailOffset + 32, payloadSize, 8);
  putLE(head, 40, moved(getLE(head, 40, 8)), 8);
  putLE(head, image.payloadHeaderOffset + 32, payloadSize, 8);
  putLE(head, image.payloadHeaderOffset + 40, payloadSize, 8);

  const uint64_t record = image.recordOffset;
  putLE(head, record + MORVEX_RECORD_OFFSET_PACKED, 1, 4);
  putLE(head, record + MORVEX_RECORD_OFFSET_OPTIONS,
        (texts.runMode.forwardSignals ? MORVEX_OPTION_FORWARD_SIGNALS : 0) |
            (texts.runMode.exec ? MORVEX_OPTION_EXEC : 0) |
            (texts.runMode.portable ? MORVEX_OPTION_PORTABLE : 0) |
            (texts.runMode.gracePeriod ? MORVEX_OPTION_GRACE_PERIOD : 0),
        4);
  putLE(head, record + MORVEX_RECORD_OFFSET_CACHE_KEEP, cachedTreesKept(texts.runMode), 4);
  putLE(head, record + MORVEX_RECORD_OFFSET_GRACE_PERIOD, texts.runMode.gracePeriod.value_or(0),
        4);
  putLE(head, record + MORVEX_RECORD_OFFSET_PAYLOAD_SIZE, payloadSize, 8);
  putLE(head, record + MORVEX_RECORD_OFFSET_PAYLOAD_DELTA,
        image.payloadAddress - image.recordAddress, 8);
  const uint64_t texts0 = record + MORVEX_RECORD_OFFSET_TEXTS;
  putText(head, texts0, texts.company);
  putText(head, texts0 + kTextFieldSize, texts.product);
  putText(head, texts0 + 2 * kTextFieldSize, texts.version);
  putText(head, texts0 + 3 * kTextFieldSize, texts.runMode.runDirTemplate);
  char environment[kTextFieldSize];
  encodeEnvSettings(texts.env, environment);
  encodeAppArguments(texts.args, envSettingsBytes(texts.env), environment);
  std::memcpy(head.data() + record + MORVEX_RECORD_OFFSET_ENVIRONMENT, environment,
              sizeof environment);
  std::memset(head.data() + record + MORVEX_RECORD_OFFSET_BUILD_ID, 0, kBuildIdSize);
  std::memset(head.data() + image.buildIdOffset, 0, kBuildIdSize);

  const std::vector<uint8_t> padding(newTail - payloadEnd, 0);
  if (auto s = out.write(padding); !s) return s;
  if (auto s = out.write(tail); !s) return s;
  if (auto s = out.flush(); !s) return s;

  // The id's two places are still zero here, as the id counts them.
  hasher.add(head);
  const BuildId id = hasher.digest();
  std::memcpy(head.data() + record + MORVEX_RECORD_OFFSET_BUILD_ID, id.data(), id.size());
  std::memcpy(head.data() + image.buildIdOffset, id.data(), id.size());
  if (auto s = pwriteAll(output->fd(), head.data(), head.size(), 0, outputPath); !s) return s;
  return output->commit(0755);
}

}  // namespace morvex::pack
