#pragma once
// Whole syncs of a manager over the simulated site: started, and waited for to their end.
#include <chrono>

#include "firmware_rig.h"
#include "support/poll.h"

namespace syncertest {

class SyncTest : public FirmwareTest {
 protected:
  void TearDown() override {
    if (m) m->Cancel();  // a sync still running ends before the site goes
    FirmwareTest::TearDown();
  }

  // Starts a sync and waits for its end.
  syncer::State sync() {
    auto st = m->Start(root);
    EXPECT_TRUE(st) << st.error().Message();
    return finished();
  }
  syncer::State finished() {
    EXPECT_TRUE(testsupport::WaitFor([&] { return !m->Running(); }, std::chrono::seconds(120))) << "the sync did not end";
    return m->Snapshot();
  }
};

}  // namespace syncertest
