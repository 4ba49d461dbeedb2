/*
 * Checks a run directory template and words the outcome for messages. runDirTemplateProblem turns
 * checkTemplate's verdict into a sentence, or into nothing when the template is usable.
 * runDirTemplateIsCached says whether the directory stays the same on every run.
 */
#include "pack/run_mode.h"

#include "paths/tokens.h"
#include "payload/format.h"

namespace morvex::pack {

std::optional<std::string> runDirTemplateProblem(std::string_view text) {
  // This is tested first because checkTemplate receives a C string and would stop at an embedded
  // NUL.
  if (text.find('\0') != std::string_view::npos) {
    return "run directory template holds a NUL byte";
  }
  // kPathBufferSize must also hold the terminator, so the longest accepted template is one byte
  // shorter.
  if (text.size() >= kPathBufferSize) {
    return "run directory template is longer than " + std::to_string(kPathBufferSize - 1) +
           " bytes";
  }
  const std::string terminated(text);
  const TemplateCheck check = checkTemplate(terminated.c_str());
  switch (check.verdict) {
    case TemplateVerdict::kUsable:
      return std::nullopt;
    case TemplateVerdict::kEmpty:
      return "run directory template is empty";
    case TemplateVerdict::kUnknownToken:
      return "unknown token '" + terminated.substr(check.badStart, check.badLength) +
             "' in run directory template '" + terminated + "'";
    case TemplateVerdict::kUnclosedToken:
      // badStart counts from zero; the message counts bytes from one.
      return "unclosed '{' at byte " + std::to_string(check.badStart + 1) +
             " of run directory template '" + terminated + "'";
  }
  return "run directory template is not usable";
}

bool runDirTemplateIsCached(std::string_view text) {
  const std::string terminated(text);
  const TemplateCheck check = checkTemplate(terminated.c_str());
  // An unusable template is reported as not cached.
  return check.verdict == TemplateVerdict::kUsable && !check.variesPerRun;
}

std::string cachedModeNote(std::string_view text) {
  return "cached run directory '" + std::string(text) +
         "': unpacked by the first run, checked and reused by later ones";
}

}  // namespace morvex::pack
