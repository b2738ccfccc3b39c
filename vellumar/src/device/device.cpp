/*
 * Emulates a GPU-style compute device on the host CPU: commands are recorded into an encoder, and
 * a submit runs them with native kernels before it returns. A failed creation reports its error to
 * a scope or handler and still returns a handle, marked invalid; encoding errors wait until
 * finish. Handles share reference-counted state, and the device mutex guards such things as
 * scopes, pending maps and the log; it is released before callbacks and handlers run. Map
 * callbacks run only in poll, so a readback submits, requests the map, polls, and then reads the
 * range.
 */
#include "vellumar/device/device.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <variant>
#include <vector>

#include "tarvik/log.hpp"
#include "vellumar/device/thread_pool.hpp"

namespace vellumar::device {

void DispatchContext::parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) const {
  pool_->parallel_for(count, fn);
}

// The return after the switch serves a value outside the enum, such as one cast from an integer.
// Leaving out a default label lets a compiler warn about an enumerator that has no case.
const char* device_type_name(DeviceType t) noexcept {
  switch (t) {
    case DeviceType::Other: return "Other";
    case DeviceType::IntegratedGpu: return "IntegratedGpu";
    case DeviceType::DiscreteGpu: return "DiscreteGpu";
    case DeviceType::VirtualGpu: return "VirtualGpu";
    case DeviceType::Cpu: return "Cpu";
  }
  return "Other";
}

// Falls back to "Noop" for a value outside the enum.
const char* backend_name(Backend b) noexcept {
  switch (b) {
    case Backend::Noop: return "Noop";
    case Backend::Vulkan: return "Vulkan";
    case Backend::Metal: return "Metal";
    case Backend::Dx12: return "Dx12";
    case Backend::Gl: return "Gl";
    case Backend::BrowserWebGpu: return "BrowserWebGpu";
    case Backend::NativeCpu: return "NativeCpu";
  }
  return "Noop";
}

std::string DeviceError::message() const {
  switch (type) {
    case ErrorType::Validation: return "Validation Error: " + text;
    case ErrorType::OutOfMemory: return "Out of Memory: " + text;
    case ErrorType::Internal: return "Internal error: " + text;
  }
  return text;
}

std::string PollError::message() const {
  return kind == Kind::Timeout ? "The poll timed out" : "The device was lost";
}

namespace detail {

// Memory released while a task of a detached job may still read it (a
// thread the host took away in the middle of a row dot reads on when it
// resumes, after its call has returned without it; what it computes is
// dropped): freed once no such task runs, at a later release or
// allocation. Everything else is freed at once.
class Graveyard {
 public:
  // Unmaps, frees or drops now when that is safe, else later.
  void unmap(void* p, std::uint64_t size) { bury({p, size, true, {}}); }
  // For memory from std::aligned_alloc. The size is given as 0 because only munmap needs one.
  void free(void* p) { bury({p, 0, false, {}}); }
  // Gives up one reference to the owner of aliased memory; the memory itself lasts until the last
  // reference is gone.
  void drop(std::shared_ptr<const void> owner) { bury({nullptr, 0, false, std::move(owner)}); }
  // Frees what was buried earlier once no detached task runs. The flag is read first, so with
  // nothing buried the cost is one atomic load and no lock.
  void sweep() {
    if (!any_.load(std::memory_order_acquire) || !ThreadPool::detached_idle()) return;
    // The entries are swapped out under the lock and released after it, because dropping an owner
    // can run a destructor that buries memory and needs m_ again.
    std::vector<Entry> dead;
    {
      std::lock_guard lock(m_);
      dead.swap(dead_);
      // Cleared under the same lock as the swap, so an entry buried afterwards raises it again and
      // the next sweep sees that entry.
      any_.store(false, std::memory_order_release);
    }
    for (auto& e : dead) release(e);
  }

 private:
  // Either a block at p, unmapped or freed according to mapped, or an owner alone with p null.
  struct Entry {
    void* p;
    std::uint64_t size;
    bool mapped;
    std::shared_ptr<const void> owner;
  };
  static void release(Entry& e) {
    if (e.p != nullptr) {
      if (e.mapped) {
        ::munmap(e.p, e.size);
      } else {
        std::free(e.p);
      }
    }
    e.owner.reset();
  }
  // Releases at once when no detached task runs, else queues the entry. The sweep at the end also
  // frees older entries, and even this one if the tasks have ended in the meantime.
  void bury(Entry e) {
    if (ThreadPool::detached_idle()) {
      release(e);
    } else {
      std::lock_guard lock(m_);
      dead_.push_back(std::move(e));
      any_.store(true, std::memory_order_release);
    }
    sweep();
  }
  std::mutex m_;
  std::vector<Entry> dead_;
  std::atomic<bool> any_{false};
};

Graveyard& graveyard() {
  static auto* g = new Graveyard;  // never destroyed: buffers may outlive static teardown
  return *g;
}

// Mappings of released buffers, kept for the next buffer of the same size.
// Every forward pass creates and drops the same scratch and readback buffers;
// unmapping them each time costs page faults on the next pass and, worse, a
// TLB flush interrupt on every processor the dispatch threads run on. A
// reused mapping is zeroed before it is handed out, like a fresh one. A
// prompt chunk's scratch is the largest (32 MB for 512 rows of a 1.1B
// model, about 80 MB for an 8B one): on a mapping of its own it cost each
// chunk about 3 ms of unmapping and 8,000 page faults, against under a
// millisecond for zeroing it again.
class ReleasedMappings {
 public:
  // A larger mapping is not kept. As 128 MiB is below the 160 MiB total, the eviction loop in keep
  // can make room for any entry it accepts.
  static constexpr std::uint64_t kMaxEntry = std::uint64_t{128} << 20;
  static constexpr std::uint64_t kMaxHeld = std::uint64_t{160} << 20;

  // Returns the oldest kept mapping of exactly this size, or null. It still holds the previous
  // buffer's bytes, so the caller must zero it. The match must be exact because the buffer's size
  // is later used to unmap the whole mapping.
  void* take(std::uint64_t size) {
    std::lock_guard lock(m_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second != size) continue;
      void* p = it->first;
      held_ -= size;
      kept_.erase(it);
      return p;
    }
    return nullptr;
  }
  // False when the mapping is not kept (the caller unmaps it).
  bool keep(void* p, std::uint64_t size) {
    if (size > kMaxEntry) return false;
    std::lock_guard lock(m_);
    // Evicts the oldest mappings until the new one fits: with 100 MiB held and 80 MiB arriving,
    // 180 exceeds 160 and the front goes. Evicted mappings pass through the graveyard because a
    // detached task may still read them; a kept one stays mapped and needs no such wait.
    while (!kept_.empty() && held_ + size > kMaxHeld) {
      graveyard().unmap(kept_.front().first, kept_.front().second);
      held_ -= kept_.front().second;
      kept_.pop_front();
    }
    kept_.emplace_back(p, size);
    held_ += size;
    return true;
  }

 private:
  std::mutex m_;
  std::deque<std::pair<void*, std::uint64_t>> kept_;  // oldest first
  // Sum of the sizes in kept_, adjusted whenever an entry enters or leaves.
  std::uint64_t held_ = 0;
};

ReleasedMappings& released_mappings() {
  static auto* cache = new ReleasedMappings;  // never destroyed: buffers may outlive static teardown
  return *cache;
}

// Host memory of a buffer: owned (zeroed) or aliased read-only.
class Storage {
 public:
  Storage() = default;
  ~Storage() { release(); }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Returns false, with data_ null, when no memory can be had. It expects an unused Storage, as it
  // does not release memory already held.
  bool allocate(std::uint64_t size) {
    graveyard().sweep();
    size_ = size;
    // An empty buffer has no memory and data() stays null, so code that copies through the pointer
    // tests for an empty range first.
    if (size == 0) return true;
    // From 64 KiB up, memory is mapped and can be reused through ReleasedMappings; smaller blocks
    // come from the heap. mapped_ records which, because release must give each back in its own
    // way.
    if (size >= (1u << 16)) {
      if (void* p = released_mappings().take(size)) {
        std::memset(p, 0, size);
        data_ = static_cast<std::byte*>(p);
        mapped_ = true;
        return true;
      }
      // A fresh anonymous mapping reads as zero, so it needs no memset, and its pages take memory
      // only when touched.
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return false;
      data_ = static_cast<std::byte*>(p);
      mapped_ = true;
      return true;
    }
    // aligned_alloc wants a multiple of the alignment, so 100 bytes become 128. The padding is
    // zeroed too.
    const std::uint64_t rounded = (size + 63) / 64 * 64;
    data_ = static_cast<std::byte*>(std::aligned_alloc(64, rounded));
    if (data_ == nullptr) return false;
    std::memset(data_, 0, rounded);
    return true;
  }
  // Points at memory that owner keeps alive, without copying. The const_cast only fits the shared
  // pointer type: create_buffer_alias refuses copy-destination and map-write usages, and
  // create_bind_group refuses a read-write binding.
  void alias(const std::byte* data, std::uint64_t size, std::shared_ptr<const void> owner) {
    data_ = const_cast<std::byte*>(data);
    size_ = size;
    owner_ = std::move(owner);
    aliased_ = true;
  }
  std::byte* data() const noexcept { return data_; }
  bool aliased() const noexcept { return aliased_; }
  // May run more than once, as it does when destroy comes before the destructor: data_ is then
  // null and the memory is skipped. A mapping is offered to the cache first and unmapped only if
  // declined. The owner goes through the graveyard, since a detached task may still read what it
  // holds.
  void release() {
    if (data_ != nullptr && !aliased_) {
      if (mapped_) {
        if (!released_mappings().keep(data_, size_)) graveyard().unmap(data_, size_);
      } else {
        graveyard().free(data_);
      }
    }
    data_ = nullptr;
    if (owner_) graveyard().drop(std::move(owner_));
    owner_.reset();
  }

