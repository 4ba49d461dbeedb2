/*
 * Checks the run-directory template and run-mode options given at pack time. It decides from the
 * template alone whether a one file is cached (usable and not varying per run) or fresh. From that
 * it derives which options apply: running in place, trees kept, grace period.
 * runDirTemplateIsCached is the test almost every function here leans on. It also reads the mode
 * back from a packed file's record, accepting the shorter layout-1 record, and shows it as text
 * lines or JSON members for `list`.
 */
#include "pack/onefile/run_mode.h"

#include <algorithm>
#include <cstring>

#include "pack/elf/elf_section.h"
#include "pack/text/text_format.h"
#include "paths/tokens.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

// A relative run directory would be resolved against whatever working
// directory each run happens to have: a different tree, or someone else's
// directory, from one run to the next. The template must start with '/' or
// with a token whose value is an absolute path.
std::optional<std::string> relativeTemplateProblem(const std::string& text) {
  // Called only for a template checkTemplate found usable, not empty, so text[0] exists.
  if (text[0] == '/') return std::nullopt;
  TemplatePiece first;
  // Only the first piece decides: "{HOME}/x" passes, while "run/x" or a template opening with any
  // other token falls through to the message.
  if (readTemplatePiece(text.c_str(), &first)) {
    switch (tokenOfPiece(first)) {
      case TemplateToken::kTemp:
      case TemplateToken::kHome:
      case TemplateToken::kCacheDir:
      case TemplateToken::kProgram:
      case TemplateToken::kProgramDir:
        return std::nullopt;
      default:
        break;
    }
  }
  return "run directory template '" + text +
         "' is relative; start it with '/' or with {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM} or "
         "{PROGRAM_DIR}";
}

}  // namespace

std::optional<std::string> runDirTemplateProblem(std::string_view text) {
  // Checks run in order: NUL, then length, then the template's tokens, then whether it is
  // absolute. At most kPathBufferSize - 1 bytes pass, leaving room for the terminator.
  if (text.find('\0') != std::string_view::npos) {
    return "run directory template holds a NUL byte";
  }
  if (text.size() >= kPathBufferSize) {
    return "run directory template is longer than " + std::to_string(kPathBufferSize - 1) +
           " bytes";
  }
  // A string_view carries no terminator; checkTemplate takes a C string.
  const std::string terminated(text);
  const TemplateCheck check = checkTemplate(terminated.c_str());
  switch (check.verdict) {
    case TemplateVerdict::kUsable:
      return relativeTemplateProblem(terminated);
    case TemplateVerdict::kEmpty:
      return "run directory template is empty";
    case TemplateVerdict::kUnknownToken: {
      const std::string token = terminated.substr(check.badStart, check.badLength);
      // RUN_DIR is refused here as an unknown token, yet it is a known token name, so it gets its
      // own message. substr(1, size - 2) strips the braces: "{RUN_DIR}" becomes "RUN_DIR".
      if (lookUpTemplateToken(token.substr(1, token.size() - 2).c_str()) ==
          TemplateToken::kRunDir) {
        return "token '" + token + "' in run directory template '" + terminated +
               "' stands for the run directory itself; it is for --env values";
      }
      return "unknown token '" + token + "' in run directory template '" + terminated + "'";
    }
    case TemplateVerdict::kUnclosedToken:
      return "unclosed '{' at byte " + std::to_string(check.badStart + 1) +
             " of run directory template '" + terminated + "'";
  }
  return "run directory template is not usable";
}

// An empty, broken or per-run template counts as not cached.
bool runDirTemplateIsCached(std::string_view text) {
  const std::string terminated(text);
  const TemplateCheck check = checkTemplate(terminated.c_str());
  return check.verdict == TemplateVerdict::kUsable && !check.variesPerRun;
}

bool runsInPlace(const RunMode& mode) {
  // Either exec or a cached template makes the application replace the launcher.
  return mode.exec || runDirTemplateIsCached(mode.runDirTemplate);
}

