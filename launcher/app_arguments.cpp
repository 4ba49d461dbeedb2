// Each fixed argument is expanded into a slot of the record field's size,
// as a variable's value is: one that the record could hold unexpanded but
// not expanded fails. The slots and the vector are one anonymous mapping of
// what this record and this command line need; untouched pages cost
// nothing.

#include "launcher/app_arguments.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "launcher/base.h"
#include "payload/layout.h"

namespace {

constexpr size_t kSlotSize = morvex::kTextFieldSize;

[[noreturn]] void refuseValue(const char* reason) {
  failRun(STDERR_FILENO, Reason::kNone, "Error, couldn't make the application's arguments: %s.",
          reason);
}

size_t countFixedArguments(const char* list) {
  size_t count = 0;
  for (const char* argument = list; *argument != '\0'; argument += strlen(argument) + 1) ++count;
  return count;
}

}  // namespace

char** applicationArguments(int argc, char** argv, const TemplateValues& runValues, int* count) {
  *count = argc;
  const char* list = morvex::appArgumentsList();
  size_t fixed = countFixedArguments(list);
  if (fixed == 0) return argv;
  // argv[0] is always there in the new vector: the launcher puts its own
  // path in it.
  size_t user = argc > 0 ? static_cast<size_t>(argc) - 1 : 0;
  size_t length = 1 + fixed + user;
  size_t vectorBytes = (length + 1) * sizeof(char*);
  void* memory = mmap(nullptr, fixed * kSlotSize + vectorBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't make the application's arguments");
  }
  char* slots = static_cast<char*>(memory);
  char** vector = reinterpret_cast<char**>(slots + fixed * kSlotSize);
  TemplateValues values = runValues;
  values.refuse = refuseValue;
  vector[0] = argc > 0 ? argv[0] : nullptr;
  size_t at = 1;
  for (const char* argument = list; *argument != '\0'; argument += strlen(argument) + 1, ++at) {
    char* slot = slots + (at - 1) * kSlotSize;
    if (!expandTemplatePath(slot, argument, kSlotSize, values)) {
      failRun(STDERR_FILENO, Reason::kNone, "Error, couldn't expand the argument '%s'.", argument);
    }
    vector[at] = slot;
  }
  for (size_t i = 1; i <= user; ++i) vector[at++] = argv[i];
  vector[at] = nullptr;
  *count = static_cast<int>(length);
  return vector;
}