 private:
  std::byte* data_ = nullptr;
  std::uint64_t size_ = 0;
  bool mapped_ = false;
  bool aliased_ = false;
  std::shared_ptr<const void> owner_;
};

// map_async moves a buffer to Pending and poll moves it on to Mapped, or back to Unmapped when the
// device is lost. The queue and map_async accept only an Unmapped buffer.
enum class MapState { Unmapped, Pending, Mapped };

// Shared by Buffer handles and by the bind groups, commands and pending maps that use the buffer,
// so it lives until the last of them is gone.
struct BufferState {
  std::shared_ptr<DeviceState> device;
  std::string label;
  std::uint64_t size = 0;
  BufferUsages usage = 0;
  bool valid = true;
  bool destroyed = false;
  Storage storage;
  MapState map_state = MapState::Unmapped;
  MapMode map_mode = MapMode::Read;
  // Start of the current map in bytes, counted from the start of the buffer.
  std::uint64_t map_offset = 0;
  std::uint64_t map_size = 0;
};

struct BindGroupLayoutState {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;  // sorted by binding
  bool valid = true;
  // Takes a binding number, not a position, since the numbers may have gaps. Null means the layout
  // has no such binding.
  const BindGroupLayoutEntry* find(std::uint32_t b) const {
    for (const auto& e : entries) {
      if (e.binding == b) return &e;
    }
    return nullptr;
  }
  // Compares position by position, which works because both lists are sorted. It lets a bind group
  // made with a separate but equal layout pass a dispatch.
  bool same_entries(const BindGroupLayoutState& o) const {
    if (entries.size() != o.entries.size()) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].binding != o.entries[i].binding || entries[i].kind != o.entries[i].kind) return false;
    }
    return true;
  }
};

// A checked bind group entry: kind is copied from the layout and size is resolved to bytes, so
// running a dispatch needs no look at the layout.
struct BoundBuffer {
  std::uint32_t binding = 0;
  BindingKind kind = BindingKind::ReadOnlyStorage;
  std::shared_ptr<BufferState> buffer;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct BindGroupState {
  std::string label;
  std::shared_ptr<BindGroupLayoutState> layout;
  std::vector<BoundBuffer> entries;
  bool valid = true;
};

struct PipelineLayoutState {
  std::string label;
  std::vector<std::shared_ptr<BindGroupLayoutState>> groups;
  bool valid = true;
};

struct ShaderModuleState {
  std::string label;
  std::shared_ptr<const ShaderSource> source;
  bool valid = true;
};

// Holds its kernel by shared pointer, so a pipeline stays usable after its shader module is gone.
// bindings is the kernel's own list, sorted by number.
struct PipelineState {
  std::string label;
  std::string entry_point;
  std::shared_ptr<const NativeKernel> kernel;
  std::shared_ptr<PipelineLayoutState> layout;
  std::vector<KernelBinding> bindings;
  bool valid = true;
};

// values has one tick per query, zero until a pass writes it. Submit writes ticks while it runs,
// and resolve commands copy them out.
struct QuerySetState {
  std::string label;
  std::uint32_t count = 0;
  std::vector<std::uint64_t> values;
  bool valid = true;
};

// Captures the pipeline and group current at recording time, so later set calls affect only later
// dispatches.
struct DispatchCmd {
  std::shared_ptr<PipelineState> pipeline;
  std::shared_ptr<BindGroupState> group0;
  std::array<std::uint32_t, 3> counts{};
};
struct PassCmd {
  std::string label;
  std::optional<PassTimestampWrites> timestamps;
  std::vector<DispatchCmd> dispatches;
};
// The ranges are checked against both buffers when recorded. At submit only destruction and
// mapping are looked at again.
struct CopyCmd {
  std::shared_ptr<BufferState> src, dst;
  std::uint64_t src_offset = 0, dst_offset = 0, size = 0;
};
// first and count are in queries of 8 bytes each, dst_offset in bytes.
struct ResolveCmd {
  std::shared_ptr<QuerySetState> set;
  std::uint32_t first = 0, count = 0;
  std::shared_ptr<BufferState> dst;
  std::uint64_t dst_offset = 0;
};
using Command = std::variant<PassCmd, CopyCmd, ResolveCmd>;

// Shared by the encoder and the passes it opens. Pass commands need pass_open set, while copies,
// resolves and finish need it clear.
struct EncoderState {
  std::shared_ptr<DeviceState> device;
  std::string label;
  std::vector<Command> commands;
  std::optional<std::string> error;
  bool pass_open = false;
  bool finished = false;
  // State of the open pass.
  std::shared_ptr<PipelineState> pipeline;
  std::shared_ptr<BindGroupState> group0;
  // Keeps the first error only, as later ones may just follow from it. Recording goes on, and
  // finish reports the error once.
  void fail(std::string text) {
    if (!error) error = std::move(text);
  }
  // While recording, the open pass is the last command, because copies and resolves are refused
  // until it ends.
  PassCmd& pass() { return std::get<PassCmd>(commands.back()); }
};

struct CommandBufferState {
  std::string label;
  std::vector<Command> commands;
  bool valid = true;
  bool submitted = false;
};

// A map request waiting for poll to run its callback. Success means granted but not yet delivered,
// so unmap or a lost device can still change it. A hanging entry stays queued across polls until
// the buffer is unmapped or polling fails.
struct PendingMap {
  std::shared_ptr<BufferState> buffer;
  MapStatus status = MapStatus::Success;
  MapCallback callback;
  bool hanging = false;
};

struct ErrorScope {
  ErrorFilter filter;
  std::optional<DeviceError> captured;
};

// Code that holds m must not call report, validation or creation_fault: they lock m themselves,
// and the mutex is not recursive.
struct DeviceState {
  Limits limits;
  Features features = 0;
  std::unique_ptr<ThreadPool> own_pool;
  // Points at own_pool when the device has its own threads, else at the global pool.
  ThreadPool* pool = nullptr;

  mutable std::mutex m;
  FaultInjection faults;
  // Counts buffers, layouts, groups, modules, pipelines and query sets together, failed ones
  // included.
  std::uint64_t creations = 0;
  std::vector<ErrorScope> scopes;
  std::function<void(const DeviceError&)> uncaptured;
  bool lost = false;
  std::string lost_reason;
  // Raised by submit, like maps_fail and hang, when a command buffer carries the label that the
  // matching fault names.
  bool poll_fails = false;
  bool maps_fail = false;
  bool hang = false;
  std::vector<PendingMap> pending;
  // The last kLogLimit submissions, and of those only as many as hold at
  // most kLabelLimit pass labels (the newest always kept): a long-running
  // server must not grow it without bound, and a decode step submits about
  // two hundred passes, whose labels in 4096 records held some 60 MB.
  static constexpr std::size_t kLogLimit = 4096;
  static constexpr std::size_t kLabelLimit = std::size_t{1} << 15;
  std::deque<SubmissionRecord> log;
  std::size_t log_labels = 0;
  // The caller holds m. With 200 labels per record, 163 records hold 32,600; a 164th makes 32,800,
  // above the limit of 32,768, and the oldest goes. The size test keeps the newest record even if
  // its labels alone exceed the limit.
  void append_log(SubmissionRecord rec) {
    log_labels += rec.passes.size();
    log.push_back(std::move(rec));
    while (log.size() > 1 && (log.size() > kLogLimit || log_labels > kLabelLimit)) {
      log_labels -= log.front().passes.size();
      log.pop_front();
    }
  }
  SubmissionIndex next_submission = 0;

  // Routes an error to the innermost scope of its kind, else to the
  // uncaptured-error handler.
  void report(ErrorType type, std::string text) {
    DeviceError err{type, std::move(text)};
    // Copied under the lock and called after it, so the handler can use the device or install
    // another handler without a deadlock.
    std::function<void(const DeviceError&)> handler;
    {
      std::lock_guard lock(m);
      const ErrorFilter want = type == ErrorType::Validation    ? ErrorFilter::Validation
                               : type == ErrorType::OutOfMemory ? ErrorFilter::OutOfMemory
                                                                : ErrorFilter::Internal;
      // Goes from the innermost scope outward. With a Validation scope outside and an OutOfMemory
      // scope inside, a validation error passes the inner one and lands in the outer.
      for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        if (it->filter == want) {
          // A scope keeps its first error. A later one that reaches a full scope is dropped, and
          // neither an outer scope nor the handler sees it.
          if (!it->captured) it->captured = std::move(err);
          return;
        }
      }
      handler = uncaptured;
    }
    if (handler) {
      handler(err);
    } else {
      TARVIK_LOG_WARN("vellumar::device", "uncaptured device error: {}", err.message());
    }
  }
  void validation(std::string text) { report(ErrorType::Validation, std::move(text)); }

