/*
 * Builds the heap nodes of error chains: each factory makes a fresh Node, and Wrap joins context
 * and cause text before Wrapped links the cause, the chain that Is walks.
 */
#include "util/error.h"

namespace util {

Error::Error(const Sentinel& s) {
  auto n = std::make_shared<Node>();
  n->message = s.text;
  n->sentinel = &s;
  node_ = std::move(n);
}

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrapped(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.Message().size());
  m.append(context).append(": ").append(cause.Message());
  return Wrapped(std::move(m), std::move(cause));
}

bool Error::Is(const Sentinel& s) const {
  for (const Error* e = this; e; e = e->Cause()) {
    // Identity is the Sentinel's address, so two sentinels with equal text stay distinct.
    if (e->node_->sentinel == &s) return true;
  }
  return false;
}

}  // namespace util
