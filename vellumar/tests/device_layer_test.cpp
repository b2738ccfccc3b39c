// The WebGPU-shaped device layer: adapters and device requests, buffers and
// mapping, validation and error scopes, timestamps, fault injection and the
// submission log.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <memory>
#include <functional>
#include <chrono>
#include <atomic>
#include <cstring>
#include <numeric>
#include <vector>

#include "device_test_util.hpp"
#include "vellumar/device/thread_pool.hpp"
#include "vellumar/kernels/blocks.hpp"
#include "vellumar/kernels/standalone.hpp"

namespace {

namespace dv = vellumar::device;
namespace kn = vellumar::kernels;
using vellumar::testing::Gpu;
using vellumar::testing::load_limits;
using vellumar::testing::R;
using vellumar::testing::RW;
using vellumar::testing::U;

// A tiny kernel that copies input words to output words, one per invocation
// (workgroup size 64), to exercise the device without engine kernels.
class CopyKernel final : public dv::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {64, 1, 1}; }
  std::vector<dv::KernelBinding> bindings() const override {
    return {{0, dv::BindingKind::ReadOnlyStorage, 0}, {1, dv::BindingKind::Storage, 0}, {2, dv::BindingKind::Uniform, 16}};
  }
  void run(const dv::DispatchContext& ctx) const override {
    const std::uint64_t n = ctx.workgroup_count() * 64;
    ctx.parallel_for(static_cast<std::size_t>(n), [&](std::size_t i) {
      ctx.binding(1).store_u32(i, ctx.binding(0).u32(i) + ctx.binding(2).as<std::uint32_t>());
    });
  }
};

std::shared_ptr<const dv::ShaderSource> copy_source() {
  auto s = std::make_shared<dv::ShaderSource>();
  s->identity = "copy.wgsl";
  s->entry_points.emplace("main", std::make_shared<CopyKernel>());
  return s;
}

struct CopySetup {
  dv::BindGroupLayout layout;
  dv::ComputePipeline pipeline;
  dv::BindGroup group;
  dv::Buffer out;
};

CopySetup copy_setup(Gpu& gpu, const std::vector<std::uint32_t>& input, std::uint32_t add) {
  CopySetup c;
  c.layout = gpu.dev.create_bind_group_layout({"Copy Layout", {R(0), RW(1), U(2)}});
  auto pl = gpu.dev.create_pipeline_layout({"Copy Pipeline Layout", {c.layout}, 0});
  auto mod = gpu.dev.create_shader_module({"Copy Shader", copy_source()});
  c.pipeline = gpu.dev.create_compute_pipeline({"Copy Pipeline", pl, mod, "main", true});
  auto in = gpu.storage(input, "in");
  c.out = gpu.output(input.size() * 4, "out");
  std::uint32_t u[4] = {add, 0, 0, 0};
  auto ub = gpu.uniform(u);
  c.group = gpu.dev.create_bind_group(
      {"Copy BG", c.layout, {{0, in, 0, std::nullopt}, {1, c.out, 0, std::nullopt}, {2, ub, 0, std::nullopt}}});
  return c;
}

TEST(DeviceLayer, OneCpuAdapterAndDeviceRequest) {
  dv::Instance inst;
  const auto adapters = inst.enumerate_adapters();
  ASSERT_EQ(adapters.size(), 1u);
  const auto info = adapters[0].info();
  EXPECT_EQ(info.device_type, dv::DeviceType::Cpu);
  EXPECT_STREQ(dv::device_type_name(info.device_type), "Cpu");
  EXPECT_STREQ(dv::backend_name(info.backend), "NativeCpu");
  EXPECT_TRUE(adapters[0].features() & dv::feature::TimestampQuery);

  // The model load's request (fixed limits and three from the adapter).
  auto dev = adapters[0].request_device({"", dv::feature::TimestampQuery, load_limits(adapters[0].limits())});
  ASSERT_TRUE(dev.has_value()) << dev.error().text;
  EXPECT_EQ(dev->limits().max_compute_invocations_per_workgroup, 256u);
  EXPECT_FLOAT_EQ(dev->queue().timestamp_period(), 1.0f);

  auto too_much = load_limits(adapters[0].limits());
  too_much.max_storage_buffer_binding_size = adapters[0].limits().max_storage_buffer_binding_size + 1u;
  auto refused = adapters[0].request_device({"", 0, too_much});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("max_storage_buffer_binding_size"), std::string::npos);
  auto tighter_alignment = load_limits(adapters[0].limits());
  tighter_alignment.min_storage_buffer_offset_alignment = 16;
  EXPECT_FALSE(adapters[0].request_device({"", 0, tighter_alignment}).has_value());

  dv::CpuBackendOptions no_ts;
  no_ts.timestamp_feature = false;
  auto plain = dv::Instance({no_ts}).enumerate_adapters()[0];
  EXPECT_FALSE(plain.request_device({"", dv::feature::TimestampQuery, load_limits(plain.limits())}).has_value());
  EXPECT_TRUE(plain.request_device({"", 0, load_limits(plain.limits())}).has_value());
}