  // Counts one resource creation; true when an injected fault hits it (the
  // fault has then been reported).
  bool creation_fault(const std::string& what, const std::string& label) {
    // Chosen under the lock but reported after it, because report locks m too.
    std::optional<ErrorType> fault;
    {
      std::lock_guard lock(m);
      ++creations;
      // Numbers start at 1 and must match exactly: 3 fails the third creation and lets the fourth
      // pass. If both faults name the same number, out of memory wins.
      if (faults.out_of_memory_on_creation && *faults.out_of_memory_on_creation == creations) {
        fault = ErrorType::OutOfMemory;
      } else if (faults.validation_on_creation && *faults.validation_on_creation == creations) {
        fault = ErrorType::Validation;
      }
    }
    if (!fault) return false;
    report(*fault, *fault == ErrorType::OutOfMemory ? "Not enough memory left to create " + what + " '" + label + "'"
                                                    : "Injected failure creating " + what + " '" + label + "'");
    return true;
  }
};

struct AdapterState {
  CpuBackendOptions options;
};

}  // namespace detail

using namespace detail;

// ---- Instance and adapter ---------------------------------------------------

Instance::Instance(InstanceDescriptor desc) : desc_(std::move(desc)) {}

// Gives a single adapter, the CPU, with a copy of the instance's options.
std::vector<Adapter> Instance::enumerate_adapters() const {
  auto st = std::make_shared<AdapterState>();
  st->options = desc_.cpu;
  return {Adapter(st)};
}

AdapterInfo Adapter::info() const {
  AdapterInfo info;
  info.name = s_->options.adapter_name;
  info.device_type = DeviceType::Cpu;
  info.backend = Backend::NativeCpu;
  info.driver = "vellumar-native";
  info.driver_info = "native C++ kernels";
  return info;
}
Limits Adapter::limits() const { return s_->options.limits; }
Features Adapter::features() const { return s_->options.timestamp_feature ? feature::TimestampQuery : 0; }

namespace {

// Compares every requested limit with the adapter's: a "max" limit may not
// exceed it, an alignment ("min") limit may not be below it.
std::optional<std::string> check_limits(const Limits& want, const Limits& have) {
  std::optional<std::string> out;
  // Only the first violation is kept. A wanted maximum of 8 against 4 fails here; in min_lim a
  // wanted alignment of 16 against 32 fails, since a finer alignment asks for more.
  auto max_lim = [&](const char* name, std::uint64_t w, std::uint64_t h) {
    if (!out && w > h) {
      out = std::string("Limit '") + name + "' value " + std::to_string(w) + " is better than allowed " +
            std::to_string(h);
    }
  };
  auto min_lim = [&](const char* name, std::uint64_t w, std::uint64_t h) {
    if (!out && w < h) {
      out = std::string("Limit '") + name + "' value " + std::to_string(w) + " is better than allowed " +
            std::to_string(h);
    }
  };
// #f puts the field's own name in the message, so the name and the compared values stay together.
#define VELLUMAR_MAX(f) max_lim(#f, want.f, have.f)
  VELLUMAR_MAX(max_texture_dimension_1d);
  VELLUMAR_MAX(max_texture_dimension_2d);
  VELLUMAR_MAX(max_texture_dimension_3d);
  VELLUMAR_MAX(max_texture_array_layers);
  VELLUMAR_MAX(max_bind_groups);
  VELLUMAR_MAX(max_bindings_per_bind_group);
  VELLUMAR_MAX(max_dynamic_uniform_buffers_per_pipeline_layout);
  VELLUMAR_MAX(max_dynamic_storage_buffers_per_pipeline_layout);
  VELLUMAR_MAX(max_sampled_textures_per_shader_stage);
  VELLUMAR_MAX(max_samplers_per_shader_stage);
  VELLUMAR_MAX(max_storage_buffers_per_shader_stage);
  VELLUMAR_MAX(max_storage_textures_per_shader_stage);
  VELLUMAR_MAX(max_uniform_buffers_per_shader_stage);
  VELLUMAR_MAX(max_binding_array_elements_per_shader_stage);
  VELLUMAR_MAX(max_binding_array_sampler_elements_per_shader_stage);
  VELLUMAR_MAX(max_uniform_buffer_binding_size);
  VELLUMAR_MAX(max_storage_buffer_binding_size);
  VELLUMAR_MAX(max_vertex_buffers);
  VELLUMAR_MAX(max_buffer_size);
  VELLUMAR_MAX(max_vertex_attributes);
  VELLUMAR_MAX(max_vertex_buffer_array_stride);
  VELLUMAR_MAX(max_inter_stage_shader_variables);
  VELLUMAR_MAX(max_color_attachments);
  VELLUMAR_MAX(max_color_attachment_bytes_per_sample);
  VELLUMAR_MAX(max_compute_workgroup_storage_size);
  VELLUMAR_MAX(max_compute_invocations_per_workgroup);
  VELLUMAR_MAX(max_compute_workgroup_size_x);
  VELLUMAR_MAX(max_compute_workgroup_size_y);
  VELLUMAR_MAX(max_compute_workgroup_size_z);
  VELLUMAR_MAX(max_compute_workgroups_per_dimension);
  VELLUMAR_MAX(max_push_constant_size);
  VELLUMAR_MAX(max_non_sampler_bindings);
#undef VELLUMAR_MAX
  min_lim("min_uniform_buffer_offset_alignment", want.min_uniform_buffer_offset_alignment,
          have.min_uniform_buffer_offset_alignment);
  min_lim("min_storage_buffer_offset_alignment", want.min_storage_buffer_offset_alignment,
          have.min_storage_buffer_offset_alignment);
  return out;
}

}  // namespace

// Tests the injected fault, then features, then limits. The first failure ends the request before
// any device state is made.
tarvik::Expected<Device, RequestDeviceError> Adapter::request_device(const DeviceDescriptor& desc) const {
  const auto& opt = s_->options;
  if (opt.faults.request_device == RequestFault::Always ||
      (opt.faults.request_device == RequestFault::WithFeatures && desc.required_features != 0)) {
    return tarvik::unexpected(RequestDeviceError{"Device request failed (injected fault)"});
  }
  const Features missing = desc.required_features & ~features();
  if (missing != 0) {
    return tarvik::unexpected(RequestDeviceError{"Unsupported features were requested: TIMESTAMP_QUERY"});
  }
  if (auto bad = check_limits(desc.required_limits, opt.limits)) {
    return tarvik::unexpected(RequestDeviceError{*bad});
  }
  auto st = std::make_shared<DeviceState>();
  // The device keeps the limits that were asked for, which may be lower than the adapter's, and
  // later creation and dispatch checks use these.
  st->limits = desc.required_limits;
  st->features = desc.required_features;
  st->faults = opt.faults;
  // Zero threads selects the shared global pool. Any other count makes a pool that belongs to the
  // device state and ends with it.
  if (opt.threads != 0) {
    st->own_pool = std::make_unique<ThreadPool>(opt.threads);
    st->pool = st->own_pool.get();
  } else {
    st->pool = &ThreadPool::global();
  }
  return Device(st);
}

// ---- Buffers -----------------------------------------------------------------

const std::string& Buffer::label() const { return s_->label; }
std::uint64_t Buffer::size() const { return s_->size; }
BufferUsages Buffer::usage() const { return s_->usage; }
bool Buffer::aliases_host_memory() const { return s_->storage.aliased(); }

// Checks and queues a request; the callback runs in a later poll, even for a failed request. A
// granted one makes the buffer Pending, so another map, a submit or a queue write is refused until
// it is unmapped.
void Buffer::map_async(MapMode mode, std::uint64_t offset, std::optional<std::uint64_t> size,
                       MapCallback callback) const {
  auto& dev = *s_->device;
  // Without a size, the map reaches the end of the buffer: 64 bytes from offset 8 give 56. An
  // offset past the end gives 0 instead of a wrapped difference, and the range test below refuses
  // it.
  const std::uint64_t len = size.value_or(offset <= s_->size ? s_->size - offset : 0);
  std::optional<std::string> problem;
  if (!s_->valid) {
    problem = "Buffer '" + s_->label + "' is invalid";
  } else if (s_->destroyed) {
    problem = "Buffer '" + s_->label + "' has been destroyed";
  } else if (s_->map_state != MapState::Unmapped) {
    problem = "Buffer '" + s_->label + "' is already mapped or has a pending map";
  } else if ((mode == MapMode::Read && !(s_->usage & usage::MapRead)) ||
             (mode == MapMode::Write && !(s_->usage & usage::MapWrite))) {
    problem = "Buffer '" + s_->label + "' usage does not allow this map mode";
  } else if (offset % 8 != 0 || len % 4 != 0 || offset > s_->size || len > s_->size - offset) {
    problem = "Map range [" + std::to_string(offset) + ", +" + std::to_string(len) + ") of buffer '" + s_->label +
              "' is misaligned or out of bounds";
  }
  PendingMap entry;
  entry.buffer = s_;
  entry.callback = std::move(callback);
  if (problem) {
    // Called before m is taken, because validation locks it.
    dev.validation(*problem);
    entry.status = MapStatus::ValidationError;
  } else {
    std::lock_guard lock(dev.m);
    if (dev.lost) {
      entry.status = MapStatus::DeviceLost;
    } else if (dev.maps_fail) {
      entry.status = MapStatus::Aborted;
    } else {
      // Read at request time, so a map asked for before the flag was raised still completes.
      entry.hanging = dev.hang;
      s_->map_state = MapState::Pending;
      s_->map_mode = mode;
      s_->map_offset = offset;
      s_->map_size = len;
    }
  }
  // Failed requests are queued too, so a caller that polls for its callback gets an outcome.
  std::lock_guard lock(dev.m);
  dev.pending.push_back(std::move(entry));
}

