#include "util/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

namespace {

constexpr int kFrames = 64;
constexpr unsigned kSlots = 8;  // throws caught and replaced while unwinding keep their own record

struct ThrowRecord {
  const void* object = nullptr;
  int frames = 0;
  void* stack[kFrames];
};

thread_local ThrowRecord tRecords[kSlots];
thread_local unsigned tNextRecord = 0;

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

// The next definition in the lookup order: the C++ runtime's, or a sanitizer's wrapper of it.
ThrowFn nextThrow() {
  static const ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, FreeDeleter> out(abi::__cxa_demangle(name, nullptr, nullptr, &status));
  return status == 0 && out ? std::string(out.get()) : name;
}

// One frame: the demangled function and offset when the address has a dynamic symbol, else
// the file and the offset inside it. Addresses are return addresses, so the lookup uses the
// byte before, which still lies in the calling function when the call was its last instruction.
std::string frameLine(int i, void* pc) {
  Dl_info info{};
  if (!dladdr(static_cast<char*>(pc) - 1, &info)) return fmt::format("#{} {}", i, pc);
  const char* file = info.dli_fname ? info.dli_fname : "?";
  auto at = reinterpret_cast<uintptr_t>(pc);
  if (info.dli_sname && info.dli_saddr) {
    return fmt::format("#{} {}+0x{:x} in {} [{}]", i, demangle(info.dli_sname),
                       at - reinterpret_cast<uintptr_t>(info.dli_saddr), file, pc);
  }
  return fmt::format("#{} {}+0x{:x} [{}]", i, file, at - reinterpret_cast<uintptr_t>(info.dli_fbase), pc);
}

std::string symbolize(void* const* stack, int frames) {
  std::string out;
  for (int i = 0; i < frames; ++i) {
    if (!out.empty()) out += '\n';
    out += frameLine(i, stack[i]);
  }
  return out;
}

// The thrown object of the exception being handled; exception_ptr holds exactly that pointer.
const void* currentObject() {
  std::exception_ptr p = std::current_exception();
  static_assert(sizeof(p) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
}

}  // namespace

// Every throw passes through here first. The stack is taken before the exception unwinds
// anything, then the throw goes on unchanged.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  ThrowRecord& r = tRecords[tNextRecord++ % kSlots];
  r.object = object;
  r.frames = backtrace(r.stack, kFrames);
  ThrowFn next = nextThrow();
  if (!next) std::abort();
  next(object, type, destroy);
  std::abort();  // the runtime's throw never returns
}
}  // namespace __cxxabiv1

namespace util {

std::string currentExceptionTrace() {
  const void* object = currentObject();
  for (unsigned i = 0; i < kSlots; ++i) {
    // Newest first, so a reused address finds its latest throw.
    const ThrowRecord& r = tRecords[(tNextRecord - 1 - i) % kSlots];
    // Frame 0 is the recording step itself.
    if (object && r.object == object && r.frames > 1) return symbolize(r.stack + 1, r.frames - 1);
  }
  void* stack[kFrames];
  int frames = backtrace(stack, kFrames);
  return symbolize(stack, frames);
}

}  // namespace util
