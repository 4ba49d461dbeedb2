/*
 * Walks the run-directory template piece by piece and, for each company, product or version token,
 * checks the text that will replace it, returning a message for the first text that would not stay
 * a single name of the path. Pieces that are no such token are skipped.
 */
#include "pack/onefile/template_texts.h"

#include "paths/tokens.h"

namespace morvex::pack {

std::optional<std::string> templateTextProblem(const std::string& runDirTemplate,
                                               const std::string& company,
                                               const std::string& product,
                                               const std::string& version) {
  const char* const begin = runDirTemplate.c_str();
  TemplatePiece piece;
  // Each round reads the next piece starting where the previous one ended, until readTemplatePiece
  // reports no more.
  for (const char* at = begin; readTemplatePiece(at, &piece); at = piece.end) {
    const char* option = nullptr;
    const std::string* text = nullptr;
    switch (tokenOfPiece(piece)) {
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
    // The token alone between slashes (or the template's ends) is a whole
    // name of the path.
    const bool wholeName = (piece.start == begin || piece.start[-1] == '/') &&
                           (*piece.end == '\0' || *piece.end == '/');
    // A "." or ".." inside a longer name is harmless, so only a whole name is refused: version
    // ".." is refused in "/tmp/{VERSION}/x" but not in "/tmp/v{VERSION}".
    if (wholeName && (*text == "." || *text == "..")) {
      return given + " is a name of its own, and " + used +
             " as a whole name: the run directory would be somewhere else; choose another text";
    }
  }
  return std::nullopt;
}

}  // namespace morvex::pack
