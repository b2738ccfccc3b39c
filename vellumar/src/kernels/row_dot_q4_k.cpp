// Q4_K and Q5_K decode-shape row dot (one activation row): not specialised yet, the
// general path runs.
#include "row_dot_simd.hpp"

namespace vellumar::kernels::detail {

const DecodeKernel* const kDecodeQ4_K = nullptr;
const DecodeKernel* const kDecodeQ5_K = nullptr;

}  // namespace vellumar::kernels::detail
