#include "pack/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "pack/extract.h"
#include "pack/file_util.h"
#include "pack/inspect.h"
#include "pack/output_stream.h"
#include "pack/payload_writer.h"
#include "pack/tree_checks.h"
#include "pack/tree_scanner.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

// A fixed name inside the private directory, for the same reason as the
// assembly's: the path must not make builds differ.
constexpr const char* kPayloadName = "/payload.bin";
constexpr const char* kCompressedName = "/payload.zst";

Expected<ScanResult> scanAndWarn(const TreeRequest& request, const WarningSink& warn) {
  auto scan = scanTree(ScanOptions{request.appDir, request.mainName});
  if (!scan) return scan.error();
  for (const Error& warning : scan->warnings) warn(warning);
  // The scan put the main first. Only its first bytes are read, so the
  // check costs nothing however large the tree.
  const PackItem& main = scan->items.front();
  if (auto problem = mainExecutableProblemOf(main.sourcePath))
    warn(makeError(main.sourcePath, *problem));
  return scan;
}

Status writePayloadTo(const std::string& path, const std::vector<PackItem>& items,
                      BuildProgress* progress) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return makeError(path, std::string("cannot create: ") + std::strerror(errno));
  OutputStream out(fd, path);
  std::function<void(uint64_t)> fileWritten;
  if (progress != nullptr) {
    uint64_t files = 0;
    uint64_t bytes = 0;
    for (const PackItem& item : items) {
      if (item.isLink()) continue;
      ++files;
      bytes += item.size;
    }
    progress->setTotals(files, bytes);
    fileWritten = [progress](uint64_t size) { progress->fileWritten(size); };
  }
  Status written = writePayload(items, out, fileWritten);
  if (::close(fd) != 0 && written) {
    return makeError(path, std::string("cannot write: ") + std::strerror(errno));
  }
  return written;
}

// Compresses the payload file at `source` into `out`.
Status compressPayloadFileTo(const std::string& source, OutputStream& out,
                             const CompressOptions& options, BuildProgress* progress) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return makeError(source, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  Status done = success();
  if (::fstat(in, &st) != 0) {
    done = makeError(source, std::string("cannot stat: ") + std::strerror(errno));
  } else {
    const auto size = static_cast<uint64_t>(st.st_size);
    std::function<void(uint64_t)> consumed;
    if (progress != nullptr) {
      progress->compressing(compressionWorkers(options), size);
      consumed = [progress](uint64_t n) { progress->compressed(n); };
    }
    done = compressPayload(in, source, size, out, options, consumed);
    if (!done && done.error().subject.empty()) done = makeError(source, done.error().reason);
  }
  ::close(in);
  return done;
}

Status compressPayloadFile(const std::string& source, const std::string& destination,
                           const CompressOptions& options, BuildProgress* progress) {
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return makeError(destination, std::string("cannot create: ") + std::strerror(errno));
  OutputStream out(fd, destination);
  Status written = compressPayloadFileTo(source, out, options, progress);
  if (::close(fd) != 0 && written) {
    return makeError(destination, std::string("cannot write: ") + std::strerror(errno));
  }
  return written;
}

Status copyPayloadFile(const std::string& source, const std::string& destination) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer forever;
  // it changes nothing for the regular files that get past the check.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return makeError(source, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  Status copied = success();
  if (::fstat(in, &st) != 0) {
    copied = makeError(source, std::string("cannot stat: ") + std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    copied = makeError(source, "is not a regular file");
  } else {
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      copied = makeError(destination, std::string("cannot create: ") + std::strerror(errno));
    } else {
      OutputStream stream(out, destination);
      copied = stream.copyFrom(in, source, static_cast<uint64_t>(st.st_size));
      if (copied) copied = stream.flush();
      if (::close(out) != 0 && copied) {
        copied = makeError(destination, std::string("cannot write: ") + std::strerror(errno));
      }
    }
  }
  ::close(in);
  return copied;
}

}  // namespace