std::span<const std::byte> Buffer::mapped_range(std::uint64_t offset, std::optional<std::uint64_t> size) const {
  auto r = mapped_range_mut(offset, size);
  return {r.data(), r.size()};
}

// An empty span means the range was refused. The offset counts from the start of the buffer, not
// of the map: with 56 bytes mapped at 8, offset 16 and no size gives the 48 bytes up to 64.
std::span<std::byte> Buffer::mapped_range_mut(std::uint64_t offset, std::optional<std::uint64_t> size) const {
  if (s_->map_state != MapState::Mapped) return {};
  const std::uint64_t end_of_map = s_->map_offset + s_->map_size;
  const std::uint64_t len = size.value_or(end_of_map >= offset ? end_of_map - offset : 0);
  // offset is compared with end_of_map first, so the subtraction after it cannot wrap.
  if (offset < s_->map_offset || offset > end_of_map || len > end_of_map - offset) return {};
  // A zero-sized buffer can be mapped but has no memory to point at.
  if (s_->storage.data() == nullptr) return {};
  return {s_->storage.data() + offset, static_cast<std::size_t>(len)};
}

void Buffer::unmap() const {
  std::lock_guard lock(s_->device->m);
  if (s_->map_state == MapState::Pending) {
    // A pending request completes with Aborted at the next poll.
    for (auto& p : s_->device->pending) {
      // Only a granted request is changed; one that already failed keeps its status. Clearing
      // hanging lets the next poll deliver the abort.
      if (p.buffer == s_ && p.status == MapStatus::Success) {
        p.status = MapStatus::Aborted;
        p.hanging = false;
      }
    }
  }
  // Takes effect at once, so the buffer can be mapped again before the poll that reports the
  // abort.
  s_->map_state = MapState::Unmapped;
}

// Unmaps first, so a pending map ends as Aborted. Owned memory is released at once, while aliased
// memory keeps its owner until the buffer state goes. Bind groups and recorded commands may still
// refer to the buffer; submit then refuses them by the destroyed flag.
void Buffer::destroy() const {
  unmap();
  s_->destroyed = true;
  if (!s_->storage.aliased()) s_->storage.release();
}

const std::string& BindGroupLayout::label() const { return s_->label; }
const std::string& BindGroup::label() const { return s_->label; }
const std::string& PipelineLayout::label() const { return s_->label; }
const std::string& ShaderModule::label() const { return s_->label; }
// Returns a reference, so a module without a source needs a string that outlives the call, here a
// static one.
const std::string& ShaderModule::source_identity() const {
  static const std::string none;
  return s_->source ? s_->source->identity : none;
}
const std::string& ComputePipeline::label() const { return s_->label; }
const std::string& ComputePipeline::entry_point() const { return s_->entry_point; }
const std::string& QuerySet::label() const { return s_->label; }
std::uint32_t QuerySet::count() const { return s_->count; }
const std::string& CommandBuffer::label() const { return s_->label; }
const std::string& CommandEncoder::label() const { return s_->label; }

// ---- Device -------------------------------------------------------------------

Queue Device::queue() const { return Queue(s_); }
Limits Device::limits() const { return s_->limits; }
Features Device::features() const { return s_->features; }
ThreadPool& Device::pool() const { return *s_->pool; }

namespace {

// Allocates no memory, so even a buffer that fails its checks carries its label, size and usage.
std::shared_ptr<BufferState> new_buffer_state(const std::shared_ptr<DeviceState>& dev, const std::string& label,
                                              std::uint64_t size, BufferUsages usage) {
  auto b = std::make_shared<BufferState>();
  b->device = dev;
  b->label = label;
  b->size = size;
  b->usage = usage;
  return b;
}

// The checks every buffer creation shares; false (after reporting) when the
// buffer is invalid.
bool check_buffer(DeviceState& dev, const std::string& label, std::uint64_t size, BufferUsages usage) {
  // Refuses an empty usage and any bit from bit 10 upward.
  if (usage == 0 || (usage >> 10) != 0) {
    dev.validation("Buffer '" + label + "' has an invalid usage");
    return false;
  }
  // A buffer the host reads can therefore not be bound to a kernel; results reach it by a copy, as
  // in dequant_any_dispatch.
  if ((usage & usage::MapRead) && (usage & ~(usage::MapRead | usage::CopyDst))) {
    dev.validation("Buffer '" + label + "': MAP_READ may only be combined with COPY_DST");
    return false;
  }
  // The reverse case: a buffer the host fills through a map can only be a copy source.
  if ((usage & usage::MapWrite) && (usage & ~(usage::MapWrite | usage::CopySrc))) {
    dev.validation("Buffer '" + label + "': MAP_WRITE may only be combined with COPY_SRC");
    return false;
  }
  if (size > dev.limits.max_buffer_size) {
    dev.validation("Buffer '" + label + "' size " + std::to_string(size) + " exceeds the limit " +
                   std::to_string(dev.limits.max_buffer_size));
    return false;
  }
  return true;
}

}  // namespace

// Returns a handle in every case. After a failure it is marked invalid and the error has been
// reported, so later uses are refused in turn.
Buffer Device::create_buffer(const BufferDescriptor& desc) const {
  auto b = new_buffer_state(s_, desc.label, desc.size, desc.usage);
  // An injected fault skips check_buffer, so one creation does not report two errors.
  if (s_->creation_fault("buffer", desc.label) || !check_buffer(*s_, desc.label, desc.size, desc.usage)) {
    b->valid = false;
    return Buffer(b);
  }
  if (desc.mapped_at_creation && desc.size % 4 != 0) {
    s_->validation("Buffer '" + desc.label + "' mapped at creation must have a size that is a multiple of 4");
    b->valid = false;
    return Buffer(b);
  }
  if (!b->storage.allocate(desc.size)) {
    s_->report(ErrorType::OutOfMemory, "Not enough memory left to create buffer '" + desc.label + "'");
    b->valid = false;
    return Buffer(b);
  }
  // Starts out mapped with no poll and without needing MapWrite. It must be unmapped before a
  // submit or write_buffer accepts it.
  if (desc.mapped_at_creation) {
    b->map_state = MapState::Mapped;
    b->map_mode = MapMode::Write;
    b->map_offset = 0;
    b->map_size = desc.size;
  }
  return Buffer(b);
}

// Copies the contents, so the caller's memory is not needed after the call.
Buffer Device::create_buffer_init(const BufferInitDescriptor& desc) const {
  const std::uint64_t size = desc.contents.size();
  auto b = new_buffer_state(s_, desc.label, size, desc.usage);
  if (s_->creation_fault("buffer", desc.label) || !check_buffer(*s_, desc.label, size, desc.usage)) {
    b->valid = false;
    return Buffer(b);
  }
  if (!b->storage.allocate(size)) {
    s_->report(ErrorType::OutOfMemory, "Not enough memory left to create buffer '" + desc.label + "'");
    b->valid = false;
    return Buffer(b);
  }
  // An empty buffer has a null pointer, which memcpy may not be given even for zero bytes.
  if (size != 0) std::memcpy(b->storage.data(), desc.contents.data(), size);
  return Buffer(b);
}

// Wraps host memory without copying it. desc.owner has to keep that memory alive, and its
// reference is held until the storage is released.
Buffer Device::create_buffer_alias(const BufferAliasDescriptor& desc) const {
  const std::uint64_t size = desc.contents.size();
  auto b = new_buffer_state(s_, desc.label, size, desc.usage);
  if (s_->creation_fault("buffer", desc.label) || !check_buffer(*s_, desc.label, size, desc.usage)) {
    b->valid = false;
    return Buffer(b);
  }
  // Either usage would let copies, queue writes or maps change memory that is lent for reading.
  if (desc.usage & (usage::CopyDst | usage::MapWrite)) {
    s_->validation("Buffer '" + desc.label + "' aliases read-only memory and cannot be written");
    b->valid = false;
    return Buffer(b);
  }
  b->storage.alias(desc.contents.data(), size, desc.owner);
  return Buffer(b);
}

