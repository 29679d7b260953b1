#pragma once
// The command line, read the way Go's flag package reads it: -name or --name; a text option's
// value after "=" or as the next argument; a switch alone is on and takes a truth value only
// after "="; parsing stops at the first argument that is not an option, or after "--".
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace util {

// -h, -help or --help when the program declares no such option.
inline constexpr Sentinel ErrHelp{"help requested"};

class Flags {
 public:
  // `program` heads the usage text.
  explicit Flags(std::string program);

  // Declares an option. Each name is declared once, before Parse. The returned reference holds
  // the default until Parse sets it, and stays valid as long as this object.
  const bool& Switch(std::string name, bool value, std::string help);
  const std::string& Text(std::string name, std::string value, std::string help);
  // A text option that may be given many times; every value, in the order given.
  const std::vector<std::string>& Texts(std::string name, std::string help);

  // Reads the arguments (without the program path). The error names the problem: an option not
  // declared, a text option without its value, a switch value that is not a truth value, a
  // malformed option; ErrHelp when help was asked for.
  Status Parse(const std::vector<std::string>& args);

  // The arguments after the point where parsing stopped.
  const std::vector<std::string>& Rest() const { return rest_; }

  // Every option in declaration order with its help text and any default that is not off or
  // empty, in Go's layout.
  std::string Usage() const;

 private:
  struct Option {
    std::string name;
    std::string help;
    bool isSwitch = false;
    bool on = false;
    std::string text;
    bool repeated = false;
    std::vector<std::string> texts;  // a repeated option's values
    std::string defaultText;  // the default as the usage text shows it, empty when none
  };
  Option* find(const std::string& name);
  // Reads args[i] onwards; sets i past what it used. False when parsing stops.
  Result<bool> parseOne(const std::vector<std::string>& args, size_t& i);

  std::string program_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseTruth(const std::string& text);

}  // namespace util
