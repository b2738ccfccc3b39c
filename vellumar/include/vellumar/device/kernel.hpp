// What a native kernel sees of the device: the buffer ranges bound by a
// dispatch, the workgroup counts and the worker pool.
//
// Every access a kernel makes through a BufferView is robust: a read outside
// the bound range gives 0 and a write outside is dropped, as on a GPU.
// Fast paths ask for a raw span after checking it lies inside the binding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vellumar::device {

class ThreadPool;

// How an entry point uses one binding.
enum class BindingKind : std::uint8_t { ReadOnlyStorage, Storage, Uniform };

struct KernelBinding {
  std::uint32_t binding = 0;
  BindingKind kind = BindingKind::ReadOnlyStorage;
  // Smallest binding size the entry point accepts (the WGSL struct size of a
  // uniform; 0 for runtime-sized storage arrays).
  std::uint64_t min_size = 0;
};

// One bound buffer range.
class BufferView {
 public:
  BufferView() = default;
  BufferView(std::byte* data, std::uint64_t size, bool writable) : data_(data), size_(size), writable_(writable) {}

  std::uint64_t size() const noexcept { return size_; }
  bool bound() const noexcept { return data_ != nullptr; }
  bool writable() const noexcept { return writable_; }

  // Elements of 4 bytes in the binding (runtime array length).
  std::uint64_t words() const noexcept { return size_ / 4; }

  // Robust element access (index in 4-byte elements).
  std::uint32_t u32(std::uint64_t index) const noexcept {
    if (index >= words()) return 0;
    std::uint32_t v;
    std::memcpy(&v, data_ + index * 4, 4);
    return v;
  }
  float f32(std::uint64_t index) const noexcept {
    if (index >= words()) return 0.0f;
    float v;
    std::memcpy(&v, data_ + index * 4, 4);
    return v;
  }
  void store_u32(std::uint64_t index, std::uint32_t v) const noexcept {
    if (!writable_ || index >= words()) return;
    std::memcpy(data_ + index * 4, &v, 4);
  }
  void store_f32(std::uint64_t index, float v) const noexcept {
    if (!writable_ || index >= words()) return;
    std::memcpy(data_ + index * 4, &v, 4);
  }

  // Raw access for fast paths: the element range [first, first + count) when
  // it lies wholly inside the binding, else nullptr.
  const float* f32_span(std::uint64_t first, std::uint64_t count) const noexcept {
    return in_range(first, count) ? reinterpret_cast<const float*>(data_ + first * 4) : nullptr;
  }
  float* f32_span_mut(std::uint64_t first, std::uint64_t count) const noexcept {
    return writable_ && in_range(first, count) ? reinterpret_cast<float*>(data_ + first * 4) : nullptr;
  }
  const std::byte* bytes() const noexcept { return data_; }

  // The first sizeof(T) bytes as a value (uniform records); zero-filled past
  // the end of the binding.
  template <class T>
  T as() const noexcept {
    T v{};
    std::memcpy(&v, data_, size_ < sizeof(T) ? static_cast<std::size_t>(size_) : sizeof(T));
    return v;
  }

 private:
  bool in_range(std::uint64_t first, std::uint64_t count) const noexcept {
    return first <= words() && count <= words() - first;
  }
  std::byte* data_ = nullptr;
  std::uint64_t size_ = 0;
  bool writable_ = false;
};

class DispatchContext {
 public:
  DispatchContext(std::array<std::uint32_t, 3> workgroups, std::vector<BufferView> bindings, ThreadPool& pool)
      : workgroups_(workgroups), bindings_(std::move(bindings)), pool_(&pool) {}

  const std::array<std::uint32_t, 3>& workgroups() const noexcept { return workgroups_; }
  std::uint64_t workgroup_count() const noexcept {
    return std::uint64_t{workgroups_[0]} * workgroups_[1] * workgroups_[2];
  }
  // The view bound at a binding number (an unbound number gives an empty
  // view, which reads 0 and drops writes).
  const BufferView& binding(std::uint32_t n) const noexcept {
    static const BufferView empty;
    return n < bindings_.size() ? bindings_[n] : empty;
  }
  std::size_t binding_count() const noexcept { return bindings_.size(); }
  ThreadPool& pool() const noexcept { return *pool_; }
  // Runs fn(i) for i in [0, count) on the pool (one phase of a dispatch).
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) const;

 private:
  std::array<std::uint32_t, 3> workgroups_;
  std::vector<BufferView> bindings_;
  ThreadPool* pool_;
};

// One entry point of a shader module, executed natively.
class NativeKernel {
 public:
  virtual ~NativeKernel() = default;
  virtual std::array<std::uint32_t, 3> workgroup_size() const = 0;
  virtual std::vector<KernelBinding> bindings() const = 0;
  // Runs the whole dispatch (usually a parallel-for over workgroups, several
  // phases where the kernel text has workgroup barriers).
  virtual void run(const DispatchContext& ctx) const = 0;
  // Runs consecutive dispatches of this entry point in order, with nothing
  // recorded between them (no copy, no timestamp). A kernel may run them as
  // one where that writes exactly what running them one after another
  // writes; by default they run one after another.
  virtual void run_many(std::span<const DispatchContext> ctxs) const {
    for (const auto& c : ctxs) run(c);
  }
};

// The identity of a shader module's source: its file name and the native
// kernel behind each entry point.
struct ShaderSource {
  std::string identity;
  std::map<std::string, std::shared_ptr<const NativeKernel>, std::less<>> entry_points;
};

}  // namespace vellumar::device
