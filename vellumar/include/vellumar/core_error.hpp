// The error of the engine's host-side core and the host tensor whose
// constructor produces it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tarvik/expected.hpp"

namespace vellumar {

class CoreError {
 public:
  enum class Kind { ShapeMismatch };

  static CoreError shape_mismatch(std::string tensor, std::vector<std::size_t> expected, std::vector<std::size_t> got) {
    return CoreError(std::move(tensor), std::move(expected), std::move(got));
  }

  Kind kind() const noexcept { return Kind::ShapeMismatch; }
  const std::string& tensor() const noexcept { return tensor_; }
  const std::vector<std::size_t>& expected() const noexcept { return expected_; }
  const std::vector<std::size_t>& got() const noexcept { return got_; }

  // "Shape mismatch for tensor 'x': expected [12], got [10]. Verify model
  // architecture matches GGUF metadata"
  std::string message() const;
  // "ShapeMismatch { tensor: \"x\", expected: [12], got: [10] }"
  std::string debug() const;

 private:
  CoreError(std::string t, std::vector<std::size_t> e, std::vector<std::size_t> g)
      : tensor_(std::move(t)), expected_(std::move(e)), got_(std::move(g)) {}
  std::string tensor_;
  std::vector<std::size_t> expected_;
  std::vector<std::size_t> got_;
};

// Host-side tensor: F32 values and their shape.
class HostTensor {
 public:
  // The element count is the product of the shape (1 for an empty shape,
  // wrapping multiplication); it must equal data.size(), else
  // ShapeMismatch for "new_tensor" with [count] and [data.size()].
  static tarvik::Expected<HostTensor, CoreError> create(std::vector<float> data, std::vector<std::size_t> shape);

  const std::vector<float>& data() const noexcept { return data_; }
  const std::vector<std::size_t>& shape() const noexcept { return shape_; }
  std::vector<float> release() && { return std::move(data_); }

 private:
  HostTensor(std::vector<float> d, std::vector<std::size_t> s) : data_(std::move(d)), shape_(std::move(s)) {}
  std::vector<float> data_;
  std::vector<std::size_t> shape_;
};

}  // namespace vellumar
