// The texts a run directory's template puts into its path ({COMPANY},
// {PRODUCT}, {VERSION}): each must stay one name there.
#pragma once

#include <optional>
#include <string>

namespace morvex::pack {

// Why a text the template `runDirTemplate` uses can't go into its path: a
// '/' in it (the run directory would be nested below directories of its
// own), or "." or ".." where it stands as a whole name (the path would
// lead elsewhere). `company`, `product`, `version` are the texts.
std::optional<std::string> templateTextProblem(const std::string& runDirTemplate,
                                               const std::string& company,
                                               const std::string& product,
                                               const std::string& version);

}  // namespace morvex::pack
