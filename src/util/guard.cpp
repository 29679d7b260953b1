/*
 * Runs a body under a catch-all that turns any escaping exception into an error wrapping ErrFault,
 * carrying the exception's message and the trace that currentExceptionTrace gives for it.
 */
#include "util/guard.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "util/throw_trace.h"

namespace util {

namespace {

util::Error fault(const std::string& value) {
  return util::Error::Wrapped(fmt::format("internal error: {}\n{}", value, currentExceptionTrace()), ErrFault);
}

std::string unknownFault() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown exception";
  int status = 0;
  // __cxa_demangle returns a malloc'd name, so it is released with free; on a nonzero status the
  // mangled name is shown instead.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                    &std::free);
  return fmt::format("unknown exception of type {}", status == 0 && name ? name.get() : type->name());
}

}  // namespace

util::Status guard(const std::function<util::Status()>& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (const std::exception& e) {
    return util::Fail(fault(e.what()));
  } catch (const std::string& s) {
    return util::Fail(fault(s));
  } catch (const char* s) {
    // A null thrown pointer is shown as "(null)" rather than being formatted.
    return util::Fail(fault(s ? s : "(null)"));
  } catch (...) {
    return util::Fail(fault(unknownFault()));
  }
}

}  // namespace util