BindGroupLayout Device::create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const {
  auto st = std::make_shared<BindGroupLayoutState>();
  st->label = desc.label;
  st->entries = desc.entries;
  // Sorting puts equal bindings side by side, where the loop below finds them, and lets
  // same_entries compare by position.
  std::sort(st->entries.begin(), st->entries.end(),
            [](const auto& a, const auto& b) { return a.binding < b.binding; });
  if (s_->creation_fault("bind group layout", desc.label)) {
    st->valid = false;
    return BindGroupLayout(st);
  }
  std::uint32_t storage = 0, uniform = 0;
  for (std::size_t i = 0; i < st->entries.size(); ++i) {
    const auto& e = st->entries[i];
    if (i > 0 && st->entries[i - 1].binding == e.binding) {
      s_->validation("Bind group layout '" + desc.label + "' has binding " + std::to_string(e.binding) + " twice");
      st->valid = false;
      return BindGroupLayout(st);
    }
    if (e.binding >= s_->limits.max_bindings_per_bind_group) {
      s_->validation("Bind group layout '" + desc.label + "' binding " + std::to_string(e.binding) +
                     " exceeds max_bindings_per_bind_group");
      st->valid = false;
      return BindGroupLayout(st);
    }
    (e.kind == BindingKind::Uniform ? uniform : storage)++;
  }
  // Read-only and read-write storage bindings share one count; only Uniform is counted apart.
  if (storage > s_->limits.max_storage_buffers_per_shader_stage ||
      uniform > s_->limits.max_uniform_buffers_per_shader_stage) {
    s_->validation("Bind group layout '" + desc.label + "' uses more buffers per shader stage than the limits allow");
    st->valid = false;
  }
  return BindGroupLayout(st);
}

BindGroup Device::create_bind_group(const BindGroupDescriptor& desc) const {
  auto st = std::make_shared<BindGroupState>();
  st->label = desc.label;
  st->layout = desc.layout.state();
  if (s_->creation_fault("bind group", desc.label)) {
    st->valid = false;
    return BindGroup(st);
  }
  auto fail = [&](const std::string& why) {
    s_->validation("Bind group '" + desc.label + "': " + why);
    st->valid = false;
    return BindGroup(st);
  };
  if (!st->layout || !st->layout->valid) return fail("its layout is invalid");
  // Equal counts, with each binding found in the layout and none given twice, mean that the layout
  // is fully covered. No later test for an absent binding is needed.
  if (desc.entries.size() != st->layout->entries.size()) {
    return fail("has " + std::to_string(desc.entries.size()) + " entries but its layout '" + st->layout->label +
                "' has " + std::to_string(st->layout->entries.size()));
  }
  st->entries.reserve(desc.entries.size());
  // Bindings below 64 already given, as bits (the others are looked up).
  std::uint64_t given = 0;
  for (const auto& e : desc.entries) {
    const auto* le = st->layout->find(e.binding);
    if (le == nullptr) return fail("binding " + std::to_string(e.binding) + " is not in the layout");
    bool twice = false;
    // A 64-bit value may not be shifted by 64 or more, so higher bindings are searched for in the
    // list. Binding 10 tests and sets the bit of value 1024.
    if (e.binding < 64) {
      twice = (given >> e.binding & 1) != 0;
      given |= std::uint64_t{1} << e.binding;
    } else {
      for (const auto& seen : st->entries) twice = twice || seen.binding == e.binding;
    }
    if (twice) return fail("binding " + std::to_string(e.binding) + " is given twice");
    const auto& b = e.buffer.state();
    if (!b || !b->valid) return fail("binding " + std::to_string(e.binding) + " uses an invalid buffer");
    if (b->destroyed) return fail("binding " + std::to_string(e.binding) + " uses a destroyed buffer");
    const bool uniform = le->kind == BindingKind::Uniform;
    if (!(b->usage & (uniform ? usage::Uniform : usage::Storage))) {
      return fail("buffer '" + b->label + "' at binding " + std::to_string(e.binding) + " lacks the " +
                  (uniform ? "UNIFORM" : "STORAGE") + " usage");
    }
    // A read-write binding would let a kernel write into memory that is lent for reading.
    if (le->kind == BindingKind::Storage && b->storage.aliased()) {
      return fail("buffer '" + b->label + "' aliases read-only memory and cannot be bound read-write");
    }
    const std::uint32_t align = uniform ? s_->limits.min_uniform_buffer_offset_alignment
                                        : s_->limits.min_storage_buffer_offset_alignment;
    // An alignment of 0 means no restriction; taking the remainder by it would be undefined.
    if (align != 0 && e.offset % align != 0) {
      return fail("offset " + std::to_string(e.offset) + " of binding " + std::to_string(e.binding) +
                  " is not a multiple of " + std::to_string(align));
    }
    // Comes before b->size - e.offset is used, which would otherwise wrap to a huge size.
    if (e.offset > b->size) return fail("offset of binding " + std::to_string(e.binding) + " is beyond the buffer");
    const std::uint64_t size = e.size.value_or(b->size - e.offset);
    if (size == 0) return fail("binding " + std::to_string(e.binding) + " has size 0");
    if (size > b->size - e.offset) {
      return fail("binding " + std::to_string(e.binding) + " range [" + std::to_string(e.offset) + ", " +
                  std::to_string(e.offset + size) + ") is beyond buffer '" + b->label + "' of size " +
                  std::to_string(b->size));
    }
    const std::uint64_t max = uniform ? s_->limits.max_uniform_buffer_binding_size
                                      : s_->limits.max_storage_buffer_binding_size;
    if (size > max) {
      return fail("binding " + std::to_string(e.binding) + " size " + std::to_string(size) +
                  " exceeds the binding size limit " + std::to_string(max));
    }
    if (!uniform && size % 4 != 0) {
      return fail("storage binding " + std::to_string(e.binding) + " size is not a multiple of 4");
    }
    st->entries.push_back(BoundBuffer{e.binding, le->kind, b, e.offset, size});
  }
  // Sorted by binding, as the pipelines' bindings are: a dispatch checks the
  // two against each other in one pass.
  std::sort(st->entries.begin(), st->entries.end(),
            [](const BoundBuffer& a, const BoundBuffer& b) { return a.binding < b.binding; });
  return BindGroup(st);
}

PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& desc) const {
  auto st = std::make_shared<PipelineLayoutState>();
  st->label = desc.label;
  for (const auto& g : desc.bind_group_layouts) st->groups.push_back(g.state());
  if (s_->creation_fault("pipeline layout", desc.label)) {
    st->valid = false;
    return PipelineLayout(st);
  }
  if (st->groups.size() > s_->limits.max_bind_groups) {
    s_->validation("Pipeline layout '" + desc.label + "' has more bind groups than max_bind_groups");
    st->valid = false;
  } else if (desc.push_constant_size > s_->limits.max_push_constant_size) {
    s_->validation("Pipeline layout '" + desc.label + "' push constants exceed max_push_constant_size");
    st->valid = false;
  }
  // Runs even after a limit error, so one call can report two problems. The break stops at the
  // first bad layout.
  for (const auto& g : st->groups) {
    if (!g || !g->valid) {
      s_->validation("Pipeline layout '" + desc.label + "' uses an invalid bind group layout");
      st->valid = false;
      break;
    }
  }
  return PipelineLayout(st);
}

ShaderModule Device::create_shader_module(const ShaderModuleDescriptor& desc) const {
  auto st = std::make_shared<ShaderModuleState>();
  st->label = desc.label;
  st->source = desc.source;
  if (s_->creation_fault("shader module", desc.label)) {
    st->valid = false;
  } else if (!desc.source || desc.source->entry_points.empty()) {
    // A valid module thus has a source with entry points, and create_compute_pipeline can look one
    // up without a null test.
    s_->validation("Shader module '" + desc.label + "' has no executable source");
    st->valid = false;
  }
  return ShaderModule(st);
}

