#pragma once
// Memory the allocator holds free, handed back to the system.

namespace platform {

// Gives back the free memory the allocator keeps: glibc keeps what its threads' arenas freed in
// the middle of their heaps, which after a sync of a large catalog is hundreds of MiB the
// process would otherwise hold until it ends. Nothing where the allocator offers no such step.
void ReturnFreeMemory();

}  // namespace platform
