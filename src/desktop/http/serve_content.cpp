/*
 * Serves content held in memory or in an open regular file as a response. ServeContent first
 * settles the conditional headers in a fixed order: If-Match or If-Unmodified-Since, then
 * If-None-Match or If-Modified-Since. It then picks a content type and applies Range, subject to
 * If-Range. The body becomes a SegmentStream of literal text and content stretches, for a 200, a
 * single-range 206, or a multipart/byteranges 206. The response's ETag, if any, must already be
 * set in res.headers, and Content-Length always comes from the stream's size.
 */
#include "desktop/http/serve_content.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "desktop/http/byte_range.h"
#include "desktop/http/content_type.h"
#include "util/http_date.h"

namespace desktop {

namespace {

// Keeps only a view, so the bytes given to StaticContent must outlive every stream that reads
// them.
class MemoryContent final : public Content {
 public:
  explicit MemoryContent(std::string_view bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  util::Result<size_t> ReadAt(uint64_t offset, std::span<char> out) const override {
    if (offset >= bytes_.size()) return 0;
    size_t n = std::min<uint64_t>(out.size(), bytes_.size() - offset);
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string_view bytes_;
};

class OpenFileContent final : public Content {
 public:
  OpenFileContent(platform::Fd fd, uint64_t size, std::string path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
  uint64_t Size() const override { return size_; }
  // Fills out until it is full or the file ends, retrying on EINTR. pread leaves the descriptor's
  // offset alone, so reads at different offsets do not disturb one another.
  util::Result<size_t> ReadAt(uint64_t offset, std::span<char> out) const override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_.Get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Fail(platform::SysError("read", path_, errno));
      }
      // End of file: the count returned may fall short of out.size().
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  platform::Fd fd_;
  uint64_t size_;
  std::string path_;
};

// One piece of a response body: literal text, or a stretch of the content.
struct Segment {
  std::string text;
  uint64_t offset = 0;
  uint64_t length = 0;  // of the content stretch; 0 for text
};

// The body of a 200 or 206: content stretches, for multipart with the part headers between.
class SegmentStream final : public BodySource {
 public:
  // size_ is the sum of every text and stretch length, and it becomes the Content-Length.
  SegmentStream(std::shared_ptr<const Content> content, std::vector<Segment> segments)
      : content_(std::move(content)), segments_(std::move(segments)) {
    for (const auto& s : segments_) size_ += s.text.size() + s.length;
  }
  uint64_t Size() const override { return size_; }

  // Each call returns bytes from one segment only. For a 40-byte part header followed by a
  // 100-byte stretch, read into a 64-byte buffer, the calls return 40, 64, 36 and then 0.
  util::Result<size_t> Read(std::span<char> out) override {
    while (index_ < segments_.size()) {
      const Segment& s = segments_[index_];
      uint64_t segmentSize = s.text.size() + s.length;
      // Segments that are used up are passed over here before anything is copied.
      if (pos_ == segmentSize) {
        ++index_;
        pos_ = 0;
        continue;
      }
      if (out.empty()) return 0;
      size_t n;
      // Text segments carry length 0 and stretch segments carry empty text, so this test tells
      // them apart.
      if (!s.text.empty()) {
        n = std::min<uint64_t>(out.size(), s.text.size() - pos_);
        std::memcpy(out.data(), s.text.data() + pos_, n);
      } else {
        size_t want = std::min<uint64_t>(out.size(), s.length - pos_);
        n = TRY(content_->ReadAt(s.offset + pos_, out.first(want)));
        // The length was promised in Content-Length; a shorter file must not pass as the whole.
        if (n == 0) return util::Fail(util::Errorf("content ended {} bytes early", s.length - pos_));
      }
      pos_ += n;
      return n;
    }
    return 0;
  }

 private:
  std::shared_ptr<const Content> content_;
  std::vector<Segment> segments_;
  uint64_t size_ = 0;
  size_t index_ = 0;
  uint64_t pos_ = 0;
};

// A modification time the client can be told about: the zero time and the Unix epoch both
// stand for "unknown".
bool knownTime(util::Time t) { return !t.IsZero() && t.Point() != util::Time::Clock::time_point{}; }

// None means the header is absent or does not apply; True or False is its outcome.
enum class Cond { None, True, False };

struct ETag {
  std::string opaque;  // with its quotes
  bool weak = false;
};

// The entity tags of a list header, "*" included as the tag "*". Stops at the first element that
// is not an entity tag.
std::vector<ETag> etagList(std::string_view s) {
  // For `W/"a", "b"` this gives a weak "a" and a strong "b"; for `"a", b, "c"` it gives only "a".
  // Each opaque value keeps its quotes.
  std::vector<ETag> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    if (s[i] == '*') {
      out.push_back({"*", false});
      ++i;
      continue;
    }
    ETag tag;
    if (s.substr(i, 2) == "W/") {
      tag.weak = true;
      i += 2;
    }
    if (i >= s.size() || s[i] != '"') break;
    auto close = s.find('"', i + 1);
    if (close == std::string_view::npos) break;
    tag.opaque = std::string(s.substr(i, close - i + 1));
    out.push_back(tag);
    i = close + 1;
  }
  return out;
}

// Only a value that is exactly one real tag counts; an empty string, a list or "*" gives nothing.
std::optional<ETag> singleETag(std::string_view s) {
  auto tags = etagList(s);
  if (tags.size() != 1 || tags[0].opaque == "*") return std::nullopt;
  return tags[0];
}

// The strong comparison needs both tags to be strong; the weak one ignores the W/ prefix.
bool strongMatch(const ETag& a, const ETag& b) { return !a.weak && !b.weak && a.opaque == b.opaque; }
bool weakMatch(const ETag& a, const ETag& b) { return a.opaque == b.opaque; }

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

struct Validators {
  std::optional<ETag> etag;
  bool timeKnown = false;
  util::Time modTime;  // whole seconds
  // Compared in whole seconds: a far date in a header would overflow the clock's finer unit.
  std::chrono::sys_seconds modSeconds() const { return std::chrono::floor<std::chrono::seconds>(modTime.Point()); }
};

// "*" passes even when the response has no ETag. A header that holds no parsable tag fails.
Cond ifMatch(const Request& req, const Validators& v) {
  std::string h = req.headers.Get("If-Match");
  if (h.empty()) return Cond::None;
  for (const ETag& t : etagList(h)) {
    if (t.opaque == "*") return Cond::True;
    if (v.etag && strongMatch(t, *v.etag)) return Cond::True;
  }
  return Cond::False;
}

// An unparsable date is ignored. The check passes when the file changed at or before that date.
Cond ifUnmodifiedSince(const Request& req, const Validators& v) {
  std::string h = req.headers.Get("If-Unmodified-Since");
  if (h.empty() || !v.timeKnown) return Cond::None;
  auto t = util::ParseHTTPDate(h);
  if (!t) return Cond::None;
  return v.modSeconds() <= *t ? Cond::True : Cond::False;
}

// Compares weakly. "*" always fails, turning a GET into a 304.
Cond ifNoneMatch(const Request& req, const Validators& v) {
  std::string h = req.headers.Get("If-None-Match");
  if (h.empty()) return Cond::None;
  for (const ETag& t : etagList(h)) {
    if (t.opaque == "*") return Cond::False;
    if (v.etag && weakMatch(t, *v.etag)) return Cond::False;
  }
  return Cond::True;
}

// A modification at 10:00:05.7 is kept as 10:00:05, so a header of 10:00:05 gives False, and the
// caller sends a 304.
Cond ifModifiedSince(const Request& req, const Validators& v) {
  if (!isGetOrHead(req)) return Cond::None;
  std::string h = req.headers.Get("If-Modified-Since");
  if (h.empty() || !v.timeKnown) return Cond::None;
  auto t = util::ParseHTTPDate(h);
  if (!t) return Cond::None;
  return v.modSeconds() <= *t ? Cond::False : Cond::True;
}

// A tag must match strongly and a date must be equal to the second. Anything else, an unparsable
// value included, gives False, and the whole content is sent.
Cond ifRange(const Request& req, const Validators& v) {
  std::string h = req.headers.Get("If-Range");
  if (h.empty()) return Cond::None;
  if (h.starts_with('"') || h.starts_with("W/")) {
    auto t = singleETag(h);
    return t && v.etag && strongMatch(*t, *v.etag) ? Cond::True : Cond::False;
  }
  auto t = util::ParseHTTPDate(h);
  return t && v.timeKnown && v.modSeconds() == *t ? Cond::True : Cond::False;
}

void clearBody(Response& res) {
  res.body.clear();
  res.stream.reset();
}

void notModified(Response& res) {
  // A 304 describes the stored representation, not a body of its own.
  res.headers.Del("Content-Type");
  res.headers.Del("Content-Length");
  res.headers.Del("Content-Encoding");
  // With an ETag present, Last-Modified is dropped from the 304.
  if (res.headers.Has("ETag")) res.headers.Del("Last-Modified");
  res.status = 304;
  clearBody(res);
}

// Builds 32 hex digits from a generator kept per thread, so handler threads never share generator
// state.
std::string boundary() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// A start of 10 with a length of 5 over 100 bytes gives "bytes 10-14/100".
std::string contentRange(const ByteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

}  // namespace

std::shared_ptr<const Content> StaticContent(std::string_view bytes) { return std::make_shared<MemoryContent>(bytes); }

std::shared_ptr<const Content> FileContent(platform::Fd fd, uint64_t size, std::string path) {
  return std::make_shared<OpenFileContent>(std::move(fd), size, std::move(path));
}

util::Result<OpenedFile> OpenRegularFile(const std::string& path) {
  // Non-blocking so that a pipe put where a file should be cannot hold the request.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) return util::Fail(platform::SysError("open", path, errno));
  return RegularFile(std::move(fd), path);
}

// fstat runs on the descriptor itself, so the type check applies to the very file that will be
// read. The nanoseconds of the time are kept here; ServeContent drops them.
util::Result<OpenedFile> RegularFile(platform::Fd fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return util::Fail(platform::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return util::Fail(util::Error::Wrap(path, ErrNotRegularFile));
  auto modTime = util::Time(util::Time::Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  return OpenedFile{FileContent(std::move(fd), size, path), modTime};
}

// Quotes the first 16 bytes of the SHA-256 digest as 32 hex digits, a strong tag.
std::string ContentETag(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string out = "\"";
  for (unsigned int i = 0; i < 16 && i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out + "\"";
}

void ServeContent(const Request& req, Response& res, std::string_view name, util::Time modTime,
                  std::shared_ptr<const Content> content) {
  Validators v;
  v.etag = singleETag(res.headers.Get("ETag"));
  v.timeKnown = knownTime(modTime);
  v.modTime = util::TruncateToSeconds(modTime);
  if (v.timeKnown) res.headers.Set("Last-Modified", util::FormatHTTPDate(v.modTime));

  // If-Unmodified-Since is consulted only when If-Match is absent.
  Cond match = ifMatch(req, v);
  if (match == Cond::None) match = ifUnmodifiedSince(req, v);
  if (match == Cond::False) {
    res.status = 412;
    clearBody(res);
    return;
  }
  Cond noneMatch = ifNoneMatch(req, v);
  // If-Modified-Since is looked at (below) only when If-None-Match is absent.
  if (noneMatch == Cond::False) {
    if (isGetOrHead(req)) {
      notModified(res);
    } else {
      res.status = 412;
      clearBody(res);
    }
    return;
  }
  if (noneMatch == Cond::None && ifModifiedSince(req, v) == Cond::False) {
    notModified(res);
    return;
  }

  std::string type;
  // A type set by the caller wins. Otherwise the type comes from the name's extension, and failing
  // that it is sniffed from the first kSniffLength bytes.
  if (res.headers.Has("Content-Type")) {
    type = res.headers.Get("Content-Type");
  } else {
    type = TypeByExtension(name);
    if (type.empty()) {
      std::array<char, kSniffLength> head{};
      auto n = content->ReadAt(0, head);
      if (!n) {
        Reject(res, 500, "Internal Server Error");
        return;
      }
      type = SniffContentType(std::string_view(head.data(), *n));
    }
    res.headers.Set("Content-Type", type);
  }

  uint64_t size = content->Size();
  std::string rangeHeader = req.headers.Get("Range");
  // A failing If-Range turns the request into an ordinary one for the whole content.
  if (!rangeHeader.empty() && ifRange(req, v) == Cond::False) rangeHeader.clear();
  auto ranges = ParseRange(rangeHeader, size);
  res.headers.Set("Accept-Ranges", "bytes");
  if (!ranges) {
    // Reject keeps earlier headers, so this Content-Range goes out with the 416.
    res.headers.Set("Content-Range", fmt::format("bytes */{}", size));
    Reject(res, 416, ranges.error() == RangeFault::Malformed ? "invalid range" : "invalid range: failed to overlap");
    return;
  }
  uint64_t asked = 0;
  for (const auto& r : *ranges) asked += r.length;
  // Overlapping ranges could ask for more than there is; the whole costs less.
  if (asked > size) ranges->clear();

  std::vector<Segment> segments;
  if (ranges->empty()) {
    res.status = 200;
    if (size > 0) segments.push_back({"", 0, size});
  } else if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    res.status = 206;
    res.headers.Set("Content-Range", contentRange(r, size));
    segments.push_back({"", r.start, r.length});
  } else {
    std::string b = boundary();
    res.status = 206;
    res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + b);
    bool first = true;
    for (const auto& r : *ranges) {
      // Every part after the first begins with the CRLF that ends the previous part's data. Each
      // part header repeats the content's own type.
      segments.push_back({fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", first ? "" : "\r\n",
                                      b, type, contentRange(r, size)),
                          0, 0});
      segments.push_back({"", r.start, r.length});
      first = false;
    }
    // The closing delimiter ends the multipart body.
    segments.push_back({fmt::format("\r\n--{}--\r\n", b), 0, 0});
  }
  auto stream = std::make_unique<SegmentStream>(std::move(content), std::move(segments));
  // Set for HEAD too, so the header still describes the body that is not sent.
  res.headers.Set("Content-Length", std::to_string(stream->Size()));
  res.body.clear();
  if (req.method == "HEAD" || stream->Size() == 0) {
    res.stream.reset();
  } else {
    res.stream = std::move(stream);
  }
}

}  // namespace desktop