// Joins an entry point's kernel with a layout. Workgroup size and binding kinds are settled here,
// so a dispatch is left with the workgroup counts, the match of group and layout, and the buffer
// sizes.
ComputePipeline Device::create_compute_pipeline(const ComputePipelineDescriptor& desc) const {
  auto st = std::make_shared<PipelineState>();
  st->label = desc.label;
  st->entry_point = desc.entry_point;
  st->layout = desc.layout.state();
  if (s_->creation_fault("compute pipeline", desc.label)) {
    st->valid = false;
    return ComputePipeline(st);
  }
  auto fail = [&](const std::string& why) {
    s_->validation("Compute pipeline '" + desc.label + "': " + why);
    st->valid = false;
    return ComputePipeline(st);
  };
  const auto& mod = desc.module.state();
  if (!mod || !mod->valid) return fail("its shader module is invalid");
  if (!st->layout || !st->layout->valid) return fail("its pipeline layout is invalid");
  auto it = mod->source->entry_points.find(desc.entry_point);
  if (it == mod->source->entry_points.end() || !it->second) {
    return fail("entry point '" + desc.entry_point + "' is not in shader module '" + mod->label + "'");
  }
  st->kernel = it->second;
  const auto wg = st->kernel->workgroup_size();
  // The product is taken in 64 bits: 2048 in each direction is 2^33, which would wrap to 0 in 32
  // bits and pass.
  if (wg[0] > s_->limits.max_compute_workgroup_size_x || wg[1] > s_->limits.max_compute_workgroup_size_y ||
      wg[2] > s_->limits.max_compute_workgroup_size_z ||
      std::uint64_t{wg[0]} * wg[1] * wg[2] > s_->limits.max_compute_invocations_per_workgroup) {
    return fail("workgroup size of '" + desc.entry_point + "' exceeds the device limits");
  }
  st->bindings = st->kernel->bindings();
  std::sort(st->bindings.begin(), st->bindings.end(),
            [](const KernelBinding& a, const KernelBinding& b) { return a.binding < b.binding; });
  // Kernel bindings are looked up in group 0 alone. With no groups, a kernel that has bindings
  // fails and one without bindings passes.
  const BindGroupLayoutState* g0 = st->layout->groups.empty() ? nullptr : st->layout->groups[0].get();
  for (const auto& kb : st->bindings) {
    const auto* le = g0 == nullptr ? nullptr : g0->find(kb.binding);
    if (le == nullptr) {
      return fail("binding " + std::to_string(kb.binding) + " of '" + desc.entry_point +
                  "' is missing from the pipeline layout");
    }
    if (le->kind != kb.kind) {
      return fail("binding " + std::to_string(kb.binding) + " of '" + desc.entry_point +
                  "' does not match the pipeline layout's binding type");
    }
  }
  return ComputePipeline(st);
}

QuerySet Device::create_query_set(const QuerySetDescriptor& desc) const {
  auto st = std::make_shared<QuerySetState>();
  st->label = desc.label;
  st->count = desc.count;
  if (s_->creation_fault("query set", desc.label)) {
    st->valid = false;
  } else if (!(s_->features & feature::TimestampQuery)) {
    s_->validation("Query set '" + desc.label + "' needs the TIMESTAMP_QUERY feature");
    st->valid = false;
  } else if (desc.count == 0 || desc.count > 4096) {
    s_->validation("Query set '" + desc.label + "' count must be in [1, 4096]");
    st->valid = false;
  } else {
    // Only a set that passed the checks gets values, so an invalid one must not be indexed.
    st->values.assign(desc.count, 0);
  }
  return QuerySet(st);
}

// Not counted as a creation, so it cannot hit an injected creation fault.
CommandEncoder Device::create_command_encoder(const CommandEncoderDescriptor& desc) const {
  auto st = std::make_shared<EncoderState>();
  st->device = s_;
  st->label = desc.label;
  return CommandEncoder(st);
}

void Device::push_error_scope(ErrorFilter filter) const {
  std::lock_guard lock(s_->m);
  s_->scopes.push_back(ErrorScope{filter, std::nullopt});
}

// An empty result means that the scope caught nothing or that none was open. The second case also
// raises a validation error, after the lock is released because report takes it.
std::optional<DeviceError> Device::pop_error_scope() const {
  {
    std::lock_guard lock(s_->m);
    if (!s_->scopes.empty()) {
      auto captured = std::move(s_->scopes.back().captured);
      s_->scopes.pop_back();
      return captured;
    }
  }
  s_->validation("pop_error_scope without an open error scope");
  return std::nullopt;
}

void Device::on_uncaptured_error(std::function<void(const DeviceError&)> handler) const {
  std::lock_guard lock(s_->m);
  s_->uncaptured = std::move(handler);
}

// Completes map requests: picks them under the lock, then runs their callbacks without it. Wait
// does not block, since submit has already run the work; a request that hangs makes it return
// Timeout.
tarvik::Expected<PollStatus, PollError> Device::poll(PollType type) const {
  std::vector<PendingMap> ready;
  bool hanging_left = false;
  {
    std::lock_guard lock(s_->m);
    if (s_->lost || s_->poll_fails) {
      // Requests still pending complete with DeviceLost, then the poll fails.
      for (auto& p : s_->pending) {
        // Hanging requests end here as well, so after a loss no callback is left waiting.
        if (p.buffer && p.buffer->map_state == MapState::Pending) p.buffer->map_state = MapState::Unmapped;
        if (p.status == MapStatus::Success) p.status = MapStatus::DeviceLost;
        ready.push_back(std::move(p));
      }
      s_->pending.clear();
    } else {
      std::vector<PendingMap> keep;
      for (auto& p : s_->pending) {
        if (p.hanging) {
          keep.push_back(std::move(p));
          hanging_left = true;
          continue;
        }
        // The buffer becomes Mapped before its callback runs, so the callback can read the range.
        // Requests with another status leave the buffer's state alone.
        if (p.status == MapStatus::Success) {
          p.buffer->map_state = MapState::Mapped;
        }
        ready.push_back(std::move(p));
      }
      s_->pending = std::move(keep);
    }
  }
  // Run without the lock, because a callback may unmap the buffer or request another map, and both
  // lock the device. Meanwhile another thread's poll can find nothing pending although these
  // callbacks have not finished.
  for (auto& p : ready) {
    if (p.callback) p.callback(p.status);
  }
  {
    std::lock_guard lock(s_->m);
    // Tested after the callbacks, so requests are delivered even when the poll itself fails, and a
    // loss caused by a callback is noticed.
    if (s_->lost || s_->poll_fails) return tarvik::unexpected(PollError{PollError::Kind::DeviceLost});
  }
  // Once hang is raised, a Wait times out even with no map queued, while a plain poll tells only
  // whether hanging maps remain.
  if (type == PollType::Wait) {
    if (hanging_left || s_->hang) return tarvik::unexpected(PollError{PollError::Kind::Timeout});
    return PollStatus::WaitSucceeded;
  }
  return hanging_left ? PollStatus::Poll : PollStatus::QueueEmpty;
}

// Only raises the flag. Pending maps end at the next poll, new requests that pass their checks get
// DeviceLost, and later submits are logged without running.
void Device::lose(std::string reason) const {
  std::lock_guard lock(s_->m);
  s_->lost = true;
  s_->lost_reason = std::move(reason);
}
bool Device::is_lost() const {
  std::lock_guard lock(s_->m);
  return s_->lost;
}
std::string Device::lost_reason() const {
  std::lock_guard lock(s_->m);
  return s_->lost_reason;
}

// Replaces the whole set. The creation count goes on from where it was, so fault numbers still
// count from the device's start, and flags that submit has raised stay raised.
void Device::inject_faults(const FaultInjection& faults) const {
  std::lock_guard lock(s_->m);
  s_->faults = faults;
}
std::vector<SubmissionRecord> Device::submission_log() const {
  std::lock_guard lock(s_->m);
  return {s_->log.begin(), s_->log.end()};
}
void Device::clear_submission_log() const {
  std::lock_guard lock(s_->m);
  s_->log.clear();
  // Reset with the log; a stale count would make append_log evict records too early.
  s_->log_labels = 0;
}
std::uint64_t Device::creation_count() const {
  std::lock_guard lock(s_->m);
  return s_->creations;
}

// ---- Encoding -------------------------------------------------------------------

ComputePass CommandEncoder::begin_compute_pass(ComputePassDescriptor desc) const {
  auto& e = *s_;
  // An error does not stop recording. The pass is opened all the same, so the calls that follow
  // have a pass to act on, and finish reports the failure.
  if (e.finished) {
    e.fail("encoder '" + e.label + "' is already finished");
  } else if (e.pass_open) {
    e.fail("a compute pass is already open on encoder '" + e.label + "'");
  }
  if (desc.timestamp_writes) {
    const auto& qs = desc.timestamp_writes->query_set.state();
    if (!(e.device->features & feature::TimestampQuery)) {
      e.fail("timestamp writes of pass '" + desc.label + "' need the TIMESTAMP_QUERY feature");
    } else if (!qs || !qs->valid) {
      e.fail("timestamp writes of pass '" + desc.label + "' use an invalid query set");
    } else {
      // Both indices are optional, and one that is absent writes no tick.
      for (auto idx : {desc.timestamp_writes->beginning_of_pass_write_index,
                       desc.timestamp_writes->end_of_pass_write_index}) {
        if (idx && *idx >= qs->count) e.fail("timestamp index of pass '" + desc.label + "' is out of range");
      }
    }
  }
  // Each pass starts without a pipeline or bind group; nothing carries over from the pass before.
  e.pass_open = true;
  e.pipeline.reset();
  e.group0.reset();
  e.commands.emplace_back(PassCmd{std::move(desc.label), std::move(desc.timestamp_writes), {}});
  return ComputePass(s_);
}

void ComputePass::set_pipeline(const ComputePipeline& pipeline) {
  if (!enc_->pass_open) return enc_->fail("set_pipeline on an ended pass");
  if (!pipeline.state() || !pipeline.state()->valid) {
    enc_->fail("pass '" + enc_->pass().label + "' sets an invalid pipeline");
  }
  // Stored even when invalid: the recorded error already makes the command buffer invalid.
  enc_->pipeline = pipeline.state();
}

