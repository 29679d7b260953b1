/*
 * Parses command-line options. Switch, Text and Texts register options and return references to
 * their stored values, which Parse fills in by passing args one at a time to parseOne until the
 * first non-option; everything after goes to rest_. Usage lists the options in registration order.
 */
#include "util/flags.h"

#include <array>
#include <utility>

#include "util/format.h"

namespace util {

Result<bool> ParseTruth(const std::string& text) {
  static constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes) {
    if (text == y) return true;
  }
  for (auto n : no) {
    if (text == n) return false;
  }
  return Fail(Error::New("parse error"));
}

Flags::Flags(std::string program) : program_(std::move(program)) {}

const bool& Flags::Switch(std::string name, bool value, std::string help) {
  // Each option sits behind its own unique_ptr, so the returned reference stays valid while
  // options_ grows.
  auto& o = options_.emplace_back(std::make_unique<Option>());
  o->name = std::move(name);
  o->help = std::move(help);
  o->isSwitch = true;
  o->on = value;
  // A false default leaves defaultText empty, so Usage shows no default for it.
  if (value) o->defaultText = "true";
  return o->on;
}

const std::string& Flags::Text(std::string name, std::string value, std::string help) {
  auto& o = options_.emplace_back(std::make_unique<Option>());
  o->name = std::move(name);
  o->help = std::move(help);
  if (!value.empty()) o->defaultText = Quote(value);
  o->text = std::move(value);
  return o->text;
}

const std::vector<std::string>& Flags::Texts(std::string name, std::string help) {
  auto& o = options_.emplace_back(std::make_unique<Option>());
  o->name = std::move(name);
  o->help = std::move(help);
  o->repeated = true;
  return o->texts;
}

Flags::Option* Flags::find(const std::string& name) {
  for (auto& o : options_) {
    if (o->name == name) return o.get();
  }
  return nullptr;
}

Status Flags::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    // parseOne returns false at the first argument that is not an option, leaving i on it (or just
    // past a "--"), so rest_ starts there; an error ends Parse at once.
    if (!TRY(parseOne(args, i))) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

Result<bool> Flags::parseOne(const std::vector<std::string>& args, size_t& i) {
  const std::string& arg = args[i];
  // "-" alone and anything not starting with a dash are arguments, not options.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    if (arg.size() == 2) {  // "--" ends the options and is used up
      i++;
      return false;
    }
    dashes = 2;
  }
  std::string name = arg.substr(dashes);
  // Rejects forms such as "---x", "-=v" and "--=v".
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Errorf("bad flag syntax: {}", arg));
  i++;

  std::string value;
  bool hasValue = false;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  Option* o = find(name);
  if (!o) {
    // "help" and "h" give ErrHelp only when no option of that name was registered.
    if (name == "help" || name == "h") return Fail(ErrHelp);
    return Fail(Errorf("flag provided but not defined: -{}", name));
  }
  if (o->isSwitch) {
    // Never the next argument: "-headless false" leaves "false" as the first non-option.
    if (!hasValue) {
      o->on = true;
      return true;
    }
    auto truth = ParseTruth(value);
    if (!truth) return Fail(Wrapf(truth.error(), "invalid boolean value {} for -{}", Quote(value), name));
    o->on = *truth;
    return true;
  }
  if (!hasValue) {
    // A value option that is the last argument and has no "=" has nothing to take.
    if (i >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
    value = args[i++];
  }
  // A repeated option appends each value in order; a plain one keeps only the last value given.
  if (o->repeated) {
    o->texts.push_back(std::move(value));
  } else {
    o->text = std::move(value);
  }
  return true;
}

std::string Flags::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& o : options_) {
    out += "  -" + o->name;
    if (!o->isSwitch) out += " value";
    out += "\n    \t";
    for (char c : o->help) {
      out += c;
      // Each newline in the help is followed by the same indent, so multi-line help stays aligned.
      if (c == '\n') out += "    \t";
    }
    if (!o->defaultText.empty()) out += " (default " + o->defaultText + ")";
    out += '\n';
  }
  return out;
}

}  // namespace util
