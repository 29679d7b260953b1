// The program: start-up over the device runner's defaults.
#include "startup.h"

int main(int argc, char** argv) {
  util::Flags flags("ovelio");
  auto options = startup::Declare(flags);
  return startup::Main(flags, options, argc, argv, device::Runner{});
}
