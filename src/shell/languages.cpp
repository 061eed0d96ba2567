// The webview's preferred languages, made from the locale.
#include <algorithm>
#include <cctype>

#include "shell/shell.h"

namespace shell {

// Cuts each locale name at its first "." or "@", skips names that are no plain tag, and turns "_"
// into "-".
std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (std::string name : locale_names) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") continue;
    bool ok =
        std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
    if (!ok) continue;
    std::replace(name.begin(), name.end(), '_', '-');
    // Compared after the cut, so "de_DE.UTF-8" and "de_DE" give one "de-DE".
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  if (out.empty()) out.push_back("en-US");
  return out;
}

}  // namespace shell
