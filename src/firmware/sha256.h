#pragma once
// SHA-256 as lower-case hexadecimal text, fed at once or in pieces.
#include <memory>
#include <span>
#include <string>

namespace firmware {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const unsigned char> data);
  // 64 lower-case hexadecimal digits; ends the computation.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::string Sha256Hex(std::span<const unsigned char> data);

}  // namespace firmware
