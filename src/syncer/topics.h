#pragma once
// The topic lists of the library index: which topics the site offers, and the plays it lists
// under each.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "library/index.h"
#include "library/text.h"
#include "syncer/site/listing.h"
#include "util/context.h"

namespace syncer {

class Client;

// The one discovery tag that makes a topic.
inline constexpr const char* kTopicTag = "must-play";
// Discovery tabs whose key begins so make a topic.
inline constexpr const char* kTopicTabPrefix = "entry:";

// One topic to build.
struct topicDef {
  std::string key;  // the topic's key in the index
  std::string tag;  // the tag the site filters by
  library::Text name;
  bool operator==(const topicDef&) const = default;
};

// The enabled "must-play" discovery tags, then the enabled and visible discovery tabs keyed
// "entry:" + key, in the first listing response's order.
std::vector<topicDef> topicDefs(const listResponse& first);

// Every topic of topicDefs with the ids the site lists under its tag, of the plays in listed
// only, each once: an id of a play the library does not list would only take room in the index.
// A list that cannot be had is taken from the old index's topic of the same key (or left empty),
// kept the same way: a topic never fails the sync. The context is not tested between topics;
// after a cancellation each query fails fast.
std::vector<library::Topic> fetchTopics(const Client& client, const util::Context& ctx, const listResponse& first,
                                        const library::Index* old, const std::unordered_set<int64_t>& listed);

}  // namespace syncer
