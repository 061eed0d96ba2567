// The window's preferred webview languages, made from the locale's language names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shell.h"

namespace {

using Names = std::vector<std::string>;

TEST(PreferredLanguages, FromLocaleNames) {
  struct Case {
    Names names;
    Names want;
  } cases[] = {
      {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, {"de-DE", "de"}},
      {{"C.UTF-8", "C"}, {"en-US"}},
      {{"POSIX"}, {"en-US"}},
      {{}, {"en-US"}},
      {{"sr_RS.UTF-8@latin", "sr_RS@latin", "sr_RS", "sr@latin", "sr", "C"}, {"sr-RS", "sr"}},
      {{"pt_BR.UTF-8", "pt_BR", "pt", "en_US.UTF-8", "en_US", "en", "C"}, {"pt-BR", "pt", "en-US", "en"}},
      {{"bad name", "fr"}, {"fr"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::preferred_languages(c.names), c.want) << ::testing::PrintToString(c.names);
}

}  // namespace
