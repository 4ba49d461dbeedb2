#include "pack/commands.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pack/file_util.h"
#include "pack/inspect.h"
#include "pack/output_stream.h"
#include "pack/payload_writer.h"
#include "pack/tree_scanner.h"

namespace morvex::pack {

namespace {

// A fixed name inside the private directory, for the same reason as the
// assembly's: the path must not make builds differ.
constexpr const char* kPayloadName = "/payload.bin";

Expected<ScanResult> scanAndWarn(const TreeRequest& request, const WarningSink& warn) {
    auto scan = scanTree(ScanOptions{request.appDir, request.mainName});
    if (!scan) return scan.error();
    for (const Error& warning : scan->warnings) warn(warning);
    return scan;
}

Status writePayloadTo(const std::string& path, const std::vector<PackItem>& items) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return makeError(path, std::string("cannot create: ") + std::strerror(errno));
    OutputStream out(fd, path);
    Status written = writePayload(items, out);
    if (::close(fd) != 0 && written) {
        return makeError(path, std::string("cannot write: ") + std::strerror(errno));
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
    if (auto s = writePayload(scan->items, out); !s) return s;
    return output->commit(defaultFileMode());
}

Status buildTreeLauncher(const TreeRequest& request, const LauncherTexts& texts,
                         const LinkConfig& link, const WarningSink& warn) {
    if (auto s = checkLinkConfig(link); !s) return s;
    auto scan = scanAndWarn(request, warn);
    if (!scan) return scan.error();
    auto work = TempDir::create();
    if (!work) return work.error();
    const std::string payloadPath = work->path() + kPayloadName;
    if (auto s = writePayloadTo(payloadPath, scan->items); !s) return s;
    return linkLauncher(payloadPath, texts, link, work->path(), request.output);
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

Expected<std::vector<std::string>> listEntries(const std::string& file) {
    auto mapped = MappedFile::open(file);
    if (!mapped) return mapped.error();
    auto index = inspectBytes(mapped->bytes());
    if (!index) return makeError(file, index.error().reason);
    std::vector<std::string> lines;
    lines.reserve(index->entries.size());
    for (const PayloadEntry& entry : index->entries) lines.push_back(formatEntry(entry));
    return lines;
}

}  // namespace morvex::pack