TEST(DeviceLayer, InjectedDeviceRequestFailures) {
  for (auto fault : {dv::RequestFault::Always, dv::RequestFault::WithFeatures}) {
    dv::CpuBackendOptions opt;
    opt.faults.request_device = fault;
    auto a = dv::Instance({opt}).enumerate_adapters()[0];
    EXPECT_FALSE(a.request_device({"", dv::feature::TimestampQuery, load_limits(a.limits())}).has_value());
    EXPECT_EQ(a.request_device({"", 0, load_limits(a.limits())}).has_value(), fault == dv::RequestFault::WithFeatures);
  }
}

TEST(DeviceLayer, ConfigurableLimitsAreEnforced) {
  dv::CpuBackendOptions opt;
  opt.limits.max_storage_buffer_binding_size = 1024;
  Gpu gpu(opt);
  EXPECT_EQ(gpu.dev.limits().max_storage_buffer_binding_size, 1024u);
  auto big = gpu.output(4096, "big");
  auto layout = gpu.dev.create_bind_group_layout({"L", {R(0)}});
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  gpu.dev.create_bind_group({"too wide", layout, {{0, big, 0, std::nullopt}}});
  gpu.dev.create_bind_group({"window", layout, {{0, big, 1024, 1024}}});
  gpu.dev.create_bind_group({"misaligned", layout, {{0, big, 100, 256}}});
  auto err = gpu.dev.pop_error_scope();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text.find("too wide"), std::string::npos);  // the first error is the one kept
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  gpu.dev.create_bind_group({"window", layout, {{0, big, 1024, 1024}}});
  EXPECT_FALSE(gpu.dev.pop_error_scope().has_value());
}

// Released buffers' memory is handed to later buffers of the same size:
// every new buffer still reads as zeros, whatever its predecessor held.
TEST(DeviceLayer, NewBuffersAreZeroedWhenMemoryIsReused) {
  Gpu gpu;
  // (12 MiB: a prompt chunk's scratch is kept too.)
  for (std::uint64_t bytes : {std::uint64_t{256} << 10, std::uint64_t{64} << 10, std::uint64_t{256} << 10,
                              std::uint64_t{3} << 20, std::uint64_t{3} << 20, std::uint64_t{12} << 20}) {
    for (int round = 0; round < 3; ++round) {
      auto b = gpu.output(bytes, "scratch");
      // Read back in pieces below the size whose memory is kept, so that
      // only the scratch buffers themselves pass memory on.
      for (std::uint64_t at = 0; at < bytes; at += 32 << 10) {
        const auto got = gpu.read_bytes(b, at, 32 << 10);
        ASSERT_EQ(std::count(got.begin(), got.end(), std::byte{0}), 32 << 10)
            << bytes << " bytes, round " << round << ", at " << at;
      }
      const std::vector<std::byte> fill(bytes, std::byte{0xAB});
      gpu.queue.write_buffer(b, 0, fill);
      ASSERT_EQ(gpu.read_bytes(b, bytes - 4, 4)[0], std::byte{0xAB});
    }
  }
}