void ComputePass::set_bind_group(std::uint32_t index, const BindGroup& group) {
  if (!enc_->pass_open) return enc_->fail("set_bind_group on an ended pass");
  if (index >= enc_->device->limits.max_bind_groups) {
    return enc_->fail("bind group index " + std::to_string(index) + " exceeds max_bind_groups");
  }
  if (!group.state() || !group.state()->valid) {
    return enc_->fail("pass '" + enc_->pass().label + "' sets an invalid bind group");
  }
  // Only group 0 is kept, since kernel bindings are taken from it. Other indices are checked and
  // have no further effect.
  if (index == 0) enc_->group0 = group.state();
}

// Records a dispatch after checking it against the current pipeline and group, so that execution
// can build buffer views without testing sizes again. A count of 0 is accepted and runs nothing.
void ComputePass::dispatch_workgroups(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  auto& e = *enc_;
  if (!e.pass_open) return e.fail("dispatch on an ended pass");
  // The message prefix is built only for a refusal: a decode step records
  // hundreds of dispatches.
  const auto where = [&e] { return "dispatch in pass '" + e.pass().label + "'"; };
  const std::uint32_t max = e.device->limits.max_compute_workgroups_per_dimension;
  if (x > max || y > max || z > max) {
    return e.fail(where() + ": workgroup count (" + std::to_string(x) + ", " + std::to_string(y) + ", " +
                  std::to_string(z) + ") exceeds max_compute_workgroups_per_dimension " + std::to_string(max));
  }
  if (!e.pipeline) return e.fail(where() + ": no pipeline set");
  if (!e.pipeline->valid) return e.fail(where() + ": the pipeline is invalid");
  const auto& pl = e.pipeline->layout;
  if (!pl->groups.empty()) {
    if (!e.group0) return e.fail(where() + ": bind group 0 is not set");
    // Equal pointers settle the matter at once; the entries are compared only when the group was
    // made with another layout object.
    if (e.group0->layout != pl->groups[0] && !e.group0->layout->same_entries(*pl->groups[0])) {
      return e.fail(where() + ": bind group '" + e.group0->label + "' does not match the pipeline layout of '" +
                    e.pipeline->label + "'");
    }
    // Both sorted by binding: one merged walk.
    const auto& entries = e.group0->entries;
    auto bb = entries.begin();
    // bb only moves forward. For group bindings 0, 1, 2 and 10 and kernel bindings 0 and 2, it
    // stops at 0, skips 1 and stops at 2. The layout match above and the check at pipeline
    // creation mean each kernel binding has its entry.
    for (const auto& kb : e.pipeline->bindings) {
      while (bb != entries.end() && bb->binding < kb.binding) ++bb;
      if (bb != entries.end() && bb->binding == kb.binding && bb->size < kb.min_size) {
        return e.fail(where() + ": binding " + std::to_string(kb.binding) + " is " + std::to_string(bb->size) +
                      " bytes, the shader needs at least " + std::to_string(kb.min_size));
      }
    }
  }
  e.pass().dispatches.push_back(DispatchCmd{e.pipeline, e.group0, {x, y, z}});
}

// Gives 0 once the pass has ended, because the last command may by then be something else.
std::uint64_t ComputePass::dispatch_count() const {
  if (!enc_ || !enc_->pass_open) return 0;
  return enc_->pass().dispatches.size();
}

// The recorded pass stays in the command list; only the current pipeline and group are let go.
void ComputePass::end() {
  if (!enc_->pass_open) return enc_->fail("pass ended twice");
  enc_->pass_open = false;
  enc_->pipeline.reset();
  enc_->group0.reset();
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& src, std::uint64_t src_offset, const Buffer& dst,
                                           std::uint64_t dst_offset, std::uint64_t size) const {
  auto& e = *s_;
  if (e.pass_open) return e.fail("copy_buffer_to_buffer while a pass is open");
  const auto& s = src.state();
  const auto& d = dst.state();
  if (!s || !s->valid || !d || !d->valid) return e.fail("copy_buffer_to_buffer with an invalid buffer");
  if (!(s->usage & usage::CopySrc)) return e.fail("copy source '" + s->label + "' lacks COPY_SRC");
  if (!(d->usage & usage::CopyDst)) return e.fail("copy destination '" + d->label + "' lacks COPY_DST");
  if (size % 4 != 0 || src_offset % 4 != 0 || dst_offset % 4 != 0) {
    return e.fail("copy_buffer_to_buffer offsets and size must be multiples of 4");
  }
  // Each offset is tested first and the size is then compared with what remains, because offset +
  // size could wrap. Copying 16 bytes from offset 8 of a 20-byte buffer fails, as only 12 remain.
  if (src_offset > s->size || size > s->size - src_offset || dst_offset > d->size || size > d->size - dst_offset) {
    return e.fail("copy_buffer_to_buffer of " + std::to_string(size) + " bytes from '" + s->label + "' to '" +
                  d->label + "' is out of bounds");
  }
  if (s == d) return e.fail("copy_buffer_to_buffer source and destination are the same buffer");
  e.commands.emplace_back(CopyCmd{s, d, src_offset, dst_offset, size});
}

void CommandEncoder::resolve_query_set(const QuerySet& set, std::uint32_t first, std::uint32_t count,
                                       const Buffer& dst, std::uint64_t dst_offset) const {
  auto& e = *s_;
  if (e.pass_open) return e.fail("resolve_query_set while a pass is open");
  const auto& q = set.state();
  const auto& d = dst.state();
  if (!q || !q->valid || !d || !d->valid) return e.fail("resolve_query_set with an invalid object");
  if (!(d->usage & usage::QueryResolve)) return e.fail("resolve destination '" + d->label + "' lacks QUERY_RESOLVE");
  if (first > q->count || count > q->count - first) return e.fail("resolve_query_set range beyond the query set");
  if (dst_offset % 256 != 0) return e.fail("resolve_query_set destination offset must be a multiple of 256");
  // The count is widened before the multiplication so that it cannot wrap. Two queries need 16
  // bytes after dst_offset.
  if (dst_offset > d->size || std::uint64_t{count} * 8 > d->size - dst_offset) {
    return e.fail("resolve_query_set destination range beyond buffer '" + d->label + "'");
  }
  e.commands.emplace_back(ResolveCmd{q, first, count, d, dst_offset});
}

// Moves the recorded commands into a command buffer. After an error, one validation report carries
// the first problem, and the result is an invalid buffer without commands, which submit refuses.
CommandBuffer CommandEncoder::finish() const {
  auto& e = *s_;
  auto cb = std::make_shared<CommandBufferState>();
  cb->label = e.label;
  if (e.pass_open) e.fail("encoder '" + e.label + "' finished with an open pass");
  if (e.finished) e.fail("encoder '" + e.label + "' finished twice");
  e.finished = true;
  if (e.error) {
    e.device->validation("Command encoder '" + e.label + "': " + *e.error);
    cb->valid = false;
  } else {
    cb->commands = std::move(e.commands);
  }
  // Empties the list in both cases: after an error the commands are still there, and a moved-from
  // vector has unspecified contents.
  e.commands.clear();
  return CommandBuffer(cb);
}

// ---- Execution ---------------------------------------------------------------------

namespace {

std::uint64_t host_ns() {
  // Set by the first call, so ticks are nanoseconds since then and can be compared across
  // submissions.
  static const auto origin = std::chrono::steady_clock::now();
  // +1 so that no timestamp is ever 0 (a zero begin tick means "not written").
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin).count()) +
         1;
}

// The buffers a command uses; a bind group's once for a run of dispatches
// that share it (`last`: the group of the dispatch before), which is how a
// forward pass records the passes of one layer.
void collect_buffers(const Command& c, std::vector<const BufferState*>& out, const BindGroupState*& last) {
  if (const auto* p = std::get_if<PassCmd>(&c)) {
    for (const auto& d : p->dispatches) {
      // A repeated group adds nothing, because its buffers are already in the list.
      if (d.group0 && d.group0.get() != last) {
        for (const auto& b : d.group0->entries) out.push_back(b.buffer.get());
      }
      last = d.group0.get();
    }
  } else if (const auto* cp = std::get_if<CopyCmd>(&c)) {
    out.push_back(cp->src.get());
    out.push_back(cp->dst.get());
  } else if (const auto* r = std::get_if<ResolveCmd>(&c)) {
    // A query set is no buffer and cannot be mapped or destroyed here, so only the destination is
    // listed.
    out.push_back(r->dst.get());
  }
}

// Turns the bind group into a table indexed by binding number. Bindings 0, 1, 2 and 10 give 11
// views, of which 3 to 9 stay default ones.
DispatchContext dispatch_context(const DispatchCmd& d, ThreadPool& pool) {
  std::vector<BufferView> views;
  if (d.group0) {
    std::uint32_t max_binding = 0;
    for (const auto& b : d.group0->entries) max_binding = std::max(max_binding, b.binding);
    views.resize(std::size_t{max_binding} + 1);
    for (const auto& b : d.group0->entries) {
      const bool writable = b.kind == BindingKind::Storage && !b.buffer->storage.aliased();
      // The view holds a plain pointer; the command buffer's bind group keeps the memory's owner
      // alive while the kernel runs.
      views[b.binding] = BufferView(b.buffer->storage.data() + b.offset, b.size, writable);
    }
  }
  return DispatchContext(d.counts, std::move(views), pool);
}