Status writeTreePayload(const TreeRequest& request, const WarningSink& warn) {
  auto scan = scanAndWarn(request, warn);
  if (!scan) return scan.error();
  // Created after the scan, so an output inside the tree is not packed
  // into itself.
  auto output = PendingOutput::create(request.output);
  if (!output) return output.error();
  OutputStream out(output->fd(), request.output);
  if (request.compress) {
    // Compressed from a finished payload: its size goes into the header
    // and the frame up front, and a file that changes during packing
    // cannot make the two disagree.
    auto work = TempDir::create();
    if (!work) return work.error();
    const std::string payloadPath = work->path() + kPayloadName;
    if (auto s = writePayloadTo(payloadPath, scan->items, nullptr); !s) return s;
    if (auto s = compressPayloadFileTo(payloadPath, out, *request.compress, nullptr); !s) return s;
  } else if (auto s = writePayload(scan->items, out); !s) {
    return s;
  }
  return output->commit(defaultFileMode());
}

Status buildTreeLauncher(const TreeRequest& request, const LauncherTexts& texts,
                         const LinkConfig& link, const WarningSink& warn, BuildProgress* progress) {
  if (auto s = checkLinkConfig(link); !s) return s;
  auto scan = scanAndWarn(request, warn);
  if (!scan) return scan.error();
  auto work = TempDir::create();
  if (!work) return work.error();
  std::string payloadPath = work->path() + kPayloadName;
  Status built = writePayloadTo(payloadPath, scan->items, progress);
  if (built && request.compress) {
    const std::string compressedPath = work->path() + kCompressedName;
    built = compressPayloadFile(payloadPath, compressedPath, *request.compress, progress);
    ::unlink(payloadPath.c_str());
    payloadPath = compressedPath;
  }
  if (built) {
    if (progress != nullptr) progress->linking();
    built = linkLauncher(payloadPath, texts, link, work->path(), request.output);
  }
  if (progress != nullptr) progress->finish();
  return built;
}

Status embedPayloadFile(const std::string& payloadFile, const std::string& output,
                        const LauncherTexts& texts, const LinkConfig& link) {
  if (auto s = checkLinkConfig(link); !s) return s;
  auto work = TempDir::create();
  if (!work) return work.error();
  const std::string payloadPath = work->path() + kPayloadName;
  if (auto s = copyPayloadFile(payloadFile, payloadPath); !s) return s;
  return linkLauncher(payloadPath, texts, link, work->path(), output);
}

namespace {

// The subject of every error below is the file given, whichever step failed.
Expected<std::string> withFile(const std::string& file, const auto& use) {
  auto mapped = MappedFile::open(file);
  if (!mapped) return mapped.error();
  auto payload = inspectPayload(mapped->bytes());
  if (!payload) return makeError(file, payload.error().reason);
  return use(*payload);
}

}  // namespace

Expected<std::string> listFile(const std::string& file, ListFormat format) {
  return withFile(file, [format](const InspectedPayload& payload) -> Expected<std::string> {
    return format == ListFormat::Json ? formatListingJson(payload.index, payload.compression)
                                      : formatListing(payload.index, payload.compression);
  });
}

Status extractFile(const std::string& file, const std::string& directory) {
  auto done = withFile(file, [&](const InspectedPayload& payload) -> Expected<std::string> {
    if (auto s = extractPayload(payload, file, directory); !s) return s.error();
    return std::string();
  });
  if (!done) return done.error();
  return success();
}

Expected<std::string> verifyFile(const std::string& file) {
  return withFile(file, [&file](const InspectedPayload& payload) -> Expected<std::string> {
    const size_t entries = payload.index.entries.size();
    const uint64_t payloadBytes = payload.index.length + kLengthFieldBytes;
    std::string line =
        file + ": ok: " + (payload.inLauncher ? "launcher with a well-formed " : "well-formed ") +
        (payload.compression ? "compressed payload of " : "payload of ") + std::to_string(entries) +
        (entries == 1 ? " entry, " : " entries, ") + std::to_string(payloadBytes) + " bytes";
    if (const auto& c = payload.compression) {
      // Decoding checked the frame's checksum, the sizes and the length
      // field before the payload was indexed.
      line += " in " + std::to_string(c->compressedSize) + " (zstd" +
              (c->level != 0 ? " level " + std::to_string(c->level) : std::string()) + ", ratio " +
              compressionRatio(payloadBytes, c->compressedSize) + ", checksum ok)";
    }
    return line;
  });
}

}  // namespace morvex::pack