TEST(DeviceLayer, DispatchRunsAtSubmitAndMapCallbacksFireOnPoll) {
  Gpu gpu;
  std::vector<std::uint32_t> input(256);
  for (std::uint32_t i = 0; i < 256; ++i) input[i] = i * 3;
  auto c = copy_setup(gpu, input, 5);
  auto enc = gpu.dev.create_command_encoder({"Full Model"});
  auto pass = enc.begin_compute_pass({"Copy Pass", std::nullopt});
  pass.set_pipeline(c.pipeline);
  pass.set_bind_group(0, c.group);
  pass.dispatch_workgroups(2);  // 128 of the 256 words
  pass.end();
  auto staging = gpu.dev.create_buffer({"Staging", 1024, dv::usage::MapRead | dv::usage::CopyDst, false});
  enc.copy_buffer_to_buffer(c.out, 0, staging, 0, 1024);
  gpu.queue.submit({enc.finish()});

  bool fired = false;
  staging.map_async(dv::MapMode::Read, 0, std::nullopt, [&](dv::MapStatus s) {
    EXPECT_EQ(s, dv::MapStatus::Success);
    fired = true;
  });
  EXPECT_FALSE(fired);
  EXPECT_TRUE(staging.mapped_range(0, std::nullopt).empty());
  ASSERT_TRUE(gpu.dev.poll(dv::PollType::Poll).has_value());
  ASSERT_TRUE(fired);
  auto bytes = staging.mapped_range(0, std::nullopt);
  std::vector<std::uint32_t> got(256);
  std::memcpy(got.data(), bytes.data(), 1024);
  for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ(got[i], i < 128 ? i * 3 + 5 : 0u) << i;

  // A mapped buffer may not be used by a submission.
  auto enc2 = gpu.dev.create_command_encoder({"second"});
  enc2.copy_buffer_to_buffer(c.out, 0, staging, 0, 16);
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  gpu.queue.submit({enc2.finish()});
  auto err = gpu.dev.pop_error_scope();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text.find("mapped"), std::string::npos);
  staging.unmap();

  // Mapping without MAP_READ: a validation error and a failed callback.
  std::optional<dv::MapStatus> status;
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  c.out.map_async(dv::MapMode::Read, 0, std::nullopt, [&](dv::MapStatus s) { status = s; });
  EXPECT_TRUE(gpu.dev.pop_error_scope().has_value());
  ASSERT_TRUE(gpu.dev.poll(dv::PollType::Wait).has_value());
  EXPECT_EQ(status, dv::MapStatus::ValidationError);
}

TEST(DeviceLayer, ValidationErrorsReachTheInnermostMatchingScope) {
  Gpu gpu;
  auto c = copy_setup(gpu, std::vector<std::uint32_t>(64, 1), 0);
  // Outer validation scope, inner out-of-memory scope: a validation error
  // skips the inner scope.
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  gpu.dev.push_error_scope(dv::ErrorFilter::OutOfMemory);
  auto enc = gpu.dev.create_command_encoder({"enc"});
  auto pass = enc.begin_compute_pass({"Big Pass", std::nullopt});
  pass.set_pipeline(c.pipeline);
  pass.set_bind_group(0, c.group);
  pass.dispatch_workgroups(65536);
  pass.end();
  auto cb = enc.finish();
  EXPECT_FALSE(gpu.dev.pop_error_scope().has_value());
  auto err = gpu.dev.pop_error_scope();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->type, dv::ErrorType::Validation);
  EXPECT_NE(err->text.find("65536"), std::string::npos);
  EXPECT_EQ(err->message().rfind("Validation Error: ", 0), 0u);

  // The invalid command buffer: another validation error, nothing runs; no
  // scope is open, so the uncaptured-error handler gets it.
  gpu.uncaptured.clear();
  gpu.queue.submit({cb});
  ASSERT_EQ(gpu.uncaptured.size(), 1u);
  EXPECT_NE(gpu.uncaptured[0].text.find("invalid"), std::string::npos);
  const auto log = gpu.dev.submission_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().command_buffers, std::vector<std::string>{"enc"});
  EXPECT_TRUE(log.back().passes.empty());
  EXPECT_EQ(gpu.read<std::uint32_t>(c.out, 1)[0], 0u);

  // Popping with no scope open is itself a validation error.
  gpu.uncaptured.clear();
  EXPECT_FALSE(gpu.dev.pop_error_scope().has_value());
  EXPECT_EQ(gpu.uncaptured.size(), 1u);
}

