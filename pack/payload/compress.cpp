/*
 * Compresses a payload with zstd behind a fixed header of its own, and decodes it again. With no
 * frame log, or when one piece holds it all, the payload becomes one streaming frame that zstd's
 * own workers build. Otherwise it becomes independent frames of 2^frameLog bytes, made by batches
 * of threads. Either way the header first goes out with a frame size of 0 and is rewritten once
 * the frames are done, through a scratch file when the output can't go back. readCompressionHeader
 * checks the header against the first frame, and decompressPayload streams the frames to a
 * descriptor, checking where each one ends.
 */
#include "pack/payload/compress.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "pack/io/file_util.h"
#include "payload/format.h"
#include "payload/little_endian.h"

namespace morvex::pack {

namespace {

// Deleters for unique_ptr, so each early return frees its zstd context.
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Error zstdError(const char* what, size_t code) {
  return makeError("", std::string(what) + ": " + ZSTD_getErrorName(code));
}

// zstd returns sizes and error codes in one value; only an error code becomes a failed Status.
Status check(size_t code, const char* what) {
  if (ZSTD_isError(code)) return zstdError(what, code);
  return success();
}

// The header's bytes for a frame; the frame size and the check are filled
// in once the frame is complete.
std::vector<uint8_t> headerFor(int level, int windowLog, uint64_t payloadSize, uint64_t frameSize,
                               int frameLog = 0) {
  // Each field goes at its fixed offset, and the 4-byte check covers every byte before
  // kCompressedCheckOffset, so a changed field such as the frame size needs the whole header built
  // again.
  std::vector<uint8_t> header(kCompressedHeaderSize, 0);
  std::memcpy(header.data(), kCompressedMagic, kCompressedMagicSize);
  // The version byte follows frameLog, and readCompressionHeader checks the frame log it finds
  // against that version.
  header[kCompressedMagicSize] = compressedVersionFor(frameLog);
  header[kCompressedLevelOffset] = static_cast<uint8_t>(level);
  header[kCompressedWindowLogOffset] = static_cast<uint8_t>(windowLog);
  header[kCompressedFrameLogOffset] = static_cast<uint8_t>(frameLog);
  writeLittleEndian(header.data() + kCompressedSizeOffset, payloadSize, 8);
  writeLittleEndian(header.data() + kCompressedFrameSizeOffset, frameSize, 8);
  writeLittleEndian(header.data() + kCompressedCheckOffset, headerCheck(header.data(), kCompressedCheckOffset),
        4);
  return header;
}

}  // namespace

unsigned compressionWorkers(const CompressOptions& options) {
  // An explicit count wins; hardware_concurrency may report 0 when it can't tell, hence the floor
  // of 1.
  if (options.workers != 0) return options.workers;
  return std::max(1u, std::thread::hardware_concurrency());
}

int compressionWindowLog(int level, uint64_t size) {
  // zstd's own window for this level and source size, held between kMinWindowLog and
  // kMaxWindowLog; readCompressionHeader refuses any window above the maximum.
  const ZSTD_compressionParameters params = ZSTD_getCParams(level, size, 0);
  return std::clamp(static_cast<int>(params.windowLog), kMinWindowLog, kMaxWindowLog);
}

namespace {

// Reads exactly `size` bytes at `offset`.
Status readPiece(int fd, const std::string& name, uint64_t offset, uint8_t* into, size_t size) {
  // pread leaves the descriptor's offset alone and is retried on EINTR; a read of 0 means the file
  // ended before the size it was given.
  for (size_t got = 0; got < size;) {
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return makeError(name, std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) return makeError(name, "ended before its size");
    got += static_cast<size_t>(n);
  }
  return success();
}

Status compressFramesInto(int payloadFd, const std::string& payloadName, uint64_t payloadSize,
                          OutputStream& out, const CompressOptions& options,
                          const std::function<void(uint64_t)>& consumed);

// What every frame the packer makes has: its level and window, a content
// checksum and its content size.
Status setFrameParameters(ZSTD_CCtx* c, int level, int windowLog) {
  if (auto s = check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level),
                     "cannot set the compression level");
      !s)
    return s;
  if (auto s =
          check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog), "cannot set the window");
      !s)
    return s;
  // readCompressionHeader needs both: it refuses a frame with no checksum and compares the frame's
  // content size with the header's.
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  return success();
}

