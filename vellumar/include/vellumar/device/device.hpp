// The engine's device layer: a WebGPU-shaped interface (instance, adapter,
// device, queue, buffers, bind groups, pipelines, command encoders, compute
// passes, query sets, mapping, polling, error scopes) with one native CPU
// backend that runs each kernel entry point as C++ on a persistent pool.
//
// Handles are reference-counted and compare by identity. Commands run at
// submit, in order; each dispatch is a parallel-for over workgroups and every
// write of a dispatch is visible to the next. Map callbacks fire from poll().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik/expected.hpp"
#include "vellumar/device/kernel.hpp"

namespace vellumar::device {

// ---- Plain records ---------------------------------------------------------

namespace usage {
inline constexpr std::uint32_t MapRead = 1u << 0;
inline constexpr std::uint32_t MapWrite = 1u << 1;
inline constexpr std::uint32_t CopySrc = 1u << 2;
inline constexpr std::uint32_t CopyDst = 1u << 3;
inline constexpr std::uint32_t Index = 1u << 4;
inline constexpr std::uint32_t Vertex = 1u << 5;
inline constexpr std::uint32_t Uniform = 1u << 6;
inline constexpr std::uint32_t Storage = 1u << 7;
inline constexpr std::uint32_t Indirect = 1u << 8;
inline constexpr std::uint32_t QueryResolve = 1u << 9;
}  // namespace usage
using BufferUsages = std::uint32_t;

enum class DeviceType { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };
enum class Backend { Noop, Vulkan, Metal, Dx12, Gl, BrowserWebGpu, NativeCpu };

// "Other", "IntegratedGpu", "DiscreteGpu", "VirtualGpu", "Cpu".
const char* device_type_name(DeviceType t) noexcept;
// "Noop", "Vulkan", "Metal", "Dx12", "Gl", "BrowserWebGpu", "NativeCpu".
const char* backend_name(Backend b) noexcept;

struct AdapterInfo {
  std::string name;
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  DeviceType device_type = DeviceType::Cpu;
  std::string driver;
  std::string driver_info;
  Backend backend = Backend::NativeCpu;
};

// Feature bits.
namespace feature {
inline constexpr std::uint64_t TimestampQuery = 1ull << 0;
}
using Features = std::uint64_t;

struct Limits {
  std::uint32_t max_texture_dimension_1d = 8192;
  std::uint32_t max_texture_dimension_2d = 8192;
  std::uint32_t max_texture_dimension_3d = 2048;
  std::uint32_t max_texture_array_layers = 256;
  std::uint32_t max_bind_groups = 4;
  std::uint32_t max_bindings_per_bind_group = 1000;
  std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 4;
  std::uint32_t max_sampled_textures_per_shader_stage = 16;
  std::uint32_t max_samplers_per_shader_stage = 16;
  std::uint32_t max_storage_buffers_per_shader_stage = 32;
  std::uint32_t max_storage_textures_per_shader_stage = 8;
  std::uint32_t max_uniform_buffers_per_shader_stage = 12;
  std::uint32_t max_binding_array_elements_per_shader_stage = 0;
  std::uint32_t max_binding_array_sampler_elements_per_shader_stage = 0;
  std::uint32_t max_uniform_buffer_binding_size = 65536;
  // 192 MiB. On this device a binding is plain host memory, so the limit
  // only shapes the load: blob chunks of this size (eight per window, so any
  // tensor of up to 7 x 192 MiB is reachable: the F16 embeddings of 8B-class
  // models fit), a layer's KV buffer (an 8-head, 128-wide KV layer holds
  // 49,152 positions), a prefill frame, and the output head's fit test. An
  // F32 copy of a head costs 4 bytes per weight on every decoded token
  // against 0.56 to 1.06 for the quantised heads it is made from, so the
  // heads of real models (a 32000 x 2048 head is 250 MiB in F32) run
  // quantised from the blob; only small heads keep the copy.
  std::uint32_t max_storage_buffer_binding_size = 201326592u;
  std::uint32_t max_vertex_buffers = 8;
  std::uint64_t max_buffer_size = 1ull << 40;
  std::uint32_t max_vertex_attributes = 16;
  std::uint32_t max_vertex_buffer_array_stride = 2048;
  std::uint32_t min_uniform_buffer_offset_alignment = 256;
  std::uint32_t min_storage_buffer_offset_alignment = 256;
  std::uint32_t max_inter_stage_shader_variables = 60;
  std::uint32_t max_color_attachments = 8;
  std::uint32_t max_color_attachment_bytes_per_sample = 32;
  std::uint32_t max_compute_workgroup_storage_size = 32768;
  std::uint32_t max_compute_invocations_per_workgroup = 256;
  std::uint32_t max_compute_workgroup_size_x = 256;
  std::uint32_t max_compute_workgroup_size_y = 256;
  std::uint32_t max_compute_workgroup_size_z = 64;
  std::uint32_t max_compute_workgroups_per_dimension = 65535;
  std::uint32_t min_subgroup_size = 0;
  std::uint32_t max_subgroup_size = 0;
  std::uint32_t max_push_constant_size = 0;
  std::uint32_t max_non_sampler_bindings = 1000000;
  std::uint32_t max_task_workgroup_total_count = 0;
  std::uint32_t max_task_workgroups_per_dimension = 0;
  std::uint32_t max_mesh_multiview_count = 0;
  std::uint32_t max_mesh_output_layers = 0;
  std::uint32_t max_blas_primitive_count = 0;
  std::uint32_t max_blas_geometry_count = 0;
  std::uint32_t max_tlas_instance_count = 0;
  std::uint32_t max_acceleration_structures_per_shader_stage = 0;
};

enum class ErrorType { Validation, OutOfMemory, Internal };
enum class ErrorFilter { Validation, OutOfMemory, Internal };

struct DeviceError {
  ErrorType type = ErrorType::Validation;
  std::string text;
  // "Validation Error: …", "Out of Memory: …" or "Internal error: …".
  std::string message() const;
};

// ---- Fault injection (tests) ----------------------------------------------

enum class RequestFault { None, Always, WithFeatures };

struct FaultInjection {
  RequestFault request_device = RequestFault::None;
  // 1-based ordinal of the resource creation (buffers, layouts, modules,
  // pipelines, bind groups, query sets, in device order) that fails.
  std::optional<std::uint64_t> out_of_memory_on_creation;
  std::optional<std::uint64_t> validation_on_creation;
  // When a command buffer with this label is submitted: every later poll
  // fails / later map requests fail / later maps never complete (wait polls
  // time out).
  std::optional<std::string> fail_poll_after;
  std::optional<std::string> fail_map_after;
  std::optional<std::string> hang_after;
};

// What the CPU backend reports and how it behaves.
struct CpuBackendOptions {
  Limits limits{};
  bool timestamp_feature = true;
  FaultInjection faults{};
  std::string adapter_name = "Vellumar CPU";
  // Workers of the device's own pool; 0 shares the process pool.
  std::size_t threads = 0;
};

struct InstanceDescriptor {
  CpuBackendOptions cpu{};
};

// ---- Handles ---------------------------------------------------------------

namespace detail {
struct DeviceState;
struct BufferState;
struct BindGroupLayoutState;
struct BindGroupState;
struct PipelineLayoutState;
struct ShaderModuleState;
struct PipelineState;
struct QuerySetState;
struct EncoderState;
struct CommandBufferState;
struct AdapterState;
}  // namespace detail

// Reference-counted handle with identity comparison.
template <class S>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<S> s) : s_(std::move(s)) {}
  explicit operator bool() const noexcept { return s_ != nullptr; }
  bool operator==(const Handle& o) const noexcept { return s_ == o.s_; }
  const std::shared_ptr<S>& state() const noexcept { return s_; }

 protected:
  std::shared_ptr<S> s_;
};