TEST(DeviceLayer, PipelineAndBindGroupChecks) {
  Gpu gpu;
  auto mod = gpu.dev.create_shader_module({"Copy Shader", copy_source()});
  struct Case {
    const char* what;
    std::vector<dv::BindGroupLayoutEntry> layout;
    const char* entry;
    const char* expect;
  };
  const Case cases[] = {
      {"unknown entry point", {R(0), RW(1), U(2)}, "main_missing", "main_missing"},
      {"binding missing from layout", {R(0), RW(1)}, "main", "binding 2"},
      {"binding of another kind", {R(0), R(1), U(2)}, "main", "binding 1"},
  };
  for (const auto& c : cases) {
    auto bgl = gpu.dev.create_bind_group_layout({"L", c.layout});
    auto pl = gpu.dev.create_pipeline_layout({"PL", {bgl}, 0});
    gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
    gpu.dev.create_compute_pipeline({"P", pl, mod, c.entry, true});
    auto err = gpu.dev.pop_error_scope();
    ASSERT_TRUE(err.has_value()) << c.what;
    EXPECT_NE(err->text.find(c.expect), std::string::npos) << c.what << ": " << err->text;
  }
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  gpu.dev.create_shader_module({"empty", nullptr});
  EXPECT_TRUE(gpu.dev.pop_error_scope().has_value());

  // Usage flags: a uniform binding needs UNIFORM, storage needs STORAGE,
  // MAP_READ combines only with COPY_DST.
  auto bgl = gpu.dev.create_bind_group_layout({"L", {R(0), RW(1), U(2)}});
  auto storage = gpu.output(256);
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  gpu.dev.create_bind_group(
      {"bad usage", bgl, {{0, storage, 0, std::nullopt}, {1, storage, 0, std::nullopt}, {2, storage, 0, std::nullopt}}});
  auto err = gpu.dev.pop_error_scope();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text.find("UNIFORM"), std::string::npos);
  // A binding given twice is refused, below binding 64 and above it.
  for (std::uint32_t twice : {1u, 70u}) {
    auto layout = gpu.dev.create_bind_group_layout({"L2", {R(0), R(twice)}});
    gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
    gpu.dev.create_bind_group({"twice", layout, {{twice, storage, 0, std::nullopt}, {twice, storage, 0, std::nullopt}}});
    err = gpu.dev.pop_error_scope();
    ASSERT_TRUE(err.has_value()) << twice;
    EXPECT_NE(err->text.find("binding " + std::to_string(twice) + " is given twice"), std::string::npos) << err->text;
  }
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  auto bad = gpu.dev.create_buffer({"bad", 64, dv::usage::MapRead | dv::usage::Storage, false});
  EXPECT_TRUE(gpu.dev.pop_error_scope().has_value());

  // A uniform binding smaller than the shader's struct fails at dispatch,
  // whatever order the bind group lists its entries in.
  auto c = copy_setup(gpu, std::vector<std::uint32_t>(64, 1), 0);
  auto small = gpu.dev.create_buffer({"small uniform", 8, dv::usage::Uniform, false});
  auto in = gpu.output(256);
  auto bg = gpu.dev.create_bind_group(
      {"BG", c.layout, {{2, small, 0, std::nullopt}, {0, in, 0, std::nullopt}, {1, c.out, 0, std::nullopt}}});
  auto enc = gpu.dev.create_command_encoder({"enc"});
  auto pass = enc.begin_compute_pass({"pass", std::nullopt});
  pass.set_pipeline(c.pipeline);
  pass.set_bind_group(0, bg);
  pass.dispatch_workgroups(1);
  pass.end();
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  enc.finish();
  err = gpu.dev.pop_error_scope();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text.find("at least 16"), std::string::npos);
}

TEST(DeviceLayer, OutOfMemoryAndValidationOnTheNthCreation) {
  Gpu gpu;
  const auto before = gpu.dev.creation_count();
  dv::FaultInjection f;
  f.out_of_memory_on_creation = before + 2;
  f.validation_on_creation = before + 3;
  gpu.dev.inject_faults(f);
  // The load's arrangement: out-of-memory scope outside, validation inside.
  gpu.dev.push_error_scope(dv::ErrorFilter::OutOfMemory);
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  auto a = gpu.output(64, "first");
  auto b = gpu.output(64, "second");
  auto c = gpu.output(64, "third");
  auto validation = gpu.dev.pop_error_scope();
  auto oom = gpu.dev.pop_error_scope();
  ASSERT_TRUE(validation.has_value());
  ASSERT_TRUE(oom.has_value());
  EXPECT_EQ(oom->type, dv::ErrorType::OutOfMemory);
  EXPECT_NE(oom->text.find("second"), std::string::npos);
  EXPECT_EQ(validation->type, dv::ErrorType::Validation);
  EXPECT_NE(validation->text.find("third"), std::string::npos);
  // The failed buffer is an invalid object: binding it is a validation error.
  auto layout = gpu.dev.create_bind_group_layout({"L", {R(0)}});
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  gpu.dev.create_bind_group({"BG", layout, {{0, b, 0, std::nullopt}}});
  EXPECT_TRUE(gpu.dev.pop_error_scope().has_value());
  // A buffer above max_buffer_size is a validation error, not out-of-memory.
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  gpu.dev.create_buffer({"huge", gpu.dev.limits().max_buffer_size + 1, dv::usage::Storage, false});
  EXPECT_TRUE(gpu.dev.pop_error_scope().has_value());
}

