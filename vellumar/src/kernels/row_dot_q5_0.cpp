// Q5_0 decode-shape row dot (one activation row): not specialised yet, the
// general path runs.
#include "row_dot_simd.hpp"

namespace vellumar::kernels::detail {

const DecodeKernel* const kDecodeQ5_0 = nullptr;

}  // namespace vellumar::kernels::detail
