#include "pack/libraries/library_exclusions.h"

#include <algorithm>
#include <array>

namespace morvex::pack {

namespace {

// Exact names, and prefixes that match every version and variant (a name
// in the list ending with '*').
// libcrypt and libnsl.so.2 are not in it: they come from sources of their
// own (libxcrypt, libnsl) and travel like any other library.
// Each machine's loader is in it: x86-64's and aarch64's.
constexpr std::array<std::string_view, 20> kCRuntime = {
    "libc.so.6",       "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "libm.so.6",
    "libpthread.so.0", "libdl.so.2",           "librt.so.1",            "libresolv.so.2",
    "libutil.so.1",    "libanl.so.1",          "libmvec.so.1",          "libnss_*",
    "libthread_db.so.1", "libBrokenLocale.so.1", "libnsl.so.1",         "libcidn.so.1",
    "libc_malloc_debug.so.0", "libmemusage.so", "libpcprofile.so",      "libSegFault.so"};

constexpr std::array<std::string_view, 22> kHost = {
    "libGL.so*",       "libGLX.so*",     "libGLX_*",        "libEGL.so*",   "libEGL_*",
    "libGLESv1_CM.so*", "libGLESv2.so*", "libOpenGL.so*",   "libGLdispatch.so*",
    "libvulkan.so*",   "libOpenCL.so*",  "libcuda.so*",     "libnvidia-*",  "libnvcuvid.so*",
    "libdrm.so*",      "libdrm_*",       "libgbm.so*",      "libva.so*",    "libva-*",
    "libvdpau.so*",    "libasound.so*",  "libxcb-dri*"};

bool matches(std::string_view pattern, std::string_view name) {
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view pattern) { return matches(pattern, name); });
}

}  // namespace

ExclusionKind defaultExclusionOf(std::string_view name) {
  if (listed(kCRuntime, name)) return ExclusionKind::kCRuntime;
  if (listed(kHost, name)) return ExclusionKind::kHost;
  return ExclusionKind::kNone;
}

ExclusionKind exclusionOf(std::string_view name, const LibraryChoices& choices) {
  const auto given = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (given(choices.exclude)) {
    const ExclusionKind kind = defaultExclusionOf(name);
    return kind == ExclusionKind::kNone ? ExclusionKind::kHost : kind;
  }
  if (given(choices.include)) return ExclusionKind::kNone;
  return defaultExclusionOf(name);
}

}  // namespace morvex::pack
