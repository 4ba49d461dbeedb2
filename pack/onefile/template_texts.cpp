#include "pack/onefile/template_texts.h"

#include "paths/tokens.h"

namespace morvex::pack {

std::optional<std::string> templateTextProblem(const std::string& runDirTemplate,
                                               const std::string& company,
                                               const std::string& product,
                                               const std::string& version) {
  // Read as the expansion reads it: a '{' inside a token starts it afresh.
  size_t open = std::string::npos;
  for (size_t at = 0; at < runDirTemplate.size(); ++at) {
    if (runDirTemplate[at] == '{') {
      open = at;
      continue;
    }
    if (runDirTemplate[at] != '}' || open == std::string::npos) continue;
    const std::string name = runDirTemplate.substr(open + 1, at - open - 1);
    const size_t start = open;
    open = std::string::npos;
    const char* option = nullptr;
    const std::string* text = nullptr;
    switch (lookUpTemplateToken(name.c_str())) {
      case TemplateToken::kCompany:
        option = "--company";
        text = &company;
        break;
      case TemplateToken::kProduct:
        option = "--product";
        text = &product;
        break;
      case TemplateToken::kVersion:
        option = "--version";
        text = &version;
        break;
      default:
        continue;
    }
    const std::string given = std::string(option) + " '" + *text + "'";
    const std::string used = "the run directory template '" + runDirTemplate + "' uses it";
    if (text->find('/') != std::string::npos) {
      return given + " holds a '/', and " + used +
             ": the run directory would be nested below directories of its own; leave the '/' "
             "out";
    }
    const bool wholeName = (start == 0 || runDirTemplate[start - 1] == '/') &&
                           (at + 1 == runDirTemplate.size() || runDirTemplate[at + 1] == '/');
    if (wholeName && (*text == "." || *text == "..")) {
      return given + " is a name of its own, and " + used +
             " as a whole name: the run directory would be somewhere else; choose another text";
    }
  }
  return std::nullopt;
}

}  // namespace morvex::pack
