// The names the shell offers a person: what is on the module path, and the
// near spellings of a name that does not exist.
#ifndef HALSIM_NAMES_H
#define HALSIM_NAMES_H

#include <string>
#include <vector>

#include "halhost/host.h"

namespace halsim {

// A plug-in on the module path: its name (the file name without .so) and
// the directory load takes it from (the first on the path that holds it).
struct ModuleFile {
    std::string name, dir;
};
// Sorted by name, once each.
std::vector<ModuleFile> module_files(const halhost::Host &host);
std::vector<std::string> modules_on_path(const halhost::Host &host); // the names alone

// The candidates nearest to word by edits (a typed character wrong, missing,
// extra or two swapped; '_' for '-' is one), at most three, best first;
// none when nothing is near enough to be a likely typo.
std::vector<std::string> near_names(const std::string &word, const std::vector<std::string> &candidates);
// " (did you mean 'a' or 'b'?)", or empty.
std::string did_you_mean(const std::string &word, const std::vector<std::string> &candidates);

// A host error naming something that does not exist ("no signal named 'x'",
// "module 'x' is not loaded", "no plug-in 'x.so' on the module path ...")
// with the near names of that kind added; other messages as they are.
std::string with_suggestions(const halhost::Host &host, const std::string &message);

} // namespace halsim

#endif