uint32_t cachedTreesKept(const RunMode& mode) {
  // A fresh run directory keeps no trees, so the answer is 0. A cached one uses cacheKeep, or
  // kDefaultCacheKeep when none was given.
  if (!runDirTemplateIsCached(mode.runDirTemplate)) return 0;
  return mode.cacheKeep.value_or(kDefaultCacheKeep);
}

std::optional<std::string> cacheKeepProblem(std::string_view text) {
  // Digits alone: no sign, no spaces, nothing a conversion would skip.
  const bool digits = !text.empty() && text.size() <= 3 &&
                      text.find_first_not_of("0123456789") == std::string_view::npos;
  // At most 3 digits keeps stoul from throwing or overflowing. "007" gives 7, while "", "-1" and "
  // 5" fail the digit test.
  const uint32_t value = digits ? static_cast<uint32_t>(std::stoul(std::string(text))) : 0;
  if (digits && value <= kMaxCacheKeep) return std::nullopt;
  return "cache keep must be a number of builds from 0 (keep every build) to " +
         std::to_string(kMaxCacheKeep) + ", not '" + std::string(text) + "'";
}

// A grace period exists only while the launcher stays without forwarding, which means no
// --forward-signals and not running in place.
bool hasGracePeriod(const RunMode& mode) { return !mode.forwardSignals && !runsInPlace(mode); }

std::optional<std::string> gracePeriodProblem(std::string_view text) {
  // Digits alone: no sign, no spaces, no fraction.
  const bool digits = !text.empty() && text.size() <= 5 &&
                      text.find_first_not_of("0123456789") == std::string_view::npos;
  // At most 5 digits, so "1.5", "+3" and anything longer are refused before conversion.
  const uint32_t value = digits ? static_cast<uint32_t>(std::stoul(std::string(text))) : 0;
  if (digits && value <= kMaxGracePeriod) return std::nullopt;
  return "grace period must be a number of seconds from 0 (never kill the application) to " +
         std::to_string(kMaxGracePeriod) + ", not '" + std::string(text) + "'";
}

// Forwarding needs a launcher that stays to pass signals on; an application
// that runs in its place gets them itself. Only a cached one file has trees
// to keep: a fresh run directory goes with its run.
std::optional<std::string> runModeProblem(const RunMode& mode) {
  // The first failing rule's message is returned, in this order: --cache-keep on a fresh template,
  // then --grace-period where none applies, then --forward-signals with --exec, then
  // --forward-signals with a cached template.
  if (mode.cacheKeep && !runDirTemplateIsCached(mode.runDirTemplate)) {
    return "option '--cache-keep' applies to cached run directories only: run directory "
           "template '" +
           mode.runDirTemplate +
           "' names a new directory for every run, which the run removes; give --run-dir a "
           "template without PID, TIME, TIME_US and RANDOM";
  }
  if (mode.gracePeriod && !hasGracePeriod(mode)) {
    return std::string(
        "option '--grace-period' applies to the default mode only: with --forward-signals, "
        "--exec or a cached template the launcher never kills the application");
  }
  // Without forwarding, the remaining rules have nothing to check.
  if (!mode.forwardSignals) return std::nullopt;
  if (mode.exec) {
    return std::string(
        "options '--exec' and '--forward-signals' exclude each other: with --exec the "
        "application runs in place of the launcher and gets its signals itself");
  }
  if (runDirTemplateIsCached(mode.runDirTemplate)) {
    return "option '--forward-signals' has no meaning with cached run directory template '" +
           mode.runDirTemplate +
           "': a cached one file runs the application in place of the launcher, and it gets "
           "its signals itself";
  }
  return std::nullopt;
}

std::optional<std::string> entryNameProblem(const RunMode& mode, std::string_view name) {
  // Only the exact name kCacheRecordName is refused, and only with a cached template; fresh mode
  // accepts it.
  if (name != kCacheRecordName || !runDirTemplateIsCached(mode.runDirTemplate)) {
    return std::nullopt;
  }
  return std::string(
      "a cached run directory keeps its completion record under this name; "
      "rename the entry, or give --run-dir a template with PID, TIME, TIME_US "
      "or RANDOM");
}

