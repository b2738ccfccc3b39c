// The process's standard streams.
#pragma once

namespace tarvik::util {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed.
// Started with one of them closed, the process would otherwise hand that
// number to the first descriptor it opens (the event loop's wake-up
// descriptor, a socket), and its banners and log records would be written
// there. Call it first, before anything opens a descriptor.
void ensure_standard_streams() noexcept;

}  // namespace tarvik::util
