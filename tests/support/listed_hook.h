#pragma once
// The removals' listed hook, set for as long as one of these lives.
#include <utility>

#include "platform/tree.h"

namespace testsupport {

class ListedHookScope {
 public:
  explicit ListedHookScope(platform::ListedHook hook) { platform::SetListedHook(std::move(hook)); }
  ~ListedHookScope() { platform::SetListedHook({}); }
  ListedHookScope(const ListedHookScope&) = delete;
  ListedHookScope& operator=(const ListedHookScope&) = delete;
};

}  // namespace testsupport
