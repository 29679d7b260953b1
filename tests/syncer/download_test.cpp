// The download step against the simulated site: the size limit read to one byte past it, the
// byte counter, the private temporary file, what a failure leaves behind, and links planted
// below the library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "community/firmware_image.h"
#include "firmware/firmware.h"
#include "library_rig.h"
#include "platform/beneath.h"
#include "syncer/fetcher.h"
#include "syncer/site/retry.h"
#include "support/files.h"
#include "support/poll.h"

namespace {

using community::Fault;
using community::Kind;
using syncertest::LibraryTest;
namespace fs = std::filesystem;

std::string imageBytes(const community::FirmwareImage& image) {
  std::string out(static_cast<size_t>(image.size()), '\0');
  image.read(0, out.data(), out.size());
  return out;
}

class Download : public LibraryTest {
 protected:
  // dst is a full path below the library's root, as the tests name files.
  util::Status get(const std::string& url, int64_t limit, const syncer::VerifyStep& verify, const std::string& dst) {
    return parts->fetcher.Download(ctx, url, lib, limit, verify, fs::path(dst).lexically_relative(root).string());
  }
  void fill(const std::string& path, int64_t n, int times = -1) {
    site->Script(Fault{.prefix = path, .times = times, .fillerBody = n});
  }
};

TEST_F(Download, StoredPrivatelyWhateverTheFileBefore) {
  startLibrary();
  serve("/m/a.png", "PICTURE");
  std::string dst = lib.PlayDir("p") + "/gallery/0.png";
  write(dst, "OLD");
  ::chmod(dst.c_str(), 0644);
  auto mask = ::umask(0);  // a permissive umask must not widen it either
  auto st = get("/m/a.png", 100, {}, dst);
  ::umask(mask);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(read(dst), "PICTURE");
  EXPECT_EQ(modeOf(dst), 0600u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(parts->frame.Bytes(), 7);

  // An empty body is a file too.
  serve("/m/empty", "");
  ASSERT_TRUE(get("/m/empty", 100, {}, lib.PlayDir("p") + "/cover.webp"));
  EXPECT_EQ(fs::file_size(lib.PlayDir("p") + "/cover.webp"), 0u);
}

TEST_F(Download, LimitReadToOneBytePast) {
  startLibrary();
  constexpr int64_t limit = 1000;
  fill("/big/exact", limit);
  fill("/big/over", limit + 1);
  fill("/big/far-over", 10 * limit);
  std::string dst = lib.PlayDir("p") + "/cover.png";
  ASSERT_TRUE(get("/big/exact", limit, {}, dst));
  EXPECT_EQ(fs::file_size(dst), static_cast<uintmax_t>(limit));
  for (const char* url : {"/big/over", "/big/far-over"}) {
    auto st = get(url, limit, {}, lib.PlayDir("p") + "/thumb.png");
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().Message(), "file too large");
    EXPECT_TRUE(st.error().Is(syncer::ErrFileTooLarge));
    EXPECT_FALSE(syncer::retryable(st.error(), true));
  }
  EXPECT_FALSE(fs::exists(lib.PlayDir("p") + "/thumb.png"));
  EXPECT_TRUE(leftovers().empty());
  // Every byte read counts, the one past the limit included, and never more than that.
  EXPECT_EQ(parts->frame.Bytes(), limit + 2 * (limit + 1));
}

TEST_F(Download, FailuresLeaveTheDestinationAlone) {
  startLibrary();
  std::string dst = lib.FirmwarePath("p");
  write(dst, "OLD");

  // Refused by the site: not a byte on disk, not even the temporary folder.
  auto st = get("/nothing/here", 100, {}, dst);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<syncer::HTTPError>(), nullptr);
  EXPECT_EQ(st.error().As<syncer::HTTPError>()->Status, 404);
  EXPECT_FALSE(fs::exists(lib.TempDir()));

  // A check that fails.
  serve("/fw/new.bin", "NEW");
  std::string checked;
  st = get("/fw/new.bin", 100,
           [&](int, const std::string& path) -> util::Status {
             checked = path;
             EXPECT_EQ(read(path), "NEW");
             EXPECT_EQ(modeOf(path), 0600u);
             EXPECT_EQ(fs::path(path).parent_path().string(), lib.TempDir());
             EXPECT_TRUE(fs::path(path).filename().string().starts_with("dl-"));
             return util::Fail(util::Error::New("bad image"));
           },
           dst);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "bad image");
  EXPECT_FALSE(checked.empty());
  EXPECT_FALSE(fs::exists(checked));

  // A body cut short.
  site->Script(Fault{.prefix = "/fw/cut.bin", .fillerBody = 5000, .cutAfter = 100});
  st = get("/fw/cut.bin", 10000, {}, dst);
  ASSERT_FALSE(st);
  EXPECT_TRUE(syncer::retryable(st.error(), false));

  // Off-site: no request at all.
  st = get("https://elsewhere.invalid/x.bin", 100, {}, dst);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(syncer::ErrOffSite));

  EXPECT_EQ(read(dst), "OLD");
  EXPECT_TRUE(leftovers().empty());
}