Status compressInto(int payloadFd, const std::string& payloadName, uint64_t payloadSize,
                    OutputStream& out, const CompressOptions& options,
                    const std::function<void(uint64_t)>& consumed) {
  // An out-of-range level is refused before any byte is written.
  if (options.level < kMinCompressLevel || options.level > kMaxCompressLevel) {
    return makeError("", "compression level must be " + std::to_string(kMinCompressLevel) + " to " +
                             std::to_string(kMaxCompressLevel));
  }
  // A frame log asks for separate frames unless the caller allows one frame and the payload fits
  // one piece: with frameLog 20, 500000 bytes become one ordinary frame with frameLog 0 in its
  // header, while 2000000 bytes go to compressFramesInto, which also refuses an out-of-range frame
  // log.
  if (options.frameLog != 0 &&
      !(options.oneFrameWhenItFits && options.frameLog >= kMinFrameLog &&
        options.frameLog <= kMaxFrameLog && payloadSize <= (uint64_t{1} << options.frameLog))) {
    return compressFramesInto(payloadFd, payloadName, payloadSize, out, options, consumed);
  }
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return makeError("", "cannot create a compression context");
  const int windowLog = compressionWindowLog(options.level, payloadSize);
  ZSTD_CCtx* c = cctx.get();
  // Workers first: a build without threads refuses them, and then one
  // thread does the work. The frame is the same either way but for the
  // single-threaded mode's own job splitting, which is why at least one
  // worker is asked for on every machine.
  ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, static_cast<int>(compressionWorkers(options)));
  if (auto s = setFrameParameters(c, options.level, windowLog); !s) return s;
  // The pledged size lets zstd put the content size into the frame header, which
  // readCompressionHeader compares with the header's payload size.
  if (auto s = check(ZSTD_CCtx_setPledgedSrcSize(c, payloadSize), "cannot set the size"); !s)
    return s;

  // The frame's size is known only at its end, and the header comes first:
  // it is written with a size of 0 and rewritten in place once known.
  const uint64_t headerAt = out.bytesWritten();
  if (auto s = out.write(headerFor(options.level, windowLog, payloadSize, 0)); !s) return s;

  std::vector<uint8_t> inBuf(ZSTD_CStreamInSize() * 4);
  std::vector<uint8_t> outBuf(ZSTD_CStreamOutSize() * 4);
  uint64_t taken = 0;
  bool finished = false;
  while (!finished) {
    size_t got = 0;
    if (taken < payloadSize) {
      got = static_cast<size_t>(std::min<uint64_t>(inBuf.size(), payloadSize - taken));
      if (auto s = readPiece(payloadFd, payloadName, taken, inBuf.data(), got); !s) return s;
      taken += got;
    }
    // The directive turns to ZSTD_e_end with the last piece of input; an empty payload reaches it
    // on the first round with nothing read.
    const ZSTD_EndDirective mode = taken == payloadSize ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input{inBuf.data(), got, 0};
    do {
      ZSTD_outBuffer output{outBuf.data(), outBuf.size(), 0};
      const size_t left = ZSTD_compressStream2(c, &output, &input, mode);
      if (ZSTD_isError(left)) return zstdError("compression failed", left);
      if (auto s = out.write(std::span<const uint8_t>(outBuf.data(), output.pos)); !s) return s;
      // The frame is finished only when ending and zstd has nothing left to flush; until then the
      // inner loop calls again so the frame's end and checksum get out.
      finished = mode == ZSTD_e_end && left == 0;
      // The workers take input far ahead of compressing it, and the last
      // call, which ends the frame, lasts until they are done: what they
      // have compressed is what tells how far along the work is.
      if (consumed) consumed(std::min<uint64_t>(ZSTD_getFrameProgression(c).consumed, taken));
    } while (input.pos < input.size || (mode == ZSTD_e_end && !finished));
  }
  // The last report is the whole payload, whatever the frame progression showed before.
  if (consumed) consumed(payloadSize);
  // The flush puts the frame's last buffered bytes out, so bytesWritten covers the whole frame
  // when its size is taken.
  if (auto s = out.flush(); !s) return s;
  const uint64_t frameSize = out.bytesWritten() - headerAt - kCompressedHeaderSize;
  // The header is rebuilt with the real frame size and a new check, then written over the
  // placeholder at headerAt.
  return out.rewriteAt(headerAt, headerFor(options.level, windowLog, payloadSize, frameSize));
}