// The dispatches of a submission, each one's kernel and context formed
// before any of them runs (an empty dispatch: no kernel): formed between
// kernels, each dispatch's command, pipeline, bind group and buffers were
// read after the previous kernel had streamed its weights through the
// caches, a chain of misses per dispatch on the submitting thread.
struct PlannedDispatch {
  const NativeKernel* kernel = nullptr;  // held by the command buffer's pipeline
  std::optional<DispatchContext> ctx;
};

std::vector<PlannedDispatch> plan_dispatches(const std::vector<CommandBuffer>& buffers, ThreadPool& pool) {
  std::vector<PlannedDispatch> plan;
  // Counted beforehand so that the plan is allocated once.
  std::size_t count = 0;
  for (const auto& cb : buffers) {
    for (const auto& c : cb.state()->commands) {
      if (const auto* p = std::get_if<PassCmd>(&c)) count += p->dispatches.size();
    }
  }
  plan.reserve(count);
  for (const auto& cb : buffers) {
    for (const auto& c : cb.state()->commands) {
      const auto* p = std::get_if<PassCmd>(&c);
      if (p == nullptr) continue;
      for (const auto& d : p->dispatches) {
        // An empty dispatch gets an entry too, with no kernel, so submit can step through the plan
        // with one index per recorded dispatch.
        PlannedDispatch& pd = plan.emplace_back();
        if (d.counts[0] == 0 || d.counts[1] == 0 || d.counts[2] == 0) continue;
        pd.kernel = d.pipeline->kernel.get();
        pd.ctx.emplace(dispatch_context(d, pool));
      }
    }
  }
  return plan;
}

// Dispatches in recorded order. Consecutive dispatches of one kernel with
// nothing recorded between them are handed to the kernel together (see
// NativeKernel::run_many); an empty dispatch runs nothing.
class DispatchRun {
 public:
  // Runs what is still batched, so leaving the scope completes the work.
  ~DispatchRun() { flush(); }
  void add(PlannedDispatch& d) {
    if (d.kernel == nullptr) return;
    // When kernels A, A and B are added, the third call runs both A dispatches together and starts
    // a new batch with B.
    if (!ctxs_.empty() && d.kernel != kernel_) flush();
    kernel_ = d.kernel;
    ctxs_.push_back(std::move(*d.ctx));
  }
  void flush() {
    // A batch of one goes to run, so run_many gets at least two contexts.
    if (ctxs_.size() == 1) {
      kernel_->run(ctxs_[0]);
    } else if (!ctxs_.empty()) {
      kernel_->run_many(ctxs_);
    }
    ctxs_.clear();
    kernel_ = nullptr;
  }

 private:
  const NativeKernel* kernel_ = nullptr;
  std::vector<DispatchContext> ctxs_;
};

}  // namespace

// Checks all command buffers before running any, so one bad buffer stops the whole submission. The
// commands then run in order and are complete on return. Refused submissions, and those to a lost
// device, are logged as well.
SubmissionIndex Queue::submit(const std::vector<CommandBuffer>& buffers) const {
  auto& dev = *s_;
  SubmissionRecord rec;
  {
    std::lock_guard lock(dev.m);
    rec.index = dev.next_submission++;
  }
  std::optional<std::string> problem;
  for (const auto& cb : buffers) {
    rec.command_buffers.push_back(cb.state() ? cb.state()->label : std::string());
    if (!cb.state() || !cb.state()->valid) {
      // Only the first problem is reported, but the loop goes on so that the record gets the
      // labels of all the command buffers.
      if (!problem) problem = "command buffer '" + rec.command_buffers.back() + "' is invalid";
      continue;
    }
    if (cb.state()->submitted) {
      if (!problem) problem = "command buffer '" + cb.state()->label + "' was already submitted";
      continue;
    }
    std::vector<const BufferState*> used;
    const BindGroupState* last = nullptr;
    for (const auto& c : cb.state()->commands) collect_buffers(c, used, last);
    // Tested at submit because a buffer may have been destroyed or mapped after its commands were
    // recorded.
    for (const auto* b : used) {
      if (b->destroyed && !problem) problem = "buffer '" + b->label + "' used in a submission has been destroyed";
      if (b->map_state != MapState::Unmapped && !problem) {
        problem = "buffer '" + b->label + "' used in a submission is mapped";
      }
    }
  }
  // A submission that runs consumes its command buffers, whose pass labels
  // nothing reads after this: they move to the log (a decode step's 130
  // labels were copied here and freed again with the buffer, its lines
  // long evicted by then).
  for (const auto& cb : buffers) {
    if (!cb.state() || !cb.state()->valid) continue;
    for (auto& c : cb.state()->commands) {
      if (auto* p = std::get_if<PassCmd>(&c)) {
        // A refused submission does not use up its command buffers, so their labels are copied.
        if (problem) {
          rec.passes.push_back(p->label);
        } else {
          rec.passes.push_back(std::move(p->label));
        }
      }
    }
  }
  if (problem) {
    // Reported before m is taken, because validation locks it.
    dev.validation("Queue submit: " + *problem);
    std::lock_guard lock(dev.m);
    dev.append_log(std::move(rec));
    return dev.next_submission - 1;
  }
  bool lost;
  {
    std::lock_guard lock(dev.m);
    lost = dev.lost;
  }
  // On a lost device nothing runs and no error is raised; the submission is only logged.
  if (!lost) {
    std::vector<PlannedDispatch> plan = plan_dispatches(buffers, *dev.pool);
    std::size_t next = 0;
    // Its destructor runs the last batch at the end of this block, before the fault flags below
    // are raised and submit returns.
    DispatchRun run;
    for (const auto& cb : buffers) {
      cb.state()->submitted = true;
      for (const auto& c : cb.state()->commands) {
        const auto* p = std::get_if<PassCmd>(&c);
        // A pass without timestamps forces no flush, so a batch can reach across passes and even
        // command buffers.
        if (p != nullptr && !p->timestamps) {
          for (std::size_t i = 0; i < p->dispatches.size(); ++i) run.add(plan[next++]);
          continue;
        }
        // A copy or resolve must see the results of the dispatches before it, and a timed pass
        // must not count their time as its own.
        run.flush();
        if (p != nullptr) {
          if (p->timestamps->beginning_of_pass_write_index) {
            p->timestamps->query_set.state()->values[*p->timestamps->beginning_of_pass_write_index] = host_ns();
          }
          for (std::size_t i = 0; i < p->dispatches.size(); ++i) run.add(plan[next++]);
          // Without this flush the end tick would be taken before the batched dispatches had run.
          run.flush();
          if (p->timestamps->end_of_pass_write_index) {
            p->timestamps->query_set.state()->values[*p->timestamps->end_of_pass_write_index] = host_ns();
          }
        } else if (const auto* cp = std::get_if<CopyCmd>(&c)) {
          if (cp->size != 0) {
            std::memmove(cp->dst->storage.data() + cp->dst_offset, cp->src->storage.data() + cp->src_offset, cp->size);
          }
        } else if (const auto* r = std::get_if<ResolveCmd>(&c)) {
          if (r->count != 0) {
            // Includes ticks from earlier passes of this same submission, since commands run in
            // order.
            std::memcpy(r->dst->storage.data() + r->dst_offset, r->set->values.data() + r->first,
                        std::size_t{r->count} * 8);
          }
        }
      }
    }
  }
  std::lock_guard lock(dev.m);
  // A fault names a command buffer's label and takes effect after that submission, on later polls
  // and map requests.
  for (const auto& label : rec.command_buffers) {
    if (dev.faults.fail_poll_after && *dev.faults.fail_poll_after == label) dev.poll_fails = true;
    if (dev.faults.fail_map_after && *dev.faults.fail_map_after == label) dev.maps_fail = true;
    if (dev.faults.hang_after && *dev.faults.hang_after == label) dev.hang = true;
  }
  dev.append_log(std::move(rec));
  return dev.next_submission - 1;
}

// Writes at once instead of with the next submit, so commands recorded before this call but
// submitted after it read the new data.
void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const {
  const auto& b = buffer.state();
  if (!b || !b->valid || b->destroyed) return s_->validation("write_buffer to an invalid buffer");
  if (!(b->usage & usage::CopyDst)) return s_->validation("write_buffer target '" + b->label + "' lacks COPY_DST");
  if (offset % 4 != 0 || data.size() % 4 != 0) {
    return s_->validation("write_buffer offset and size must be multiples of 4");
  }
  if (offset > b->size || data.size() > b->size - offset) {
    return s_->validation("write_buffer range beyond buffer '" + b->label + "'");
  }
  if (b->map_state != MapState::Unmapped) return s_->validation("write_buffer to mapped buffer '" + b->label + "'");
  if (!data.empty()) std::memcpy(b->storage.data() + offset, data.data(), data.size());
}

// One tick is one nanosecond, the unit host_ns counts in.
float Queue::timestamp_period() const { return 1.0f; }

}  // namespace vellumar::device
