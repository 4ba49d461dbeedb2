// The libraries --collect-libraries never takes from the packing machine,
// because the machine the one file runs on must provide its own:
//
// - The C runtime, glibc's own family: the C library, the loader and the
//   libraries built with them from one source (libm, libpthread, libdl,
//   librt, libresolv, libutil, libanl, libmvec, libnss_*, libthread_db and
//   the rest). They share private interfaces with the loader of the
//   machine that runs the program, which is always the host's, so a copy
//   from another glibc release fails to load or misbehaves.
// - The graphics and compute stacks: the OpenGL, EGL, GLX, GLES and
//   OpenGL dispatch libraries, Vulkan, OpenCL, CUDA and NVIDIA's libraries,
//   libdrm and libgbm, and the video acceleration loaders (VA-API, VDPAU).
//   These are the front ends of the host's kernel driver and GPU: the
//   vendor's copy must match the driver actually running, and a copy from
//   another machine finds no driver or the wrong one.
// - The ALSA library: it loads the host's plugins and reads the host's
//   configuration, which must match its version.
//
// --include-library NAME takes a name out of the list; --exclude-library
// NAME adds one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvex::pack {

enum class ExclusionKind { kNone, kCRuntime, kHost };

// Why a library of that DT_NEEDED name is left to the host, if it is.
ExclusionKind defaultExclusionOf(std::string_view name);

struct LibraryChoices {
  std::vector<std::string> exclude;  // --exclude-library
  std::vector<std::string> include;  // --include-library
};

// The choice for a name with the user's overrides: --include-library wins
// over the list, --exclude-library over everything (a name given to both is
// refused on the command line).
ExclusionKind exclusionOf(std::string_view name, const LibraryChoices& choices);

}  // namespace morvex::pack
