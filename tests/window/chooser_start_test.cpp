// Where the folder chooser starts: in the parent of the current folder, so that folder is
// listed and can be chosen again.
#include <gtest/gtest.h>

#include "window/run_ui.h"

namespace window {
namespace {

TEST(ChooserStart, IsTheParentOfTheCurrentFolder) {
  struct Case {
    std::string start, folder;
  };
  const Case cases[] = {
      {"", ""},  // none: where the chooser starts by itself
      {"/home/ada/Ovelio Vezed", "/home/ada"},
      {"/home/ada/Ovelio Vezed/", "/home/ada"},
      {"/home//ada/./lib", "/home/ada"},
      {"/lib", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(ChooserStart(c.start), c.folder);
  }
}

}  // namespace
}  // namespace window