std::string cachedModeNote(std::string_view text) {
  return "cached run directory '" + std::string(text) +
         "': unpacked by the first run, checked and reused by later ones";
}

std::vector<std::string> cachedTemplateWarnings(std::string_view text, bool versionGiven,
                                                bool productGiven) {
  std::vector<std::string> warnings;
  // Fresh templates get no warnings, since a new directory is made per run.
  if (!runDirTemplateIsCached(text)) return warnings;
  bool buildId = false, version = false, product = false, uid = false, underTemp = false;
  const std::string terminated(text);
  TemplatePiece piece;
  for (const char* at = terminated.c_str(); readTemplatePiece(at, &piece); at = piece.end) {
    switch (tokenOfPiece(piece)) {
      case TemplateToken::kBuildId:
        buildId = true;
        break;
      case TemplateToken::kVersion:
        version = true;
        break;
      case TemplateToken::kProduct:
        product = true;
        break;
      case TemplateToken::kUid:
        uid = true;
        break;
      case TemplateToken::kTemp:
        // The token as the expansion sees it opens at the template's start.
        underTemp = underTemp || piece.name - 1 == terminated.c_str();
        break;
      default:
        break;
    }
  }
  const std::string quoted = "cached run directory template '" + std::string(text) + "'";
  // {VERSION} or {PRODUCT} count only when the user gave --version or --product. So
  // "{TEMP}/app-{VERSION}" with no --version given still warns.
  if (!buildId && !(version && versionGiven) && !(product && productGiven)) {
    warnings.push_back(quoted +
                       " names the same directory for every build: a new build would take over "
                       "the tree of an older one; add {BUILD_ID}");
  }
  // underTemp is set only when {TEMP} opens the template; a {TEMP} later on doesn't count.
  if (underTemp && !uid) {
    warnings.push_back(quoted +
                       " lies under {TEMP}, which other users share, and does not name the user; "
                       "add {UID}");
  }
  return warnings;
}

std::optional<LayoutRecord> readLayoutRecord(std::span<const uint8_t> file) {
  // Returns nothing for a non-ELF file, a missing record section, or one shorter than the layout-1
  // record.
  if (!looksLikeElf(file)) return std::nullopt;
  auto section = findElfSection(file, MORVEX_RECORD_SECTION);
  if (!section || section->size() < MORVEX_RECORD_SIZE_WITHOUT_ENVIRONMENT) return std::nullopt;
  // A one file packed for layout 1 ends its record before the variables: it
  // reads as a record of this layout without any.
  LayoutRecord record{};
  // Only the layout-1 prefix is copied into the zeroed record, so every field past it reads as
  // zero, including an empty variables' list.
  std::memcpy(&record, section->data(), MORVEX_RECORD_SIZE_WITHOUT_ENVIRONMENT);
  const bool earlier = std::memcmp(record.magic, MORVEX_RECORD_MAGIC, sizeof record.magic) == 0 &&
                       record.layoutVersion == MORVEX_LAYOUT_VERSION_WITHOUT_ENVIRONMENT &&
                       record.recordSize == MORVEX_RECORD_SIZE_WITHOUT_ENVIRONMENT &&
                       record.packed == 1;
  if (earlier) return record;
  // Any record not of layout 1 must be full size and pass recordIsPacked.
  if (section->size() < sizeof(LayoutRecord)) return std::nullopt;
  // Copies the whole record, overwriting the prefix read above.
  std::memcpy(&record, section->data(), sizeof record);
  if (!recordIsPacked(record)) return std::nullopt;
  return record;
}