// The payload in pieces of 2^frameLog bytes, each compressed as a frame of
// its own. zstd's workers would chain the pieces into one frame, so the
// packer runs its own: a batch of one piece per worker at a time, each
// worker with a context of its own, the frames written in order.
Status compressFramesInto(int payloadFd, const std::string& payloadName, uint64_t payloadSize,
                          OutputStream& out, const CompressOptions& options,
                          const std::function<void(uint64_t)>& consumed) {
  if (options.frameLog < kMinFrameLog || options.frameLog > kMaxFrameLog) {
    return makeError("", "frame log must be " + std::to_string(kMinFrameLog) + " to " +
                             std::to_string(kMaxFrameLog));
  }
  const size_t piece = size_t{1} << options.frameLog;
  // A frame's window never reaches past its own piece nor beyond kFramesWindowLog;
  // readCompressionHeader refuses a window larger than the frame log.
  const int windowLog = std::min(
      {compressionWindowLog(options.level, piece), options.frameLog, kFramesWindowLog});
  struct Job {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t inSize = 0;
    size_t outSize = 0;  // or zstd's error code
  };
  // Rounded up: with 1 MiB pieces, a payload of 5 MiB plus one byte is 6 pieces, the last holding
  // 1 byte. An empty payload has none, so no jobs are made and only the header is written.
  const uint64_t pieces = (payloadSize + piece - 1) / piece;
  // One job per worker, but never more jobs than pieces: with 4 workers and 6 pieces, a batch of 4
  // runs, then a batch of 2.
  std::vector<Job> jobs(
      static_cast<size_t>(std::min<uint64_t>(compressionWorkers(options), pieces)));
  for (Job& job : jobs) {
    job.cctx.reset(ZSTD_createCCtx());
    if (!job.cctx) return makeError("", "cannot create a compression context");
    if (auto s = setFrameParameters(job.cctx.get(), options.level, windowLog); !s) return s;
    // The buffers are sized once per job: a full piece in, and zstd's worst-case bound out, so
    // ZSTD_compress2 always has room for a piece.
    job.in.resize(piece);
    job.out.resize(ZSTD_compressBound(piece));
  }

  const uint64_t headerAt = out.bytesWritten();
  if (auto s = out.write(headerFor(options.level, windowLog, payloadSize, 0, options.frameLog)); !s)
    return s;
  // Each ZSTD_compress2 call makes a whole new frame with the parameters set above; its result, a
  // size or an error code, is kept in outSize and checked after the join.
  const auto compress = [](Job& job) {
    job.outSize =
        ZSTD_compress2(job.cctx.get(), job.out.data(), job.out.size(), job.in.data(), job.inSize);
  };
  uint64_t taken = 0;
  while (taken < payloadSize) {
    size_t used = 0;
    // Pieces are read in payload order into consecutive jobs, so writing jobs 0 to used-1 in turn
    // keeps the frames in payload order.
    for (; used < jobs.size() && taken < payloadSize; ++used) {
      Job& job = jobs[used];
      job.inSize = static_cast<size_t>(std::min<uint64_t>(piece, payloadSize - taken));
      if (auto s = readPiece(payloadFd, payloadName, taken, job.in.data(), job.inSize); !s)
        return s;
      taken += job.inSize;
    }
    std::vector<std::thread> threads;
    // Job 0 always runs on this thread. Threads are started for jobs from 1, and if one can't be
    // started, the remaining jobs run here after job 0.
    size_t started = 1;
    for (; started < used; ++started) {
      try {
        threads.emplace_back(compress, std::ref(jobs[started]));
      } catch (const std::system_error&) {
        break;  // the rest on this thread
      }
    }
    compress(jobs[0]);
    for (size_t i = started; i < used; ++i) compress(jobs[i]);
    for (std::thread& thread : threads) thread.join();
    // Results are checked only once every thread has joined, so no job is still using its buffers
    // when an error returns.
    for (size_t i = 0; i < used; ++i) {
      if (ZSTD_isError(jobs[i].outSize)) return zstdError("compression failed", jobs[i].outSize);
      if (auto s = out.write(std::span<const uint8_t>(jobs[i].out.data(), jobs[i].outSize)); !s)
        return s;
    }
    // Progress moves once per batch, to the bytes read so far.
    if (consumed) consumed(taken);
  }
  if (auto s = out.flush(); !s) return s;
  const uint64_t frameSize = out.bytesWritten() - headerAt - kCompressedHeaderSize;
  return out.rewriteAt(
      headerAt, headerFor(options.level, windowLog, payloadSize, frameSize, options.frameLog));
}

}  // namespace

