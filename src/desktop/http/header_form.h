#pragma once
// Request head forms that no client sends, and that parsers disagree on: a server that takes them
// may read a request otherwise than whatever stood in front of it. Each is answered 400, and the
// connection is closed.
#include <optional>
#include <span>
#include <string_view>

#include "desktop/http/headers.h"

namespace desktop {

// A header field where it lies in the received header block: the listener library cuts each line
// in place, so its name and value are views into the block, in the order they arrived.
struct FieldInBlock {
  std::string_view name;
  std::string_view value;
};

// The request line as the listener library cut it: the method where the block begins, the
// version where it lies in the block, and the target as it arrived, up to its first NUL (the
// library decodes the target in place, so the block no longer shows it).
struct RequestLine {
  std::string_view method;
  std::string_view target;
  std::string_view version;
};

// What is wrong with the form of a request head, or nothing:
// - a control byte (a bare CR among them) in the method, the target or the version, or a NUL
//   that cuts one of them short;
// - a field name that is not a token: empty, or holding a blank, a control byte, a byte past
//   ASCII or a separator ("Host : x" is not the Host field);
// - Content-Length together with Transfer-Encoding (which one frames the body?);
// - Content-Length more than once with different values (which one is the length?);
// - a bare CR inside a value (some take it for a line end);
// - a value cut short at a NUL: more lies between its end and the next field (or the end of the
//   block) than a line end.
// `block` is the whole header block as received, request line and blank line included.
std::optional<std::string_view> RequestHeadFault(const RequestLine& line, std::span<const FieldInBlock> fields,
                                                 std::string_view block);

// Whether the body is framed by a transfer coding the listener cannot undo: any
// Transfer-Encoding but a single "chunked" (the blanks around a value are no part of it).
// Without undoing it, nobody can tell where the body ends.
bool UnknownTransferCoding(std::span<const FieldInBlock> fields);

}  // namespace desktop
