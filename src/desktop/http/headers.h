#pragma once
// HTTP header fields as the program's own request and response carry them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop {

// Header fields in the order they were added; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of the field, or "" when it is absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Leaves exactly this one value for the field, where its first value stood.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// ASCII case-insensitive equality, the way header names and range units compare.
bool EqualFold(std::string_view a, std::string_view b);

// The text without the blanks (spaces and tabs) around it, which are no part of a field value or
// of a list element.
std::string_view TrimBlanks(std::string_view s);

}  // namespace desktop