Status compressPayload(int payloadFd, const std::string& payloadName, uint64_t payloadSize,
                       OutputStream& out, const CompressOptions& options,
                       const std::function<void(uint64_t)>& consumed) {
  if (out.canRewrite()) {
    return compressInto(payloadFd, payloadName, payloadSize, out, options, consumed);
  }
  // The header holds the frame's size, known only once the frame is
  // complete, and a hashed stream can't go back to it: the frame is made
  // in a scratch file first. It is a fraction of the payload, so copying
  // it costs little beside compressing.
  auto scratch = createAnonymousFile();
  if (!scratch) return scratch.error();
  const std::string name = "the compressed payload";
  // The lambda gathers every failure into done, so the scratch file is closed on each path.
  Status done = [&]() -> Status {
    OutputStream staged(*scratch, name);
    if (auto s = compressInto(payloadFd, payloadName, payloadSize, staged, options, consumed); !s)
      return s;
    // The staged frame is read back from offset 0, and its whole length, staged.bytesWritten(), is
    // copied.
    if (::lseek(*scratch, 0, SEEK_SET) < 0) return systemError(name, "cannot seek", errno);
    if (auto s = out.copyFrom(*scratch, name, staged.bytesWritten()); !s) return s;
    return out.flush();
  }();
  ::close(*scratch);
  return done;
}

namespace {

// What the frame that ends the decoded bytes at `produced` must end at.
uint64_t frameEnd(const CompressionInfo& info, uint64_t produced) {
  // A single frame holds the whole payload. Otherwise frames end at multiples of the piece, the
  // last at the payload's end: with frameLog 20 and 2621440 bytes, produced 1048576 gives 2097152,
  // and produced 2097152 gives 2621440.
  if (info.frameLog == 0) return info.uncompressedSize;
  const uint64_t piece = uint64_t{1} << info.frameLog;
  return std::min(info.uncompressedSize, (produced / piece + 1) * piece);
}

uint64_t firstFrameSize(const CompressionInfo& info) { return frameEnd(info, 0); }

}  // namespace

bool looksCompressed(std::span<const uint8_t> bytes) {
  return bytes.size() >= kCompressedMagicSize &&
         std::memcmp(bytes.data(), kCompressedMagic, kCompressedMagicSize) == 0;
}

// `bytes` is the whole compressed payload, header and frames, since the recorded frame size must
// equal what follows the header. Only the first frame's zstd header is examined here;
// decompressPayload checks the later frames as it reaches them.
Expected<CompressionInfo> readCompressionHeader(std::span<const uint8_t> bytes) {
  if (!looksCompressed(bytes)) return makeError("", "not a compressed payload (bad magic)");
  if (bytes.size() < kCompressedHeaderSize) {
    return makeError("", "compressed header runs past the end of the data (truncated)");
  }
  const uint8_t* h = bytes.data();
  // The check is tested before any field is trusted, the version byte among them.
  if (readLittleEndian32(h + kCompressedCheckOffset) != headerCheck(h, kCompressedCheckOffset)) {
    return makeError("", "compressed header fails its check (damaged)");
  }
  const uint8_t version = h[kCompressedMagicSize];
  if (version < 1 || version > kCompressedVersion) {
    return makeError("", "compressed payload of unknown version " + std::to_string(version));
  }
  CompressionInfo info;
  info.frameLog = h[kCompressedFrameLogOffset];
  // The frame log must suit the version, and a split payload's window can't exceed its piece, as
  // compressFramesInto always makes it.
  if (!frameLogAllowed(version, info.frameLog) ||
      (info.frameLog != 0 && h[kCompressedWindowLogOffset] > info.frameLog)) {
    return makeError("", "compressed header is damaged");
  }
  info.level = h[kCompressedLevelOffset];
  info.windowLog = h[kCompressedWindowLogOffset];
  info.uncompressedSize = readLittleEndian64(h + kCompressedSizeOffset);
  const uint64_t frameSize = readLittleEndian64(h + kCompressedFrameSizeOffset);
  info.compressedSize = bytes.size();
  if (info.windowLog > kMaxWindowLog) {
    return makeError("", "compressed payload needs a window of 2^" +
                             std::to_string(info.windowLog) +
                             " bytes, more than the launcher's 2^" + std::to_string(kMaxWindowLog));
  }
  if (info.windowLog < kMinWindowLog) return makeError("", "compressed header is damaged");
  if (frameSize != bytes.size() - kCompressedHeaderSize) {
    return makeError("", "compressed data is " +
                             std::to_string(bytes.size() - kCompressedHeaderSize) +
                             " bytes but its header says " + std::to_string(frameSize));
  }
  const uint8_t* frame = h + kCompressedHeaderSize;
  if (frameSize < 4 || readLittleEndian32(frame) != ZSTD_MAGICNUMBER) {
    return makeError("", "compressed data is not a zstd frame");
  }
  ZSTD_frameHeader fh{};
  const size_t r = ZSTD_getFrameHeader(&fh, frame, static_cast<size_t>(frameSize));
  // ZSTD_getFrameHeader returns 0 only when it read the whole frame header; a positive result
  // means it needed more bytes.
  if (ZSTD_isError(r) || r != 0) return makeError("", "compressed data's frame header is damaged");
  // The packer makes neither skippable frames nor frames with dictionaries, so either one marks
  // damage.
  if (fh.frameType != ZSTD_frame || fh.dictID != 0) {
    return makeError("", "compressed data's frame header is damaged");
  }
  // The first frame must hold the first piece, or the whole payload when it is a single frame:
  // frameLog 20 and 3000000 bytes require 1048576.
  if (fh.frameContentSize != firstFrameSize(info)) {
    return makeError("", "compressed data's frame holds " +
                             (fh.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN
                                  ? std::string("an unknown size")
                                  : std::to_string(fh.frameContentSize) + " bytes") +
                             " but its header says " + std::to_string(firstFrameSize(info)));
  }
  if (!fh.checksumFlag) return makeError("", "compressed data carries no checksum");
  if (fh.windowSize > (uint64_t{1} << info.windowLog)) {
    return makeError("", "compressed data needs a larger window than its header says");
  }
  // A size below kPayloadMagicSize + 1 + kLengthFieldBytes is refused as damage.
  if (info.uncompressedSize < kPayloadMagicSize + 1 + kLengthFieldBytes) {
    return makeError("", "compressed header is damaged");
  }
  return info;
}

