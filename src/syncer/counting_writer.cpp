/*
 * Adds each chunk's length to the manager's byte counter with one relaxed atomic addition.
 */
#include "syncer/counting_writer.h"

#include "syncer/manager.h"

namespace syncer {

void countingWriter::operator()(std::string_view chunk) const {
  m->bytes_.fetch_add(static_cast<int64_t>(chunk.size()), std::memory_order_relaxed);
}

}  // namespace syncer
