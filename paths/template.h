// Expansion of path templates such as "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}".
#pragma once

#include <stddef.h>
#include <stdint.h>

// Expands `templateText` into `target`, using at most `capacity` bytes, the
// NUL included. True when the whole template was expanded; false at the first
// failure, with the text produced so far left NUL-terminated in `target`.
// The run values TIME, TIME_US and RANDOM are published in the environment
// the first time they are computed, and taken from there afterwards.
// `values` holds what the tokens that are not run values stand for.
struct TemplateValues {
  // What PROGRAM, PROGRAM_BASE and PROGRAM_DIR are made from: the launcher's
  // own file.
  const char* programPath;
  // What COMPANY, PRODUCT and VERSION stand for: the texts the one file was
  // packed with.
  const char* company;
  const char* product;
  const char* version;
  // What BUILD_ID stands for: the 32 hex digits of the build id, the same on
  // every run of one build and different for the next build.
  const char* buildId = "";
  // Called with the reason when the environment holds what no sound path
  // can be made from (a MORVEX_ONEFILE_PARENT that is not a process id); it
  // must not return. Without it the process aborts without a word.
  void (*refuse)(const char* reason) = nullptr;
  // What RUN_DIR stands for: the run directory, once it is named. Without
  // it, as in the run directory's own template, RUN_DIR fails to expand.
  const char* runDirectory = nullptr;
};
bool expandTemplatePath(char* target, const char* templateText, size_t capacity,
                        const TemplateValues& values);

inline constexpr size_t kRandomByteCount = 8;
inline constexpr size_t kRandomTextSize = 12;  // 11 characters and the NUL

// The generator behind RANDOM when /dev/urandom can't be read: eight steps of
// a 32-bit xorshift (13, 17, 5) from `seed`, the low byte of each step.
void fallbackRandomBytes(uint32_t seed, uint8_t bytes[kRandomByteCount]);

// Eight bytes as base64url without padding: 11 characters.
void encodeRandomText(const uint8_t bytes[kRandomByteCount], char text[kRandomTextSize]);
