// Process-wide settings of the C library's allocator.
#pragma once

namespace tarvik::util {

// Arenas the allocator may keep: threads share these instead of each
// taking its own.
inline constexpr int kAllocatorArenas = 2;

// Bounds the allocator's arenas to kAllocatorArenas. Each arena keeps the
// peak of what its threads once held: a server whose thirty-odd I/O and
// blocking-pool threads each parsed a large request body kept hundreds of
// megabytes that no request used any more. Call it before the threads
// start.
void bound_allocator_arenas() noexcept;

}  // namespace tarvik::util