enum class MapMode { Read, Write };
enum class MapStatus { Success, ValidationError, DeviceLost, Aborted };
using MapCallback = std::function<void(MapStatus)>;

class Buffer : public Handle<detail::BufferState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  std::uint64_t size() const;
  BufferUsages usage() const;
  // True for a buffer that aliases read-only host memory (a file map).
  bool aliases_host_memory() const;
  // Requests a mapping of [offset, offset + size) (size nullopt: to the end).
  // The callback fires from a later Device::poll (also on failure).
  void map_async(MapMode mode, std::uint64_t offset, std::optional<std::uint64_t> size, MapCallback callback) const;
  // The mapped bytes (after a successful map); empty when not mapped or out
  // of the mapped range.
  std::span<const std::byte> mapped_range(std::uint64_t offset, std::optional<std::uint64_t> size) const;
  std::span<std::byte> mapped_range_mut(std::uint64_t offset, std::optional<std::uint64_t> size) const;
  void unmap() const;
  void destroy() const;
};

struct BufferDescriptor {
  std::string label;
  std::uint64_t size = 0;
  BufferUsages usage = 0;
  bool mapped_at_creation = false;
};

struct BufferInitDescriptor {
  std::string label;
  std::span<const std::byte> contents;
  BufferUsages usage = 0;
};

