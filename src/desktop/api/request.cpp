/*
 * Turns a POST body into an apiRequest. Leading JSON whitespace is skipped, and a body that ends
 * there gives the default record. Otherwise one JSON value is parsed through a stream capped at
 * kMaxRequestBody, and the known members are copied. Mode and target text map to enums with
 * fallbacks. A parse error answers with the body's own error when the read stopped, else with
 * nlohmann's message minus its prefix.
 */
#include "desktop/api/request.h"

#include <nlohmann/json.hpp>

#include <istream>

#include "util/json.h"

namespace desktop {

namespace {

bool isJSONSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the user needs the rest.
std::string readerMessage(const char* what) {
  std::string_view m = what;
  if (m.starts_with("[json.exception.")) {
    // E.g. "[json.exception.type_error.302] type must be boolean" becomes "type must be boolean";
    // without "] " the text stays whole.
    if (auto close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

LibrarySetMode setMode(const std::string& text) {
  // An absent mode stays empty and so switches.
  return text == "move" ? LibrarySetMode::Move : LibrarySetMode::Switch;
}

RevealTarget revealTarget(const std::string& text) {
  if (text == "backup") return RevealTarget::Backup;
  if (text == "restore-session") return RevealTarget::RestoreSession;
  if (text == "play") return RevealTarget::Play;
  return RevealTarget::Library;
}

}  // namespace

util::Result<apiRequest> decodeRequest(Body& body) {
  // Capped before the stream exists, so every read below counts against the limit.
  body.Limit(kMaxRequestBody);
  BodyStreambuf buf(body);
  std::istream in(&buf);

  int c;
  while (isJSONSpace(c = in.peek())) in.get();
  // A body that stopped on an error, the limit included, answers that error rather than an empty
  // request.
  if (c == std::char_traits<char>::eof()) {
    if (buf.Error()) return util::Fail(*buf.Error());
    return apiRequest{};
  }

  apiRequest r;
  try {
    nlohmann::json j;
    in >> j;  // one value; what follows it stays unread
    if (!j.is_object()) return util::Fail(util::Errorf("request body is {}, not an object", j.type_name()));
    util::Member(j, "language", r.Language);
    util::Member(j, "dir", r.Dir);
    std::string mode;
    util::Member(j, "mode", mode);
    r.Mode = setMode(mode);
    util::Member(j, "slug", r.Slug);
    util::Member(j, "port", r.Port);
    std::string target;
    util::Member(j, "target", target);
    r.Target = revealTarget(target);
    if (auto it = j.find("fullBackup"); it != j.end() && !it->is_null()) r.FullBackup = it->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    // A body cut at the limit reads as a broken value; say why it ended.
    if (buf.Error()) return util::Fail(*buf.Error());
    return util::Fail(util::Error::New(readerMessage(e.what())));
  }
  return r;
}

}  // namespace desktop
