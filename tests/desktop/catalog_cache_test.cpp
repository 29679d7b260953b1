// The catalog cache asked with a copy of the settings taken just before a switch: a folder that
// is no longer the configured one has nothing read, and the configured folder is never read once
// more because of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "desktop/catalog_cache.h"
#include "held_reads.h"
#include "image_builder.h"
#include "library/library.h"
#include "server_rig.h"
#include "settings/settings.h"
#include "support/poll.h"

namespace desktoptest {
namespace {

TEST(CatalogCache, AFolderNoLongerConfiguredHasNothingRead) {
  testimage::TempDir scratch;
  auto opened = settings::Open((scratch.path() / "state").string());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::unique_ptr<settings::Store> store = std::move(*opened);
  const std::string before = (scratch.path() / "before").string();
  const std::string now = (scratch.path() / "now").string();
  for (const auto& [dir, plays] : {std::pair{before, 1}, std::pair{now, 2}}) {
    std::vector<library::Play> listed;
    for (int i = 1; i <= plays; i++) listed.push_back(TestPlay(i, "p" + std::to_string(i)));
    library::Index index = TestIndex(std::move(listed));
    ASSERT_TRUE(library::Library{dir}.SaveIndex(index).has_value());
  }

  // Declared before the reads: a read held when the test ends is released before the cache goes.
  std::unique_ptr<desktop::CatalogCache> cache;
  HeldReads reads;
  cache = std::make_unique<desktop::CatalogCache>(*store, reads.Reader());
  ASSERT_TRUE(store->Update([&](settings::Settings& s) { s.LibraryDir = before; }).Status.has_value());
  cache->Reload();
  ASSERT_TRUE(store->Update([&](settings::Settings& s) { s.LibraryDir = now; }).Status.has_value());
  cache->Reload();
  ASSERT_TRUE(cache->Get(now).has_value());
  ASSERT_EQ(reads.Count(), 2);

  // Each door is asked with the copy taken before the switch while the configured folder's index
  // is read again (a sync wrote it), and that read is held: a load the door had begin would
  // follow it, and read the configured folder once more.
  std::future<util::Result<desktop::Catalog>> waited;
  struct Door {
    const char* name;
    std::function<void()> ask;
  };
  const std::vector<Door> doors = {
      {"Get", [&] {
         auto got = cache->Get(before);
         ASSERT_FALSE(got.has_value());
         EXPECT_TRUE(got.error().Is(desktop::ErrStillReading)) << got.error().Message();
       }},
      {"View", [&] {
         auto view = cache->View(before, true);
         // What was last read from that folder itself, never the configured one's figures.
         ASSERT_TRUE(view.figures.has_value());
         EXPECT_EQ(view.figures->Listed, 1);
         EXPECT_TRUE(view.loading) << "the page is to ask again, not take the folder for an empty one";
       }},
      {"Wait", [&] {
         waited = std::async(std::launch::async, [&] { return cache->Wait(before, std::stop_token{}); });
         EXPECT_TRUE(testsupport::WaitFor(
             [&] { return waited.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
             << "it waited for a folder no longer configured";
       }},
  };
  for (const Door& d : doors) {
    SCOPED_TRACE(d.name);
    reads.Arm();
    cache->Invalidate();
    ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Held(); }));
    const int readsSoFar = reads.Count();

    d.ask();
    reads.Release();
    if (waited.valid()) {
      auto got = waited.get();
      EXPECT_FALSE(got.has_value()) << "the index of another folder";
    }
    // Every load ended, the held one and any the door had begin after it.
    ASSERT_TRUE(testsupport::WaitFor([&] { return cache->LoadsUnderWay() == 0; }));
    auto shown = cache->View(now, false);
    EXPECT_FALSE(shown.loading);
    ASSERT_TRUE(shown.figures.has_value());
    EXPECT_EQ(shown.figures->Listed, 2);
    auto got = cache->Get(now);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->index->Vezed.size(), 2u);
    EXPECT_EQ(reads.Count(), readsSoFar) << "the configured folder was read again";
  }
}

}  // namespace
}  // namespace desktoptest