Status decompressPayload(std::span<const uint8_t> bytes, int fd) {
  auto info = readCompressionHeader(bytes);
  if (!info) return info.error();
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return makeError("", "cannot create a decompression context");
  // zstd then refuses any frame that asks for a larger window than the header declared.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, info->windowLog);
  ZSTD_inBuffer input{bytes.data() + kCompressedHeaderSize, bytes.size() - kCompressedHeaderSize,
                      0};
  std::vector<uint8_t> outBuf(ZSTD_DStreamOutSize() * 8);
  uint64_t produced = 0;
  uint64_t frameStart = 0;  // of the frame being decoded, in decoded bytes
  while (true) {
    ZSTD_outBuffer output{outBuf.data(), outBuf.size(), 0};
    const size_t before = input.pos;
    const size_t r = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_checksum_wrong) {
        return makeError("", "compressed data fails its checksum (damaged)");
      }
      return makeError("", std::string("compressed data is damaged: ") + ZSTD_getErrorName(r));
    }
    // Written as a subtraction so the sum can't overflow; produced never passes uncompressedSize,
    // so the difference doesn't wrap.
    if (output.pos > info->uncompressedSize - produced) {
      return makeError("", "compressed data holds more than its header says");
    }
    produced += output.pos;
    // Short writes and EINTR are retried until every byte decoded this round has reached fd.
    for (size_t done = 0; done < output.pos;) {
      const ssize_t n = ::write(fd, outBuf.data() + done, output.pos - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return makeError("",
                         std::string("cannot write the decoded payload: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    if (r == 0) {
      // A frame ended: where the header says it must.
      const uint64_t end = frameEnd(*info, frameStart);
      if (produced != end) {
        return makeError("", "compressed data's frame holds " +
                                 std::to_string(produced - frameStart) +
                                 " bytes but its header says " + std::to_string(end - frameStart));
      }
      if (produced == info->uncompressedSize) break;
      // The next frame begins where this one ended, and the same context decodes it.
      frameStart = produced;
      continue;
    }
    // With no output, no input taken and no input left, zstd is waiting for bytes that aren't
    // there.
    if (output.pos == 0 && input.pos == before && input.pos == input.size) {
      return makeError("", "compressed data ends early (truncated)");
    }
  }
  // Nothing may follow the last frame, not even another frame.
  if (input.pos != input.size) return makeError("", "bytes follow the compressed data");
  if (produced != info->uncompressedSize) {
    return makeError("", "compressed data holds " + std::to_string(produced) +
                             " bytes but its header says " +
                             std::to_string(info->uncompressedSize));
  }
  return success();
}

}  // namespace morvex::pack
