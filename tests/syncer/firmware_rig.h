#pragma once
// Plays with firmware on the simulated site, recorded in the library as a catalog step would.
#include <string>
#include <vector>

#include "platform/fs.h"
#include "library_rig.h"
#include "util/format.h"

namespace syncertest {

// The listing's first page as a sync asks for it.
inline constexpr const char* kFirstPage = "/api/vovud?limit=50&offset=0";

class FirmwareTest : public LibraryTest {
 protected:
  // A small catalog whose every play offers a small firmware.
  static community::SiteOptions small(int plays) {
    community::SiteOptions o;
    o.catalog.size = plays;
    o.catalog.firmwareSize = 8192;
    return o;
  }
  // The metadata file a catalog step leaves: the listing, no firmware yet.
  void record(const syncer::remotePlay& p) {
    ASSERT_TRUE(parts->meta.Update(lib, p.Slug, p.raw, [](syncer::localState&) {}));
  }
  void record(const std::vector<syncer::remotePlay>& plays) {
    for (const auto& p : plays) record(p);
  }
  // The site with n plays of small firmware and a manager of it; the listed plays recorded.
  std::vector<syncer::remotePlay> startRecorded(int plays, syncer::Options options = {}) {
    startLibrary(small(plays), std::move(options));
    auto listing = listed();
    record(listing);
    return listing;
  }
  // A listed play with a firmware at url.
  static syncer::remotePlay offering(const std::string& slug, const std::string& url, int64_t size,
                                     const std::string& sha256) {
    nlohmann::ordered_json j;
    j["id"] = 1;
    j["slug"] = slug;
    j["revisionId"] = 4;
    j["title"] = {{"zh", "固件 " + slug}, {"en", "Firmware " + slug}};
    j["firmware"] = {{"available", true}, {"size", size}, {"sha256", sha256}, {"url", url}, {"format", "esp-merged-0x0"}};
    return play(j);
  }
  std::vector<std::string> urls(const std::vector<syncer::remotePlay>& plays) {
    std::vector<std::string> out;
    for (const auto& p : plays) out.push_back(p.Firmware->URL);
    return out;
  }
  // The firmware of the play is in the library and recorded as listed.
  void expectStored(const syncer::remotePlay& p) {
    auto rec = syncer::readMeta(lib, p.Slug);
    ASSERT_TRUE(rec) << p.Slug;
    EXPECT_EQ(rec->Local.SHA256, util::Lower(p.Firmware->SHA256));
    EXPECT_EQ(rec->Local.FirmwareSize, p.Firmware->Size);
    EXPECT_EQ(rec->Local.RevisionID, p.RevisionID);
    EXPECT_EQ(platform::RegularFileSize(lib.FirmwarePath(p.Slug)), p.Firmware->Size);
    EXPECT_EQ(modeOf(lib.FirmwarePath(p.Slug)), 0600u);
    EXPECT_TRUE(syncer::LocalFirmware(root, p.Slug));
  }
};

}  // namespace syncertest
