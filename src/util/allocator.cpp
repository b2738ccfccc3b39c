/*
 * Caps the number of arenas malloc may create, through mallopt.
 */
#include "util/allocator.hpp"

#include <malloc.h>

namespace tarvik::util {

void bound_allocator_arenas() noexcept { mallopt(M_ARENA_MAX, kAllocatorArenas); }

}  // namespace tarvik::util