// Links another account could plant in a shared library folder.
TEST_F(Download, NeverThroughALinkBelowTheLibrary) {
  startLibrary();
  serve("/m/a.png", "PICTURE");
  const std::string outside = root + "-outside";
  fs::remove_all(outside);
  write(outside + "/0.png", "victim");
  const auto victim = testsupport::Tree(outside);
  struct Case {
    const char* planted;  // a link to the victim's folder
    const char* dst;
  } cases[] = {
      {".tmp", "vovud/p/cover.png"},
      {"vovud/p", "vovud/p/cover.png"},
      {"vovud/q/gallery", "vovud/q/gallery/0.png"},
      {"avatars", "avatars/a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    const std::string planted = root + "/" + c.planted;
    fs::create_directories(fs::path(planted).parent_path());
    fs::create_directory_symlink(outside, planted);
    auto st = get("/m/a.png", 100, {}, root + "/" + c.dst);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "mkdir " + planted + ": Too many levels of symbolic links");
    // No network fault: trying again cannot change it.
    EXPECT_TRUE(st.error().Is(platform::ErrRefusedFolder));
    EXPECT_FALSE(syncer::retryable(st.error(), true));
    fs::remove(planted);
    EXPECT_EQ(testsupport::Tree(outside), victim);
  }
  EXPECT_TRUE(leftovers().empty());

  // So the retry loop asks once and waits for nothing.
  fs::create_directories(root + "/vovud");
  fs::create_directory_symlink(outside, root + "/vovud/p");
  const int64_t before = requestsFor("/m/a.png");
  waits.clear();
  auto once = parts->fetcher.DownloadRetried(ctx, true, "/m/a.png", lib, 100, {}, "vovud/p/cover.png");
  ASSERT_FALSE(once);
  EXPECT_EQ(requestsFor("/m/a.png"), before + 1);
  EXPECT_TRUE(waits.taken().empty());
  fs::remove(root + "/vovud/p");
  EXPECT_EQ(testsupport::Tree(outside), victim);

  // A link at the file itself is replaced by the download, the file it named left alone.
  const std::string dst = lib.PlayDir("p") + "/gallery/0.png";
  fs::create_directories(fs::path(dst).parent_path());
  fs::create_symlink(outside + "/0.png", dst);
  ASSERT_TRUE(get("/m/a.png", 100, {}, dst));
  EXPECT_FALSE(fs::is_symlink(dst));
  EXPECT_EQ(read(dst), "PICTURE");
  EXPECT_EQ(testsupport::Tree(outside), victim);
}

// The check reads the file the download wrote, whatever its temporary's name names while it
// runs: here another file of the listed bytes stands there for exactly the check's time.
TEST_F(Download, TheCheckReadsTheFileThatWasWritten) {
  startLibrary();
  const community::FirmwareImage listed(1, 8192), served(2, 8192);
  serve("/fw/served.bin", imageBytes(served));
  const std::string dst = lib.FirmwarePath("p");
  const syncer::VerifyStep swappedWhileChecked = [&](int fd, const std::string& path) {
    write(path + ".listed", imageBytes(listed));
    fs::rename(path, path + ".written");
    fs::rename(path + ".listed", path);
    auto checked = firmware::VerifyOpen(fd, path, listed.size(), listed.sha256());
    fs::rename(path, path + ".listed");
    fs::rename(path + ".written", path);
    fs::remove(path + ".listed");
    return checked;
  };
  auto st = get("/fw/served.bin", syncer::kFirmwareLimit, swappedWhileChecked, dst);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(firmware::ErrSHA256Mismatch)) << st.error().Message();
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_TRUE(leftovers().empty());

  // The file written is the one checked and stored.
  serve("/fw/listed.bin", imageBytes(listed));
  ASSERT_TRUE(get("/fw/listed.bin", syncer::kFirmwareLimit,
                  [&](int fd, const std::string& path) {
                    return firmware::VerifyOpen(fd, path, listed.size(), listed.sha256());
                  },
                  dst));
  EXPECT_TRUE(testsupport::Slurp(dst) == imageBytes(listed)) << "the stored file is not the one checked";
}

TEST_F(Download, CancelledMidBody) {
  startLibrary();
  site->Script(Fault{.prefix = "/fw/slow.bin", .fillerBody = 5000, .hangAfter = 1000});
  auto job = util::Context::Background().WithCancel();
  util::Status st;
  std::thread t([&] { st = parts->fetcher.Download(job, "/fw/slow.bin", lib, 10000, {}, "vovud/p/firmware.bin"); });
  ASSERT_TRUE(site->WaitHanging(1, std::chrono::seconds(60)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return parts->frame.Bytes() == 1000; }));
  job.Cancel();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(util::ErrCanceled));
  EXPECT_FALSE(fs::exists(lib.FirmwarePath("p")));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(parts->frame.Bytes(), 1000);
}

}  // namespace
