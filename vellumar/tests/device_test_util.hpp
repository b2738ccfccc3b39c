// A small harness for device tests: a CPU device, buffers from host values,
// one-pass dispatches and blocking readback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "vellumar/device/device.hpp"
#include "vellumar/device/thread_pool.hpp"

namespace vellumar::testing {

namespace dv = vellumar::device;

inline dv::Limits load_limits(const dv::Limits& adapter) {
  // The device request of the model load: fixed values plus three from the
  // adapter.
  dv::Limits l{};
  l.max_texture_dimension_1d = l.max_texture_dimension_2d = 2048;
  l.max_texture_dimension_3d = l.max_texture_array_layers = 256;
  l.max_bind_groups = 4;
  l.max_bindings_per_bind_group = 1000;
  l.max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  l.max_dynamic_storage_buffers_per_pipeline_layout = 4;
  l.max_sampled_textures_per_shader_stage = l.max_samplers_per_shader_stage = 16;
  l.max_storage_buffers_per_shader_stage = std::max(14u, adapter.max_storage_buffers_per_shader_stage);
  l.max_storage_textures_per_shader_stage = 4;
  l.max_uniform_buffers_per_shader_stage = 12;
  l.max_binding_array_elements_per_shader_stage = 0;
  l.max_binding_array_sampler_elements_per_shader_stage = 0;
  l.max_uniform_buffer_binding_size = 16384;
  l.max_storage_buffer_binding_size = adapter.max_storage_buffer_binding_size;
  l.max_vertex_buffers = 8;
  l.max_buffer_size = adapter.max_buffer_size;
  l.max_vertex_attributes = 16;
  l.max_vertex_buffer_array_stride = 2048;
  l.min_uniform_buffer_offset_alignment = l.min_storage_buffer_offset_alignment = 256;
  l.max_inter_stage_shader_variables = 60;
  l.max_color_attachments = 4;
  l.max_color_attachment_bytes_per_sample = 32;
  l.max_compute_workgroup_storage_size = 16352;
  l.max_compute_invocations_per_workgroup = 256;
  l.max_compute_workgroup_size_x = l.max_compute_workgroup_size_y = 256;
  l.max_compute_workgroup_size_z = 64;
  l.max_compute_workgroups_per_dimension = 65535;
  l.max_push_constant_size = 0;
  l.max_non_sampler_bindings = 1000000;
  return l;
}

struct Gpu {
  dv::Adapter adapter;
  dv::Device dev;
  dv::Queue queue;
  std::vector<dv::DeviceError> uncaptured;

  explicit Gpu(dv::CpuBackendOptions opt = {}, dv::Features features = 0) {
    dv::Instance inst(dv::InstanceDescriptor{opt});
    adapter = inst.enumerate_adapters().at(0);
    auto d = adapter.request_device({"", features, load_limits(adapter.limits())});
    if (!d) throw std::runtime_error(d.error().text);
    dev = *d;
    queue = dev.queue();
    dev.on_uncaptured_error([this](const dv::DeviceError& e) { uncaptured.push_back(e); });
  }

  template <class T>
  dv::Buffer storage(std::span<const T> values, const std::string& label = "input",
                     dv::BufferUsages extra = dv::usage::CopySrc | dv::usage::CopyDst) {
    return dev.create_buffer_init({label, std::as_bytes(values), dv::usage::Storage | extra});
  }
  template <class T>
  dv::Buffer storage(const std::vector<T>& values, const std::string& label = "input") {
    return storage(std::span<const T>(values), label);
  }
  template <class T>
  dv::Buffer uniform(const T& value, const std::string& label = "params") {
    return dev.create_buffer_init({label, std::as_bytes(std::span<const T>(&value, 1)), dv::usage::Uniform});
  }
  dv::Buffer output(std::uint64_t bytes, const std::string& label = "output") {
    return dev.create_buffer({label, bytes, dv::usage::Storage | dv::usage::CopySrc | dv::usage::CopyDst, false});
  }

  // Builds layout, module, pipeline and bind group for one dispatch and
  // submits it.
  void run(const std::shared_ptr<const dv::ShaderSource>& src, const std::vector<dv::BindGroupLayoutEntry>& layout,
           const std::vector<dv::BindGroupEntry>& entries, std::uint32_t x, std::uint32_t y = 1,
           const std::string& entry = "main") {
    auto bgl = dev.create_bind_group_layout({"layout", layout});
    auto pl = dev.create_pipeline_layout({"pipeline layout", {bgl}, 0});
    auto mod = dev.create_shader_module({"module", src});
    auto pipe = dev.create_compute_pipeline({"pipeline", pl, mod, entry, true});
    auto bg = dev.create_bind_group({"bind group", bgl, entries});
    auto enc = dev.create_command_encoder({"test encoder"});
    auto pass = enc.begin_compute_pass({"test pass", std::nullopt});
    pass.set_pipeline(pipe);
    pass.set_bind_group(0, bg);
    pass.dispatch_workgroups(x, y, 1);
    pass.end();
    queue.submit({enc.finish()});
  }

