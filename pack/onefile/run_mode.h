// How the runs of a one file behave, fixed at pack time: the template their
// run directory is named from, whether signals are passed on to the
// application, and whether it runs in place of the launcher.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "payload/layout.h"

namespace morvex::pack {

struct RunMode {
  std::string runDirTemplate = kDefaultRunDirectoryTemplate;
  bool forwardSignals = false;
  // --exec: the main executable runs in place of the launcher.
  bool exec = false;
  // --portable: the payload carries the C library and a table of
  // interpreter fields that the launcher fills (payload/format.h).
  bool portable = false;
  // --cache-keep: how many trees of the product a cached one file keeps;
  // nothing when not given (kDefaultCacheKeep for a cached template).
  std::optional<uint32_t> cacheKeep;
  // --grace-period: the seconds between a termination signal passed on to
  // the application and its kill, 0 for never; nothing when not given
  // (kDefaultGracePeriod), and nothing for a mode without a grace period.
  std::optional<uint32_t> gracePeriod;
};

// Whether the launcher of this mode supervises the application with a grace
// period: neither forwarding signals nor running it in place.
bool hasGracePeriod(const RunMode& mode);

// Why `text` can't be the value of --grace-period; nothing when it can.
std::optional<std::string> gracePeriodProblem(std::string_view text);

// The number the record carries: for a cached template, the one given or
// kDefaultCacheKeep; for a fresh one, which has no trees to keep, 0.
uint32_t cachedTreesKept(const RunMode& mode);

// Why `text` can't be the value of --cache-keep; nothing when it can.
std::optional<std::string> cacheKeepProblem(std::string_view text);

// Whether the application of a one file of this mode runs in the launcher's
// own process: packed with --exec, or cached (which always does).
bool runsInPlace(const RunMode& mode);

// Why `mode` can't be packed; nothing when it can.
std::optional<std::string> runModeProblem(const RunMode& mode);

// Why `text` can't be a run-directory template, judged by the launcher's own
// expansion rules; nothing when it can.
std::optional<std::string> runDirTemplateProblem(std::string_view text);

// True when every run names the same directory: a cached one file, whose
// tree is unpacked once and reused.
bool runDirTemplateIsCached(std::string_view text);

// Why an entry of this name can't be in the payload of a one file of this
// run mode; nothing when it can. A cached run directory keeps its
// completion record at its top.
std::optional<std::string> entryNameProblem(const RunMode& mode, std::string_view name);

// The one line `build` and `embed` print about a cached one file.
std::string cachedModeNote(std::string_view text);

// What a cached template leaves to chance, one warning text each: nothing in
// it that differs from one build to the next (BUILD_ID, or VERSION or
// PRODUCT when those texts are given), so a new build takes over the tree
// of an older one that may still be running; or a place under TEMP, which
// every user shares, without UID. Empty for a fresh template.
std::vector<std::string> cachedTemplateWarnings(std::string_view text, bool versionGiven,
                                                bool productGiven);

// The record a built one file carries, as the launcher reads it; nothing
// for a file that is not one (a bare payload, an unpacked image, another
// ELF file).
std::optional<LayoutRecord> readLayoutRecord(std::span<const uint8_t> file);

// The run mode a built one file carries in its record; nothing for a file
// that is not one.
std::optional<RunMode> readRunMode(std::span<const uint8_t> file);

// What `list` adds for a one file: for people, one line per setting; for
// scripts, members of the listing's object.
std::string runModeLines(const RunMode& mode);
std::string runModeJsonMembers(const RunMode& mode);

}  // namespace morvex::pack
