/*
 * Formats a tensor shape mismatch as message or debug text, and builds a host tensor only when the
 * product of its dimensions equals the number of values.
 */
#include "vellumar/core_error.hpp"

namespace vellumar {

namespace {
// An empty vector gives "[]".
std::string list(const std::vector<std::size_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}
}  // namespace

std::string CoreError::message() const {
  return "Shape mismatch for tensor '" + tensor_ + "': expected " + list(expected_) + ", got " + list(got_) +
         ". Verify model architecture matches GGUF metadata";
}

std::string CoreError::debug() const {
  return "ShapeMismatch { tensor: \"" + tensor_ + "\", expected: " + list(expected_) + ", got: " + list(got_) + " }";
}

tarvik::Expected<HostTensor, CoreError> HostTensor::create(std::vector<float> data, std::vector<std::size_t> shape) {
  // Starting at 1 makes an empty shape hold one value; {2, 3} holds 6.
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;  // unsigned: wraps
  if (count != data.size()) return tarvik::unexpected(CoreError::shape_mismatch("new_tensor", {count}, {data.size()}));
  return HostTensor(std::move(data), std::move(shape));
}

}  // namespace vellumar