  std::vector<std::byte> read_bytes(const dv::Buffer& src, std::uint64_t offset, std::uint64_t size) {
    auto staging = dev.create_buffer({"staging", size, dv::usage::MapRead | dv::usage::CopyDst, false});
    auto enc = dev.create_command_encoder({"readback"});
    enc.copy_buffer_to_buffer(src, offset, staging, 0, size);
    queue.submit({enc.finish()});
    dv::MapStatus status = dv::MapStatus::Aborted;
    bool done = false;
    staging.map_async(dv::MapMode::Read, 0, size, [&](dv::MapStatus s) {
      status = s;
      done = true;
    });
    auto polled = dev.poll(dv::PollType::Wait);
    if (!polled || !done || status != dv::MapStatus::Success) throw std::runtime_error("readback failed");
    auto r = staging.mapped_range(0, size);
    std::vector<std::byte> out(r.begin(), r.end());
    staging.unmap();
    return out;
  }
  template <class T>
  std::vector<T> read(const dv::Buffer& src, std::size_t count, std::uint64_t offset = 0) {
    auto b = read_bytes(src, offset, count * sizeof(T));
    std::vector<T> out(count);
    std::memcpy(out.data(), b.data(), b.size());
    return out;
  }
};

inline dv::BindGroupLayoutEntry R(std::uint32_t b) { return {b, dv::BindingKind::ReadOnlyStorage}; }
inline dv::BindGroupLayoutEntry RW(std::uint32_t b) { return {b, dv::BindingKind::Storage}; }
inline dv::BindGroupLayoutEntry U(std::uint32_t b) { return {b, dv::BindingKind::Uniform}; }

// Polls `done` for up to five seconds; whether it came true.
inline bool within_5s(const std::function<bool()>& done) {
  const auto t0 = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5)) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs `call`; when it has not returned within five seconds, runs `release`
// (which must let it return), so that a test fails rather than hangs.
// Whether it returned in time.
inline bool returns_within_5s(const std::function<void()>& call, const std::function<void()>& release) {
  std::atomic<bool> returned{false}, timed_out{false};
  std::thread watchdog([&] {
    if (!within_5s([&] { return returned.load(); })) {
      timed_out.store(true);
      release();
    }
  });
  call();
  returned.store(true);
  watchdog.join();
  return !timed_out.load();
}

// A worker of `pool` blocked inside a task of a detached job whose work is
// done, as a thread the host took away would be: the job has returned
// while the worker waits for release(), which the destructor calls too,
// so a test that stops early leaves no worker blocked for the pool's
// destructor. The task holds `hold` (and its own flags) while it runs.
class StalledWorker {
 public:
  explicit StalledWorker(dv::ThreadPool& pool, std::shared_ptr<const void> hold = nullptr)
      : flags_(std::make_shared<Flags>()) {
    const auto caller = std::this_thread::get_id();
    auto fn = std::make_shared<const std::function<void(std::size_t)>>([f = flags_, hold, caller](std::size_t) {
      if (std::this_thread::get_id() != caller) {
        bool expect = false;
        if (f->started.compare_exchange_strong(expect, true)) {
          while (!f->release.load()) std::this_thread::yield();
        }
        return;
      }
      // The caller's own task: the job's work, done once a worker holds a
      // task of it.
      within_5s([&] { return f->started.load(); });
      f->done.store(true);
    });
    pool.parallel_for_detached(4, std::move(fn), [f = flags_] { return f->done.load(); });
  }
  ~StalledWorker() { release(); }
  StalledWorker(const StalledWorker&) = delete;
  StalledWorker& operator=(const StalledWorker&) = delete;
  bool started() const { return flags_->started.load(); }
  // Lets the worker go on; whether its task then returned.
  bool release() {
    flags_->release.store(true);
    return within_5s([] { return dv::ThreadPool::detached_idle(); });
  }

 private:
  struct Flags {
    std::atomic<bool> started{false}, release{false}, done{false};
  };
  std::shared_ptr<Flags> flags_;
};

inline std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace vellumar::testing
