#pragma once
// Errors as values: an Error is an immutable chain of messages. Each link may carry a fixed
// identity (a Sentinel, compared by address) or a typed payload, so a cause stays testable
// after any number of wrappings.
#include <fmt/format.h>

#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace util {

// A fixed error value, testable by identity. Define each one once, at namespace scope.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error() = delete;
  // A fixed error value.
  Error(const Sentinel& s);  // NOLINT: implicit on purpose, `return ErrTimeout;` reads well
  // A plain error with its own message and no cause.
  static Error New(std::string message);
  // An error whose message is given whole (it normally contains the cause's text) and whose
  // chain continues with the cause.
  static Error Wrapped(std::string message, Error cause);
  // "<context>: <cause message>", the usual wrapping.
  static Error Wrap(std::string_view context, Error cause);
  // An error carrying a typed payload; `message` is what Message() shows.
  template <class T>
  static Error WithPayload(std::string message, T payload, std::optional<Error> cause = std::nullopt);

  const std::string& Message() const { return node_->message; }
  // True when the chain holds this fixed value.
  bool Is(const Sentinel& s) const;
  // The first payload of type T in the chain, or null.
  template <class T>
  const T* As() const;
  // The next link, or null at the end of the chain.
  const Error* Cause() const { return node_->cause.get(); }

 private:
  struct Node {
    std::string message;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const void> payload;
    std::type_index payloadType = typeid(void);
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
Error Error::WithPayload(std::string message, T payload, std::optional<Error> cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->payload = std::make_shared<const T>(std::move(payload));
  n->payloadType = typeid(T);
  if (cause) n->cause = std::make_shared<const Error>(std::move(*cause));
  return Error(std::move(n));
}

template <class T>
const T* Error::As() const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->node_->payload && e->node_->payloadType == typeid(T)) {
      return static_cast<const T*>(e->node_->payload.get());
    }
  }
  return nullptr;
}

// A value or the error that kept it from being made. Must-use: a dropped result does not
// compile, so every failure is either handled or dropped visibly with `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}  // NOLINT: implicit, like the base's own conversions
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A plain error from a format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// "<formatted context>: <cause>", keeping the cause in the chain.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace util

// %v of an error is its message.
template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  auto format(const util::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

// Unwraps a Result or ends the enclosing function with its error, so long step sequences read
// as straight lines: `auto mac = TRY(loader.MAC());`.
#define TRY(...)                                                        \
  ({                                                                    \
    auto&& try_result_ = (__VA_ARGS__);                                 \
    if (!try_result_) return ::util::Fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                     \
  })