// A kernel that records how its dispatches reach it: each run_many call's
// size (a plain run counts as 1), and the x workgroup count of each.
class GroupingKernel final : public dv::NativeKernel {
 public:
  explicit GroupingKernel(std::vector<std::vector<std::uint32_t>>* log) : log_(log) {}
  std::array<std::uint32_t, 3> workgroup_size() const override { return {1, 1, 1}; }
  std::vector<dv::KernelBinding> bindings() const override { return {}; }
  void run(const dv::DispatchContext& ctx) const override { log_->push_back({ctx.workgroups()[0]}); }
  void run_many(std::span<const dv::DispatchContext> ctxs) const override {
    log_->emplace_back();
    for (const auto& c : ctxs) log_->back().push_back(c.workgroups()[0]);
  }

 private:
  std::vector<std::vector<std::uint32_t>>* log_;
};

// Consecutive dispatches of one kernel reach it together; another kernel, a
// copy or a timed pass between them splits the run, and an empty dispatch
// runs nothing.
TEST(DeviceLayer, ConsecutiveDispatchesOfOneKernelRunTogether) {
  Gpu gpu({}, dv::feature::TimestampQuery);
  std::vector<std::vector<std::uint32_t>> a_log, b_log;
  auto src = std::make_shared<dv::ShaderSource>();
  src->identity = "grouping.wgsl";
  src->entry_points.emplace("a", std::make_shared<GroupingKernel>(&a_log));
  src->entry_points.emplace("b", std::make_shared<GroupingKernel>(&b_log));
  auto layout = gpu.dev.create_bind_group_layout({"Empty", {}});
  auto pl = gpu.dev.create_pipeline_layout({"Grouping Layout", {layout}, 0});
  auto mod = gpu.dev.create_shader_module({"Grouping", src});
  auto pa = gpu.dev.create_compute_pipeline({"A", pl, mod, "a", true});
  auto pb = gpu.dev.create_compute_pipeline({"B", pl, mod, "b", true});
  auto bg = gpu.dev.create_bind_group({"Empty BG", layout, {}});
  auto qs = gpu.dev.create_query_set({"timestamps", dv::QueryType::Timestamp, 2});
  auto x = gpu.output(64, "x"), y = gpu.output(64, "y");
  auto enc = gpu.dev.create_command_encoder({"enc"});
  auto pass = [&](const dv::ComputePipeline& p, std::uint32_t n, bool timed = false) {
    auto cp = enc.begin_compute_pass(
        {"p", timed ? std::optional<dv::PassTimestampWrites>(dv::PassTimestampWrites{qs, 0, 1}) : std::nullopt});
    cp.set_pipeline(p);
    cp.set_bind_group(0, bg);
    cp.dispatch_workgroups(n);
    cp.end();
  };
  pass(pa, 1);
  pass(pa, 2);
  pass(pa, 0);  // empty: runs nothing, splits nothing
  pass(pa, 3);
  enc.copy_buffer_to_buffer(x, 0, y, 0, 64);
  pass(pa, 4);
  pass(pb, 5);
  pass(pa, 6);
  pass(pa, 7, true);
  pass(pa, 8);
  pass(pa, 9);
  gpu.queue.submit({enc.finish()});
  EXPECT_TRUE(gpu.uncaptured.empty());
  const std::vector<std::vector<std::uint32_t>> want_a{{1, 2, 3}, {4}, {6}, {7}, {8, 9}};
  EXPECT_EQ(a_log, want_a);
  EXPECT_EQ(b_log, (std::vector<std::vector<std::uint32_t>>{{5}}));
}

TEST(DeviceLayer, TimestampsAreMonotonicHostNanoseconds) {
  Gpu gpu({}, dv::feature::TimestampQuery);
  auto c = copy_setup(gpu, std::vector<std::uint32_t>(64, 1), 0);
  auto qs = gpu.dev.create_query_set({"timestamp_pool", dv::QueryType::Timestamp, 4});
  auto resolve = gpu.dev.create_buffer({"timestamp_resolve", 32, dv::usage::QueryResolve | dv::usage::CopySrc, false});
  auto enc = gpu.dev.create_command_encoder({"enc"});
  for (std::uint32_t k = 0; k < 2; ++k) {
    auto pass = enc.begin_compute_pass({"timed", dv::PassTimestampWrites{qs, 2 * k, 2 * k + 1}});
    pass.set_pipeline(c.pipeline);
    pass.set_bind_group(0, c.group);
    pass.dispatch_workgroups(1);
    pass.end();
  }
  enc.resolve_query_set(qs, 0, 4, resolve, 0);
  gpu.queue.submit({enc.finish()});
  const auto ticks = gpu.read<std::uint64_t>(resolve, 4);
  EXPECT_GT(ticks[0], 0u);
  for (int i = 1; i < 4; ++i) EXPECT_GE(ticks[i], ticks[i - 1]);

  Gpu plain;  // no timestamp feature on this device
  plain.dev.push_error_scope(dv::ErrorFilter::Validation);
  plain.dev.create_query_set({"timestamp_pool", dv::QueryType::Timestamp, 4});
  EXPECT_TRUE(plain.dev.pop_error_scope().has_value());
}