// Contents owned elsewhere (a read-only file map) that a buffer may alias
// instead of copying; `owner` keeps the memory alive.
struct BufferAliasDescriptor {
  std::string label;
  std::span<const std::byte> contents;
  std::shared_ptr<const void> owner;
  BufferUsages usage = 0;
};

struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  BindingKind kind = BindingKind::ReadOnlyStorage;
};
struct BindGroupLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};
class BindGroupLayout : public Handle<detail::BindGroupLayoutState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

struct BindGroupEntry {
  std::uint32_t binding = 0;
  Buffer buffer;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> size;  // nullopt: to the end of the buffer
};
struct BindGroupDescriptor {
  std::string label;
  BindGroupLayout layout;
  std::vector<BindGroupEntry> entries;
};
class BindGroup : public Handle<detail::BindGroupState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

struct PipelineLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayout> bind_group_layouts;
  std::uint32_t push_constant_size = 0;
};
class PipelineLayout : public Handle<detail::PipelineLayoutState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

struct ShaderModuleDescriptor {
  std::string label;
  std::shared_ptr<const ShaderSource> source;
};
class ShaderModule : public Handle<detail::ShaderModuleState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  const std::string& source_identity() const;
};

struct ComputePipelineDescriptor {
  std::string label;
  PipelineLayout layout;  // required
  ShaderModule module;
  std::string entry_point;
  bool zero_initialize_workgroup_memory = true;
};
class ComputePipeline : public Handle<detail::PipelineState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  const std::string& entry_point() const;
};

enum class QueryType { Timestamp };
struct QuerySetDescriptor {
  std::string label;
  QueryType type = QueryType::Timestamp;
  std::uint32_t count = 0;
};
class QuerySet : public Handle<detail::QuerySetState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  std::uint32_t count() const;
};

struct PassTimestampWrites {
  QuerySet query_set;
  std::optional<std::uint32_t> beginning_of_pass_write_index;
  std::optional<std::uint32_t> end_of_pass_write_index;
};
struct ComputePassDescriptor {
  std::string label;
  std::optional<PassTimestampWrites> timestamp_writes;
};

class CommandBuffer : public Handle<detail::CommandBufferState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

class ComputePass;

struct CommandEncoderDescriptor {
  std::string label;
};
class CommandEncoder : public Handle<detail::EncoderState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  ComputePass begin_compute_pass(ComputePassDescriptor desc) const;
  void copy_buffer_to_buffer(const Buffer& src, std::uint64_t src_offset, const Buffer& dst,
                             std::uint64_t dst_offset, std::uint64_t size) const;
  void resolve_query_set(const QuerySet& set, std::uint32_t first, std::uint32_t count, const Buffer& dst,
                         std::uint64_t dst_offset) const;
  // Ends recording; an encoder that met a validation error reports it here
  // and yields an invalid command buffer.
  CommandBuffer finish() const;
};