std::optional<RunMode> readRunMode(std::span<const uint8_t> file) {
  const std::optional<LayoutRecord> packed = readLayoutRecord(file);
  if (!packed) return std::nullopt;
  const LayoutRecord& record = *packed;
  RunMode mode;
  mode.runDirTemplate = recordText(record.runDirectoryTemplate);
  // An empty template in the record reads as the default template.
  if (mode.runDirTemplate.empty()) mode.runDirTemplate = kDefaultRunDirectoryTemplate;
  mode.forwardSignals = (record.options & MORVEX_OPTION_FORWARD_SIGNALS) != 0;
  mode.exec = (record.options & MORVEX_OPTION_EXEC) != 0;
  mode.portable = (record.options & MORVEX_OPTION_PORTABLE) != 0;
  // Zero in a one file packed before there was a number: it keeps every
  // build, so such a file goes on doing what it was packed to do.
  if (runDirTemplateIsCached(mode.runDirTemplate)) mode.cacheKeep = record.cacheKeep;
  // Without its option bit (a one file packed before the field existed, or
  // without --grace-period) the launcher gives the default.
  if ((record.options & MORVEX_OPTION_GRACE_PERIOD) != 0 && hasGracePeriod(mode)) {
    // Clamped to kMaxGracePeriod, so a larger stored value shows no more than packing would
    // accept.
    mode.gracePeriod = std::min(record.gracePeriod, kMaxGracePeriod);
  }
  return mode;
}

std::string runModeLines(const RunMode& mode) {
  std::string out = "run directory " + escapeText(mode.runDirTemplate) +
                    (runDirTemplateIsCached(mode.runDirTemplate) ? " (cached)\n" : " (fresh)\n");
  // A one file packed before the two excluded each other may carry both:
  // its launcher runs the application in place and forwards nothing.
  if (mode.forwardSignals && !runsInPlace(mode)) out += "signals forwarded to the application\n";
  // Printed for a cached template as well, not only for --exec, since runsInPlace covers both.
  if (runsInPlace(mode)) out += "the application runs in place of the launcher (exec)\n";
  if (runDirTemplateIsCached(mode.runDirTemplate)) {
    const uint32_t keep = cachedTreesKept(mode);
    // A keep of 0 means no tree is removed.
    out += "cache keep " + std::to_string(keep) +
           (keep == 0 ? ": every build's tree stays\n"
                      : ": a run that publishes a tree keeps the newest " + std::to_string(keep) +
                            " of its product and every one in use\n");
  }
  if (hasGracePeriod(mode)) {
    // Without a stored value, kDefaultGracePeriod is shown as the one the launcher uses.
    const uint32_t seconds = mode.gracePeriod.value_or(kDefaultGracePeriod);
    out += seconds == 0 ? std::string("grace period 0: the application is never killed\n")
                        : "grace period " + std::to_string(seconds) +
                              " s: a termination signal sent to the launcher is passed on, and "
                              "the application killed if it runs that long after\n";
  }
  return out;
}

std::string runModeJsonMembers(const RunMode& mode) {
  // Each member is on its own two-space indented line ending ",\n", for the caller to append more.
  // "exec" reports runsInPlace, so a cached template shows true. "cache_keep" and "grace_period"
  // are null where they don't apply.
  return std::string("  \"run_directory\": {\"template\": ") + jsonString(mode.runDirTemplate) +
         ", \"cached\": " + (runDirTemplateIsCached(mode.runDirTemplate) ? "true" : "false") +
         "},\n  \"forward_signals\": " + (mode.forwardSignals ? "true" : "false") +
         ",\n  \"exec\": " + (runsInPlace(mode) ? "true" : "false") + ",\n  \"cache_keep\": " +
         (runDirTemplateIsCached(mode.runDirTemplate) ? std::to_string(cachedTreesKept(mode))
                                                      : std::string("null")) +
         ",\n  \"grace_period\": " +
         (hasGracePeriod(mode) ? std::to_string(mode.gracePeriod.value_or(kDefaultGracePeriod))
                               : std::string("null")) +
         ",\n";
}

}  // namespace morvex::pack