TEST(DeviceLayer, FaultsForALabelledSubmission) {
  struct Case {
    const char* name;
    void (*set)(dv::FaultInjection&);
    bool poll_ok;
    std::optional<dv::MapStatus> map_status;  // nullopt: never completes
  };
  const Case cases[] = {
      {"poll fails", [](dv::FaultInjection& f) { f.fail_poll_after = "post-layer-4-boundary"; }, false,
       dv::MapStatus::DeviceLost},
      {"map fails", [](dv::FaultInjection& f) { f.fail_map_after = "post-layer-4-boundary"; }, true,
       dv::MapStatus::Aborted},
      {"hangs", [](dv::FaultInjection& f) { f.hang_after = "post-layer-4-boundary"; }, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Gpu gpu;
    dv::FaultInjection f;
    c.set(f);
    gpu.dev.inject_faults(f);
    auto staging = gpu.dev.create_buffer({"Staging", 16, dv::usage::MapRead | dv::usage::CopyDst, false});
    // An earlier submission with another label is unaffected.
    gpu.queue.submit({gpu.dev.create_command_encoder({"post-layer-3-boundary"}).finish()});
    ASSERT_TRUE(gpu.dev.poll(dv::PollType::Wait).has_value()) << c.name;
    gpu.queue.submit({gpu.dev.create_command_encoder({"post-layer-4-boundary"}).finish()});
    std::optional<dv::MapStatus> status;
    staging.map_async(dv::MapMode::Read, 0, std::nullopt, [&](dv::MapStatus s) { status = s; });
    EXPECT_EQ(gpu.dev.poll(dv::PollType::Wait).has_value(), c.poll_ok) << c.name;
    EXPECT_EQ(status, c.map_status) << c.name;
  }
  // A hang: non-blocking polls succeed but the map never completes.
  Gpu gpu;
  dv::FaultInjection f;
  f.hang_after = "x";
  gpu.dev.inject_faults(f);
  gpu.queue.submit({gpu.dev.create_command_encoder({"x"}).finish()});
  auto staging = gpu.dev.create_buffer({"Staging", 16, dv::usage::MapRead | dv::usage::CopyDst, false});
  bool fired = false;
  staging.map_async(dv::MapMode::Read, 0, std::nullopt, [&](dv::MapStatus) { fired = true; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gpu.dev.poll(dv::PollType::Poll).has_value());
  EXPECT_FALSE(fired);
  auto waited = gpu.dev.poll(dv::PollType::Wait);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, dv::PollError::Kind::Timeout);
}

TEST(DeviceLayer, DeviceLossFailsPollsAndMaps) {
  Gpu gpu;
  auto staging = gpu.dev.create_buffer({"Staging", 16, dv::usage::MapRead | dv::usage::CopyDst, false});
  std::optional<dv::MapStatus> before_loss;
  staging.map_async(dv::MapMode::Read, 0, std::nullopt, [&](dv::MapStatus s) { before_loss = s; });
  gpu.dev.lose("driver reset");
  EXPECT_TRUE(gpu.dev.is_lost());
  EXPECT_EQ(gpu.dev.lost_reason(), "driver reset");
  auto p = gpu.dev.poll(dv::PollType::Wait);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, dv::PollError::Kind::DeviceLost);
  EXPECT_EQ(before_loss, dv::MapStatus::DeviceLost);
}