class ComputePass {
 public:
  ComputePass() = default;
  explicit ComputePass(std::shared_ptr<detail::EncoderState> enc) : enc_(std::move(enc)) {}
  void set_pipeline(const ComputePipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void dispatch_workgroups(std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1);
  void end();
  // Dispatches recorded in this pass so far (0 once it has ended).
  std::uint64_t dispatch_count() const;

 private:
  std::shared_ptr<detail::EncoderState> enc_;
};

using SubmissionIndex = std::uint64_t;

class Queue : public Handle<detail::DeviceState> {
 public:
  using Handle::Handle;
  // Runs the command buffers in order. An invalid command buffer makes the
  // whole submission a validation error and nothing runs.
  SubmissionIndex submit(const std::vector<CommandBuffer>& buffers) const;
  void write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const;
  // Nanoseconds per timestamp tick (1.0: ticks are host nanoseconds).
  float timestamp_period() const;
};

enum class PollType { Wait, Poll };
enum class PollStatus { QueueEmpty, WaitSucceeded, Poll };
struct PollError {
  enum class Kind { Timeout, DeviceLost } kind = Kind::DeviceLost;
  std::string message() const;
};

struct SubmissionRecord {
  SubmissionIndex index = 0;
  std::vector<std::string> command_buffers;  // labels, in order
  std::vector<std::string> passes;           // compute pass labels, in order
};

struct DeviceDescriptor {
  std::string label;
  Features required_features = 0;
  Limits required_limits{};
};

class Device : public Handle<detail::DeviceState> {
 public:
  using Handle::Handle;
  Queue queue() const;
  Limits limits() const;
  Features features() const;

  Buffer create_buffer(const BufferDescriptor& desc) const;
  Buffer create_buffer_init(const BufferInitDescriptor& desc) const;
  // A buffer over read-only host memory, without a copy (usage may not
  // include any write: no CopyDst, MapWrite or read-write storage binding).
  Buffer create_buffer_alias(const BufferAliasDescriptor& desc) const;
  BindGroupLayout create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const;
  BindGroup create_bind_group(const BindGroupDescriptor& desc) const;
  PipelineLayout create_pipeline_layout(const PipelineLayoutDescriptor& desc) const;
  ShaderModule create_shader_module(const ShaderModuleDescriptor& desc) const;
  ComputePipeline create_compute_pipeline(const ComputePipelineDescriptor& desc) const;
  QuerySet create_query_set(const QuerySetDescriptor& desc) const;
  CommandEncoder create_command_encoder(const CommandEncoderDescriptor& desc = {}) const;

  void push_error_scope(ErrorFilter filter) const;
  // The first error captured by the innermost scope, none when it captured
  // nothing; popping with no scope open is a validation error.
  std::optional<DeviceError> pop_error_scope() const;
  void on_uncaptured_error(std::function<void(const DeviceError&)> handler) const;

  // Fires the callbacks of finished map requests. Wait also waits for all
  // submitted work (which has already run, as commands execute at submit).
  tarvik::Expected<PollStatus, PollError> poll(PollType type) const;

  // Loses the device with the given reason text; later polls fail and map
  // requests complete with DeviceLost.
  void lose(std::string reason) const;
  bool is_lost() const;
  std::string lost_reason() const;

  // Tests: faults to inject from now on, and the log of submissions (the
  // most recent 4096).
  void inject_faults(const FaultInjection& faults) const;
  std::vector<SubmissionRecord> submission_log() const;
  void clear_submission_log() const;
  // The number of resource creations so far (the ordinal of fault injection).
  std::uint64_t creation_count() const;
  ThreadPool& pool() const;
};

struct RequestDeviceError {
  std::string text;
  std::string message() const { return text; }
};

class Adapter : public Handle<detail::AdapterState> {
 public:
  using Handle::Handle;
  AdapterInfo info() const;
  Limits limits() const;
  Features features() const;
  // Fails when a required limit is better than the adapter's or a required
  // feature is missing (and on an injected fault).
  tarvik::Expected<Device, RequestDeviceError> request_device(const DeviceDescriptor& desc) const;
};

class Instance {
 public:
  explicit Instance(InstanceDescriptor desc = {});
  // The CPU backend offers exactly one adapter.
  std::vector<Adapter> enumerate_adapters() const;

 private:
  InstanceDescriptor desc_;
};

}  // namespace vellumar::device
