/*
 * Builds the index's topics from the first listing response. topicDefs picks the enabled topic
 * tags and the enabled, visible tabs with the prefix. fetchTopics asks the site for each topic's
 * ids by tag, falling back to the old index's list for the same key. Either list is then cut to
 * listed plays through listedOnly.
 */
#include "syncer/topics.h"

#include <map>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "syncer/site/client.h"

namespace syncer {

std::vector<topicDef> topicDefs(const listResponse& first) {
  std::vector<topicDef> defs;
  for (const auto& t : first.DiscoveryTags) {
    if (t.Enabled && t.Key == kTopicTag) defs.push_back({kTopicTag, kTopicTag, t.Name});
  }
  const std::string_view prefix = kTopicTabPrefix;
  for (const auto& t : first.DiscoveryTabs) {
    if (t.Enabled && t.Visible && t.Key.starts_with(prefix)) {
      // The key drops the prefix while the tag keeps the whole tab key: a tab "entry:new" gives
      // key "new" and tag "entry:new".
      defs.push_back({t.Key.substr(prefix.size()), t.Key, t.Name});
    }
  }
  return defs;
}

namespace {

// The ids of listed plays, in order, each once.
std::vector<int64_t> listedOnly(const std::vector<int64_t>& ids, const std::unordered_set<int64_t>& listed) {
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    // seen.insert reports false on a repeat, so ids [5, 3, 5] with both 5 and 3 listed give [5,
    // 3].
    if (listed.contains(id) && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace

std::vector<library::Topic> fetchTopics(const Client& client, const util::Context& ctx, const listResponse& first,
                                        const library::Index* old, const std::unordered_set<int64_t>& listed) {
  std::map<std::string, std::vector<int64_t>> before;
  if (old) {
    // Where an old index holds a key twice, its first list stands.
    for (const auto& t : old->Topics) before.emplace(t.Key, t.IDs);
  }
  std::vector<library::Topic> topics;
  for (auto& def : topicDefs(first)) {
    library::Topic topic{.Key = std::move(def.key), .Tag = std::move(def.tag), .Name = std::move(def.name), .IDs = {}};
    if (auto ids = client.listIDs(ctx, Query{{"tag", {topic.Tag}}})) {
      topic.IDs = listedOnly(*ids, listed);
    } else if (auto it = before.find(topic.Key); it != before.end()) {
      topic.IDs = listedOnly(it->second, listed);
    }
    topics.push_back(std::move(topic));
  }
  return topics;
}

}  // namespace syncer