TEST(DeviceLayer, SubmissionLogRecordsCommandBuffersAndPasses) {
  Gpu gpu;
  auto c = copy_setup(gpu, std::vector<std::uint32_t>(64, 1), 0);
  gpu.dev.clear_submission_log();
  auto e1 = gpu.dev.create_command_encoder({"Full Model"});
  for (const char* label : {"Loop Layer 0 - AttnNorm", "Layer 0 QKV [0/1]"}) {
    auto pass = e1.begin_compute_pass({label, std::nullopt});
    pass.set_pipeline(c.pipeline);
    pass.set_bind_group(0, c.group);
    pass.dispatch_workgroups(1);
    pass.end();
  }
  auto e2 = gpu.dev.create_command_encoder({"post-layer-0-boundary"});
  const auto idx = gpu.queue.submit({e1.finish(), e2.finish()});
  const auto log = gpu.dev.submission_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].index, idx);
  EXPECT_EQ(log[0].command_buffers, (std::vector<std::string>{"Full Model", "post-layer-0-boundary"}));
  EXPECT_EQ(log[0].passes, (std::vector<std::string>{"Loop Layer 0 - AttnNorm", "Layer 0 QKV [0/1]"}));
}

// A server submits about two hundred passes per decoded token: the log
// keeps the newest submissions whose pass labels fit in 32768, and always
// the newest, however many it holds.
TEST(DeviceLayer, SubmissionLogKeepsTheNewestRecordsWithinItsLabelBudget) {
  Gpu gpu;
  gpu.dev.clear_submission_log();
  auto submit = [&](int passes) {
    auto e = gpu.dev.create_command_encoder({"Full Model"});
    for (int i = 0; i < passes; ++i) e.begin_compute_pass({"Loop Layer 0 - AttnNorm", std::nullopt}).end();
    return gpu.queue.submit({e.finish()});
  };
  dv::SubmissionIndex last = 0;
  for (int i = 0; i < 40; ++i) last = submit(1000);
  auto log = gpu.dev.submission_log();
  std::size_t labels = 0;
  for (const auto& r : log) labels += r.passes.size();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().index, last);
  EXPECT_LT(log.size(), 40u);
  EXPECT_LE(labels, 32768u);
  EXPECT_GT(labels, 32768u - 1000u);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].index, log[i - 1].index + 1);

  last = submit(40000);
  log = gpu.dev.submission_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].index, last);
  EXPECT_EQ(log[0].passes.size(), 40000u);
}

TEST(DeviceLayer, AliasedBufferReadsTheHostMemoryWithoutACopy) {
  Gpu gpu;
  auto owner = std::make_shared<std::vector<std::uint32_t>>(64, 7u);
  auto blob = gpu.dev.create_buffer_alias({"GGUF Bindless Blob 0",
                                           std::as_bytes(std::span<const std::uint32_t>(*owner)), owner,
                                           dv::usage::Storage | dv::usage::CopySrc});
  EXPECT_TRUE(blob.aliases_host_memory());
  (*owner)[1] = 42;  // visible through the buffer: it is the same memory
  auto out = gpu.output(8);
  gpu.run(kn::bindless_probe_source(), {R(0), RW(1)}, {{0, blob, 0, std::nullopt}, {1, out, 0, std::nullopt}}, 1);
  EXPECT_EQ(gpu.read<std::uint32_t>(out, 2), (std::vector<std::uint32_t>{7u, 42u}));
  // Read-only: no copy destination, no read-write binding.
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  gpu.dev.create_buffer_alias({"rw", std::as_bytes(std::span<const std::uint32_t>(*owner)), owner,
                               dv::usage::Storage | dv::usage::CopyDst});
  EXPECT_TRUE(gpu.dev.pop_error_scope().has_value());
  auto layout = gpu.dev.create_bind_group_layout({"L", {RW(0)}});
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  gpu.dev.create_bind_group({"BG", layout, {{0, blob, 0, std::nullopt}}});
  EXPECT_TRUE(gpu.dev.pop_error_scope().has_value());
}

TEST(DeviceLayer, WriteBufferAndCopiesAreChecked) {
  Gpu gpu;
  auto a = gpu.output(64, "a");
  const std::uint32_t vals[4] = {1, 2, 3, 4};
  gpu.queue.write_buffer(a, 16, std::as_bytes(std::span<const std::uint32_t>(vals)));
  const auto got = gpu.read<std::uint32_t>(a, 8);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 2, 3, 4}));
  auto b = gpu.output(16, "b");
  auto enc = gpu.dev.create_command_encoder({"enc"});
  enc.copy_buffer_to_buffer(a, 0, b, 0, 32);  // beyond b
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  enc.finish();
  auto err = gpu.dev.pop_error_scope();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text.find("out of bounds"), std::string::npos);
}

