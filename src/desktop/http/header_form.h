#pragma once
// Request header forms that no client sends, and that parsers disagree on: a server that takes
// them may read a request otherwise than whatever stood in front of it. Each is answered 400, and
// the connection is closed.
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

// What is wrong with the form of a request header, or nothing:
// - a field name that holds a blank ("Host : x" is not the Host field);
// - Content-Length together with Transfer-Encoding (which one frames the body?);
// - Content-Length more than once with different values (which one is the length?);
// - a bare CR inside a value (some take it for a line end);
// - a value cut short at a NUL: more lies between its end and the next field (or the end of
//   the block) than a line end. `block` is the whole header block as received, request line
//   and blank line included.
std::optional<std::string_view> HeaderFormFault(std::span<const FieldInBlock> fields, std::string_view block);

// Whether the body is framed by a transfer coding the listener cannot undo: any
// Transfer-Encoding but a single "chunked". Without undoing it, nobody can tell where the body
// ends.
bool UnknownTransferCoding(std::span<const FieldInBlock> fields);

}  // namespace desktop