TEST(ThreadPool, EveryTaskOfEveryJobRunsExactlyOnce) {
  // Back-to-back jobs of varying sizes (a late worker must never run a task
  // of an old job, nor may a task be lost or repeated), and a nested
  // parallel_for, which runs inline.
  dv::ThreadPool pool(8);
  std::vector<std::atomic<int>> hits(300);
  int expected[300] = {};
  for (int job = 0; job < 3000; ++job) {
    const std::size_t n = 2 + static_cast<std::size_t>(job * 37 % 299);
    pool.parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
    for (std::size_t i = 0; i < n; ++i) ++expected[i];
  }
  for (int i = 0; i < 300; ++i) ASSERT_EQ(hits[i].load(), expected[i]) << i;
  std::atomic<int> inner{0};
  pool.parallel_for(4, [&](std::size_t) { pool.parallel_for(5, [&](std::size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 20);
}

TEST(ThreadPool, OversubscribedPoolLosesNoTaskOfSmallJobs) {
  // More workers than cores, so workers are descheduled mid-job: jobs of at
  // most one task per thread (each task its own slot, the caller taking what
  // is left) mixed with larger ones (shared counter).
  const std::size_t threads = 2 * dv::physical_core_count() + 3;
  dv::ThreadPool pool(threads);
  std::vector<std::atomic<int>> hits(threads + 50);
  std::vector<int> expected(hits.size(), 0);
  for (int job = 0; job < 4000; ++job) {
    const std::size_t n = job % 9 == 0 ? threads + 1 + job % 49 : 2 + static_cast<std::size_t>(job * 7) % (threads - 1);
    pool.parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
    for (std::size_t i = 0; i < n; ++i) ++expected[i];
  }
  for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), expected[i]) << i;
}

TEST(ThreadPool, ADetachedJobReturnsWithoutItsStalledTask) {
  // A worker's task blocks (as a thread the host took away would) after the
  // job's work is done: the caller returns, the pool keeps the function
  // alive until the task has returned, and the jobs after it lose and
  // repeat no task (the stalled worker's slot is taken by the caller).
  dv::ThreadPool pool(4);
  auto alive = std::make_shared<int>(0);
  vellumar::testing::StalledWorker stalled(pool, alive);
  ASSERT_TRUE(stalled.started()) << "no worker took a task";
  EXPECT_FALSE(dv::ThreadPool::detached_idle());
  EXPECT_GT(alive.use_count(), 1);  // the pool holds the function
  std::vector<std::atomic<int>> hits(4);
  for (int job = 0; job < 200; ++job) {
    pool.parallel_for(4, [&](std::size_t i) { hits[i].fetch_add(1); });
  }
  EXPECT_TRUE(stalled.release());
  for (int job = 0; job < 200; ++job) {
    pool.parallel_for(4, [&](std::size_t i) { hits[i].fetch_add(1); });
  }
  for (auto& h : hits) EXPECT_EQ(h.load(), 400);
  // The next detached job releases the finished one's function.
  std::atomic<int> ran{0};
  auto next = std::make_shared<const std::function<void(std::size_t)>>([&](std::size_t) { ran.fetch_add(1); });
  pool.parallel_for_detached(4, std::move(next), [&] { return ran.load() == 4; });
  EXPECT_EQ(alive.use_count(), 1);
}

TEST(ThreadPool, AThreadsBufferOutlivesTheLateTaskThatReadsIt) {
  // A thread submits a detached job whose worker task reads the thread's
  // buffer in place after the job is finished, then ends: the buffer must
  // not be freed (here: overwritten by its destructor) before that read.
  struct Poisoned : std::vector<int> {
    ~Poisoned() { std::fill(begin(), end(), -1); }
  };
  dv::ThreadPool pool(4);
  std::atomic<bool> started{false};
  std::atomic<int> seen{0};
  std::thread submitter([&] {
    static thread_local kn::LateRead<Poisoned> buffer;
    buffer.assign(1024, 7);
    const int* data = buffer.data();
    const auto caller = std::this_thread::get_id();
    auto fn = std::make_shared<const std::function<void(std::size_t)>>([&, data, caller](std::size_t) {
      if (std::this_thread::get_id() == caller) {
        vellumar::testing::within_5s([&] { return started.load(); });
        return;
      }
      if (started.exchange(true)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      seen.store(std::accumulate(data, data + 1024, 0));
    });
    pool.parallel_for_detached(4, std::move(fn), [] { return true; });
  });
  submitter.join();
  ASSERT_TRUE(vellumar::testing::within_5s([] { return dv::ThreadPool::detached_idle(); }));
  ASSERT_TRUE(started.load()) << "no worker took a task";
  EXPECT_EQ(seen.load(), 7 * 1024);
}

}  // namespace
