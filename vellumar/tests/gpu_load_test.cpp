// The GPU model load on the CPU device: the real stories model end to end
// (blob, preflight tables, pipelines, head, KV cache, token facts), the
// resident slot, device failures through fault injection, the chunked blob,
// and the output-head decode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "device_test_util.hpp"
#include "tarvik/testing/fixture_models.hpp"
#include "tarvik/testing/scoped_env.hpp"
#include "tarviktok/manifest.hpp"
#include "vellumar/backend/bindless/loader.hpp"
#include "vellumar/error.hpp"
#include "vellumar/kernels/blocks.hpp"
#include "vellumar/runtime/load.hpp"
#include "vellumar_observe/profiling.hpp"

namespace vellumar {
namespace {

using tarvik::testing::ScopedEnv;

namespace fs = std::filesystem;
namespace dv = vellumar::device;
using tarvik::testing::FixtureModel;
using tarvik::testing::FixtureOptions;
using ::testing::HasSubstr;

// The directory comes from a macro that the build must define. Tests using this path read the real
// model from disk, so the file has to be there when they run.
const fs::path kStories = fs::path(TARVIK_SHARED_MODELS_DIR) / "stories260K.gguf";

// Reads the file as char and copies it into std::byte storage. Opening is not checked: a file that
// cannot be opened gives an empty vector, which a caller notices only through a later size or
// value comparison.
std::vector<std::byte> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::byte> out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

// Copies instead of casting, so the offset need not be aligned for float. There is no bounds
// check: offset + count * 4 must lie within the file. The offset is in bytes and the count in
// values.
std::vector<float> floats_at(const std::vector<std::byte>& file, std::uint64_t offset, std::uint64_t count) {
  std::vector<float> v(count);
  std::memcpy(v.data(), file.data() + offset, count * 4);
  return v;
}

// Reads F32 values of a storage buffer through the load's DequantAny
// pipeline (the buffer bound as a one-chunk blob).
std::vector<float> read_f32(const GpuRuntime& rt, const dv::Buffer& buffer, std::uint32_t offset_bytes,
                            std::uint32_t count) {
  // With chunk_bytes equal to the whole buffer size, every valid offset falls in chunk 0, so the
  // pipeline reads a plain storage buffer the way it reads the model file. The placeholder is
  // borrowed from the runtime's own blob.
  ResidentBlob view;
  view.chunks = {buffer};
  view.chunk_bytes = buffer.size();
  view.chunk_count = 1;
  view.placeholder = rt.blob.placeholder;
  view.blob_bytes = buffer.size();
  auto r = dequant_any_dispatch(rt.pipelines.dequant_any_pipeline(), rt.device, rt.queue, view, offset_bytes, count, 0);
  // EXPECT is used because an ASSERT needs a function returning void. A failed dispatch gives back
  // an empty vector, so the caller's comparison fails as well instead of passing unnoticed.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : std::vector<float>{};
}

// Searches the error for an EngineError, so a test can compare the code even when the outermost
// message belongs to the load context. The fallback text makes a missing code show up as an
// ordinary string mismatch.
std::string engine_code(const tarvik::Error& e) {
  const EngineError* ee = e.find<EngineError>();
  return ee ? ee->code() : "<no engine error>";
}

// Owns a directory for one test and deletes it with its contents at the end of the scope. Declared
// first in a test, it outlives the objects declared after it, such as a runtime loaded from a file
// inside it.
class TempDir {
 public:
  TempDir() {
    // The process id separates test binaries running at the same time, and the counter separates
    // directories within one process: process 4242 makes names ending in 4242_0, then 4242_1.
    path_ = fs::temp_directory_path() / ("tarvik_gpu_load_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure through ec and not by throwing, which matters in a
    // destructor, where an escaping exception would end the process. A directory that cannot be
    // removed is left behind.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  // Shared by all instances and not atomic, so directories must not be created from several
  // threads at once.
  static inline int counter_ = 0;
  fs::path path_;
};

// Generates a model from the options and returns its full path. Tests needing two different models
// in one directory must pass different names as well as different options.
fs::path write_fixture(const fs::path& dir, const std::string& name, const FixtureOptions& o = {}) {
  const fs::path p = dir / name;
  FixtureModel::generate(o).write(p);
  return p;
}

// ---- The real model --------------------------------------------------------

class StoriesLoad : public ::testing::Test {
 protected:
  // Loads the model once for the whole suite with a context of 128, which the size checks below
  // depend on. The tests share this runtime, so none of them may change its state.
  static void SetUpTestSuite() {
    auto r = load_gpu_runtime(kStories, 128);
    ASSERT_TRUE(r) << r.error().report();
    runtime_ = *r;
    file_ = file_bytes(kStories);
  }
  // Drops the suite's reference here, so that it does not last until static destruction, when
  // other globals may already be gone.
  static void TearDownTestSuite() { runtime_.reset(); }
  static inline std::shared_ptr<GpuRuntime> runtime_;
  static inline std::vector<std::byte> file_;
};

// Checks the blob first by its sizes and labels, then by reading through it with a kernel. The
// chunk count is asserted before chunks[0] is indexed, since a failed EXPECT would carry on into
// the access.
TEST_F(StoriesLoad, BlobIsTheWholeFileAndKernelsReadIt) {
  const GpuRuntime& rt = *runtime_;
  ASSERT_EQ(rt.blob.blob_bytes, file_.size());
  ASSERT_EQ(rt.blob.chunk_count, 1u);
  ASSERT_EQ(rt.blob.chunks.size(), 1u);
  EXPECT_EQ(rt.blob.chunks[0].size(), file_.size());
  EXPECT_EQ(rt.blob.chunks[0].label(), "GGUF Bindless Blob 0");
  EXPECT_EQ(rt.blob.placeholder.size(), kDummyBlobBytes);
  EXPECT_EQ(rt.blob.placeholder.label(), "GGUF Dummy Blob");

  // The embedding rows as the kernels read them are the file's bytes.
  const std::uint64_t off = rt.facts.embd_offset;
  // An embedding row holds 64 values, so this reads the first three rows. The offset is in bytes
  // from the start of the file, which works for both the blob and the host copy because the blob
  // is the file unchanged.
  auto got = dequant_any_dispatch(rt.pipelines.dequant_any_pipeline(), rt.device, rt.queue, rt.blob,
                                  static_cast<std::uint32_t>(off), 64 * 3, 0);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, floats_at(file_, off, 64 * 3));
}

TEST_F(StoriesLoad, PipelineSetIsCompleteAndInOrder) {
  const auto all = runtime_->pipelines.all();
  // The total is made up of 6 named pipelines at 0 to 5, 10 layer pipelines at 6 to 15, and 5 more
  // at 16 to 20. Adding or moving a pipeline shifts the fixed indices used below.
  ASSERT_EQ(all.size(), 21u);
  const std::vector<std::string> first{"Bindless Compute Pipeline", "Q4_0 Dequant Pipeline", "DequantAny Pipeline",
                                       "MatMul Pipeline",           "MatMul F32 Pipeline",   "RMSNorm Pipeline"};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(all[i].label(), first[i]);
  for (std::size_t i = 0; i < 10; ++i) {
    // Layer pipelines start at index 6 in the order of kLayerV1PipelineOrder, and that order's
    // names serve as both label suffix and entry point, so the two must stay in step.
    EXPECT_EQ(all[6 + i].label(), "Layer V1 Pipeline (" + std::string(kLayerV1PipelineOrder[i]) + ")");
    EXPECT_EQ(all[6 + i].entry_point(), kLayerV1PipelineOrder[i]);
  }
  EXPECT_EQ(all[16].label(), "LM Head Blob Pipeline");
  EXPECT_EQ(all[20].label(), "Helical Context Shift INT4 Pipeline");
  // Lookup by name must give the same pipeline as the list: index 13 is the eighth layer pipeline,
  // 6 + 7. An unknown name gives an empty handle, so a caller has to test the result before using
  // it.
  EXPECT_EQ(runtime_->pipelines.layer("main_ffn_down"), all[13]);
  EXPECT_FALSE(runtime_->pipelines.layer("main_unknown"));
}

TEST_F(StoriesLoad, ProbeReadsTheGgufMagicThroughTheBlob) {
  const GpuRuntime& rt = *runtime_;
  // The probe writes into a storage buffer that cannot be mapped for reading, as it lacks MapRead.
  // CopySrc is there so that the result can be copied to the staging buffer afterwards.
  auto out = rt.device.create_buffer({"probe out", 8, dv::usage::Storage | dv::usage::CopySrc, false});
  // Binding 0 is the blob's single chunk and binding 1 the output. Both start at offset 0 with no
  // explicit size.
  auto bg = rt.device.create_bind_group(
      {"probe", rt.pipelines.bindless_probe.layout, {{0, rt.blob.chunks[0], 0, std::nullopt}, {1, out, 0, std::nullopt}}});
  auto enc = rt.device.create_command_encoder({"probe"});
  auto pass = enc.begin_compute_pass({"probe", std::nullopt});
  pass.set_pipeline(rt.pipelines.bindless_probe.pipeline);
  pass.set_bind_group(0, bg);
  pass.dispatch_workgroups(1);
  pass.end();
  // The dispatch is submitted before the copy is encoded and submitted, so the copy sees the
  // probe's output.
  rt.queue.submit({enc.finish()});
  // Copy out through a staging buffer.
  auto staging = rt.device.create_buffer({"staging", 8, dv::usage::MapRead | dv::usage::CopyDst, false});
  auto enc2 = rt.device.create_command_encoder({"copy"});
  enc2.copy_buffer_to_buffer(out, 0, staging, 0, 8);
  rt.queue.submit({enc2.finish()});
  bool mapped = false;
  // The callback writes to a local by reference, so the wait below must finish while that local
  // still exists. The flag also tells a failed mapping from one that was never reported.
  staging.map_async(dv::MapMode::Read, 0, 8, [&](dv::MapStatus s) { mapped = s == dv::MapStatus::Success; });
  ASSERT_TRUE(rt.device.poll(dv::PollType::Wait));
  ASSERT_TRUE(mapped);
  // The range may be read only once the mapping has succeeded, which is why both asserts come
  // first.
  auto bytes = staging.mapped_range(0, 8);
  EXPECT_EQ(0, std::memcmp(bytes.data(), file_.data(), 8));  // "GGUF" and version 3
}

TEST_F(StoriesLoad, PreflightTablesHoldRopeAndNorms) {
  const GpuRuntime& rt = *runtime_;
  const spec::ModelSpec& s = rt.spec;
  ASSERT_EQ(s.n_ctx, 128u);
  // RoPE table: the metadata step's host table, uploaded unchanged.
  ASSERT_EQ(rt.rope_table_buffer.size(), s.n_ctx * s.rope_dim * 4);
  EXPECT_EQ(rt.rope_table_buffer.label(), "RoPE Cos/Sin Lookup Table");
  // Held once: the buffer reads the metadata's host table in place.
  EXPECT_TRUE(rt.rope_table_buffer.aliases_host_memory());
  EXPECT_EQ(read_f32(rt, rt.rope_table_buffer, 0, static_cast<std::uint32_t>(s.n_ctx * s.rope_dim)),
            rt.metadata->rope_table);

  // Norm bank: 4 slots per layer (llama), the final norm after the last
  // layer, each slot the file's weights.
  ASSERT_EQ(rt.norm_layout.slots_per_layer, 4u);
  // With 5 layers and 64 values per norm, the bank holds 5 * 4 + 1 = 21 slots, that is 1344 floats
  // or 5376 bytes. The extra slot is the final norm.
  ASSERT_EQ(rt.norm_bank.size(), (s.n_layer * 4 + 1) * s.n_embd * 4);
  const auto bank = read_f32(rt, rt.norm_bank, 0, static_cast<std::uint32_t>((s.n_layer * 4 + 1) * s.n_embd));
  // Slot i covers the values from i * n_embd up to (i + 1) * n_embd. A norm is found by layer * 4
  // plus its position within the layer.
  auto slot = [&](std::uint64_t i) {
    return std::vector<float>(bank.begin() + i * s.n_embd, bank.begin() + (i + 1) * s.n_embd);
  };
  auto weights = [&](const std::string& name) {
    return floats_at(file_, rt.tensors.tensor_offsets.at(name), s.n_embd);
  };
  EXPECT_EQ(slot(0), weights("blk.0.attn_norm.weight"));
  // Slot 13 is position 1 of layer 3, the norm before the feed-forward part. Choosing a layer
  // other than 0 catches a wrong stride, which slot 0 could not reveal.
  EXPECT_EQ(slot(4 * 3 + 1), weights("blk.3.ffn_norm.weight"));
  // Slot 10 is position 2 of layer 2. A norm the architecture lacks still keeps its place and is
  // filled with zeros, so the stride stays at 4 slots.
  EXPECT_EQ(slot(4 * 2 + 2), std::vector<float>(s.n_embd, 0.0f));  // no post norms in llama
  // With 5 layers this is slot 20, directly after the last layer's four.
  EXPECT_EQ(slot(s.n_layer * 4), weights("output_norm.weight"));
}

TEST_F(StoriesLoad, KvCacheHeadAndTokenFacts) {
  const GpuRuntime& rt = *runtime_;
  {
    // The cache is read under its own mutex, and the enclosing braces release the lock before the
    // head and tokenizer checks begin.
    std::lock_guard lock(rt.kv_cache->mutex);
    const KVCache& kv = rt.kv_cache->cache;
    EXPECT_EQ(kv.num_layers, 5u);
    EXPECT_EQ(kv.capacity, 128u);
    EXPECT_EQ(kv.kv_heads, 4u);
    EXPECT_EQ(kv.head_dim, 8u);
    // 128 positions * 4 heads * 8 values * 4 bytes is 16384 bytes for the keys of one layer. The K
    // buffer's size is compared with this figure below.
    EXPECT_EQ(kv.bytes_per_layer, 128u * 4 * 8 * 4);
    ASSERT_EQ(kv.k_buffers.size(), 5u);
    ASSERT_EQ(kv.v_buffers.size(), 5u);
    EXPECT_EQ(kv.k_buffers[4].label(), "KV_Cache_K_Layer_4");
    EXPECT_EQ(kv.v_buffers[0].label(), "KV_Cache_V_Layer_0");
    EXPECT_EQ(kv.k_buffers[0].size(), kv.bytes_per_layer);
    EXPECT_FALSE(kv.k_packed.has_value());
    EXPECT_EQ(kv.override_len, 0u);
  }

  ASSERT_TRUE(rt.head_f32.has_value());
  // The head comes from output.weight when the model has one and otherwise from the embedding
  // table, so the test works out the expected name in the same way.
  const std::string head = rt.tensors.tensor_offsets.count("output.weight") ? "output.weight" : "token_embd.weight";
  EXPECT_EQ(rt.head_f32->tensor, head);
  EXPECT_EQ(rt.head_f32->bytes, rt.spec.n_vocab * rt.spec.n_embd * 4);
  EXPECT_EQ(rt.head_f32->buffer.label(), "Output Head F32");
  // Last row of the head, decoded, is the file's F32 row.
  const std::uint64_t last = (rt.spec.n_vocab - 1) * rt.spec.n_embd;
  EXPECT_EQ(read_f32(rt, rt.head_f32->buffer, static_cast<std::uint32_t>(last * 4), 64),
            floats_at(file_, rt.tensors.tensor_offsets.at(head) + last * 4, 64));

  EXPECT_EQ(rt.facts.embd_type, 0u);
  EXPECT_EQ(rt.facts.embd_row_bytes, 64u * 4);
  EXPECT_EQ(rt.facts.embd_row_values, 64u);
  EXPECT_EQ(rt.facts.eos_id, 2u);
  EXPECT_FALSE(rt.facts.end_of_turn_id.has_value());
  auto ids = rt.tokenizer->encode("Once upon a time", true, false);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{1, 403, 407, 261, 378}));
  EXPECT_EQ(rt.canonical_path, fs::canonical(kStories));
  EXPECT_FALSE(rt.profile_sink);
}

// ---- Resident slot ---------------------------------------------------------

// The load's diagnostic lines are best-effort: with standard error
// unwritable (a full disk, a pipe whose reader left) the model still loads.
TEST(StoriesLoadConsole, UnwritableStandardErrorDoesNotFailTheLoad) {
  // Text already buffered is pushed out to the real standard error before the descriptor is
  // replaced; otherwise it would be written to the full device and lost.
  std::fflush(stderr);
  // Keeps a second descriptor for the real standard error so it can be put back afterwards. Both
  // descriptors are asserted before the redirect, so an early return cannot leave it in place.
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  // On Linux this device opens normally but fails each write with a no-space error, which imitates
  // a full disk without filling one.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ::dup2(full, 2);
  ::close(full);
  bool loaded = false;
  std::string failure;
  // An exception leaving this block would skip the restore and leave the rest of the test binary
  // without standard error. The outcome is therefore stored and checked after descriptor 2 is
  // back.
  try {
    auto r = load_gpu_runtime(kStories, 128);
    loaded = r.has_value();
    if (!r) failure = r.error().report();
  } catch (const std::exception& e) {
    failure = std::string("exception: ") + e.what();
  }
  // Failed writes set the stream's error flag, which stays set after the descriptor is restored,
  // so it has to be cleared explicitly.
  std::clearerr(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(loaded) << failure;
}

// The steps share one slot and depend on their order: a failed load, a first load, the same model
// again, then a different model.
TEST(ResidentSlot, ReuseConflictAndRetryAfterFailure) {
  TempDir dir;
  const fs::path a = write_fixture(dir.path(), "a.gguf");
  FixtureOptions other;
  // A different seed makes b a different model from a. The conflict step below needs two files
  // that are not the same model.
  other.seed = 7;
  const fs::path b = write_fixture(dir.path(), "b.gguf", other);
  // The directory has to exist because the path sub/../a.gguf used below is resolved through it.
  fs::create_directories(dir.path() / "sub");

  ResidentSlot slot;
  // A first load that fails (admission: a binding limit too small for any
  // layer window) leaves the slot empty.
  LoadOptions tiny;
  tiny.instance.cpu.limits.max_storage_buffer_binding_size = 256;
  auto failed = load_into_slot(slot, *canonical_model_path(a), 256, tiny);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Vellumar GPU load failed");
  EXPECT_FALSE(slot);

  auto first = load_into_slot(slot, *canonical_model_path(a), 256);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(*first, SlotOutcome::Loaded);
  ASSERT_TRUE(slot);
  // Kept as a plain pointer just to compare identity: reuse and conflict must both leave this very
  // object in the slot and not an equal replacement.
  const GpuRuntime* resident = slot.get();

  // The same file written differently reuses the resident model.
  auto again = canonical_model_path(dir.path() / "sub" / ".." / "a.gguf");
  ASSERT_TRUE(again);
  auto reuse = load_into_slot(slot, *again, 256);
  ASSERT_TRUE(reuse);
  EXPECT_EQ(*reuse, SlotOutcome::Reused);
  EXPECT_EQ(slot.get(), resident);

  // A conflict is an outcome and not an error: the result holds a value, so a caller that checks
  // for failure alone would miss that its model was not loaded.
  auto conflict = load_into_slot(slot, *canonical_model_path(b), 256);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(*conflict, SlotOutcome::Conflict);
  EXPECT_EQ(slot.get(), resident);
}

TEST(ResidentSlot, ContextAndPathErrors) {
  TempDir dir;
  auto missing = canonical_model_path(dir.path() / "none.gguf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Vellumar model file is unavailable");
  // The operating system's own text must not appear in the report, which gives the message checked
  // above instead.
  EXPECT_EQ(missing.error().report().find("No such file"), std::string::npos);

  // The registry context is lowered to the native one (256 here).
  const fs::path a = write_fixture(dir.path(), "a.gguf");
  // The result is the smaller of the request and the model's own context: 8192 is cut to 256,
  // while 100 is kept.
  EXPECT_EQ(*load_context(a, 8192), 256u);
  EXPECT_EQ(*load_context(a, 100), 100u);

  // A file the manifest check cannot read fails before the load proper (no
  // load context on the chain).
  const fs::path junk = dir.path() / "junk.gguf";
  std::ofstream(junk) << "not a model at all";
  ResidentSlot slot;
  auto r = load_into_slot(slot, junk, 256);
  ASSERT_FALSE(r);
  // The missing context message shows that the failure came before the load proper, unlike the
  // admission failure in the previous test. The error still has to carry an EngineError.
  EXPECT_EQ(r.error().report().find("Vellumar GPU load failed"), std::string::npos);
  EXPECT_NE(r.error().find<EngineError>(), nullptr);
}

// ---- Device failures ---------------------------------------------------------

TEST(LoadDeviceFailures, CodedErrorsInsideTheLoadContext) {
  TempDir dir;
  const fs::path a = write_fixture(dir.path(), "a.gguf");
  struct Case {
    const char* name;
    dv::FaultInjection faults;
    const char* code;
  };
  // Each fault set is built separately from the defaults, so a case contains nothing but the
  // failures set for it.
  dv::FaultInjection no_device;
  no_device.request_device = dv::RequestFault::Always;
  dv::FaultInjection oom;
  oom.out_of_memory_on_creation = 3;  // a blob chunk or preflight buffer
  dv::FaultInjection invalid;
  invalid.validation_on_creation = 20;  // somewhere in the pipeline set
  dv::FaultInjection both;
  // The validation fault has the lower creation number, 2 against 30, yet the expected code is out
  // of memory. The reported code follows the kind of failure, not which was set to come first.
  both.validation_on_creation = 2;
  both.out_of_memory_on_creation = 30;
  const Case cases[] = {
      {"no device", no_device, "gpu_device_unavailable"},
      {"out of memory", oom, "gpu_out_of_memory"},
      {"validation", invalid, "gpu_validation"},
      {"out of memory wins", both, "gpu_out_of_memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptions o;
    o.instance.cpu.faults = c.faults;
    auto r = load_gpu_runtime(a, 256, o);
    // Every case must fail inside the load context, so the outer message is the same for all and
    // the code found beneath it is what tells them apart.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Vellumar GPU load failed");
    EXPECT_EQ(engine_code(r.error()), c.code);
  }
}

TEST(LoadDeviceFailures, AdmissionAgainstTheAdapterRefuses) {
  TempDir dir;
  const fs::path a = write_fixture(dir.path(), "a.gguf");
  LoadOptions o;
  o.instance.cpu.limits.max_storage_buffers_per_shader_stage = 8;  // the layer kernels need 14
  auto r = load_gpu_runtime(a, 256, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Vellumar GPU load failed");
  EXPECT_NE(r.error().find<EngineError>(), nullptr);
}

TEST(LoadDeviceFailures, ChoosesDiscreteThenIntegratedThenFirst) {
  using T = dv::DeviceType;
  auto info = [](T t) {
    dv::AdapterInfo i;
    i.device_type = t;
    return i;
  };
  // The result is an index into the list and not a device type. The discrete adapter wins from the
  // last place, so kind counts before position.
  EXPECT_EQ(choose_adapter({info(T::Cpu), info(T::IntegratedGpu), info(T::DiscreteGpu)}), 2u);
  EXPECT_EQ(choose_adapter({info(T::Cpu), info(T::IntegratedGpu)}), 1u);
  // With neither a discrete nor an integrated adapter the first entry is taken whatever its type.
  // An empty list gives no index at all, which callers must handle.
  EXPECT_EQ(choose_adapter({info(T::VirtualGpu), info(T::Cpu)}), 0u);
  EXPECT_EQ(choose_adapter({}), std::nullopt);
}

TEST(LoadDeviceFailures, RequestedLimitsTakeThreeFromTheAdapter) {
  dv::Limits adapter;
  adapter.max_storage_buffer_binding_size = 123456;
  adapter.max_buffer_size = 999999;
  adapter.max_storage_buffers_per_shader_stage = 10;
  dv::Limits l = requested_limits(adapter);
  EXPECT_EQ(l.max_storage_buffer_binding_size, 123456u);
  EXPECT_EQ(l.max_buffer_size, 999999u);
  // The adapter offers 10 but the layer kernels need 14, so the request is raised to 14. It is the
  // larger of the two figures, as the 32 below confirms.
  EXPECT_EQ(l.max_storage_buffers_per_shader_stage, 14u);
  adapter.max_storage_buffers_per_shader_stage = 32;
  EXPECT_EQ(requested_limits(adapter).max_storage_buffers_per_shader_stage, 32u);
  // l still holds the first call's result, because changing the adapter afterwards does not touch
  // it. The values here are expected although the test never set them on the adapter.
  EXPECT_EQ(l.max_uniform_buffer_binding_size, 16384u);
  EXPECT_EQ(l.max_compute_workgroup_storage_size, 16352u);
}

// ---- Chunked blob --------------------------------------------------------------

TEST(ChunkedBlob, ModelSplitAcrossChunksReadsTheSameWeights) {
  TempDir dir;
  FixtureOptions o;
  // A wider model makes the file large enough for more than two chunks of 256 KiB, which the
  // assertion on the chunk count guards.
  o.hidden = 128;
  o.ffn = 256;
  const fs::path a = write_fixture(dir.path(), "big.gguf", o);
  const auto file = file_bytes(a);
  LoadOptions small;
  small.instance.cpu.limits.max_storage_buffer_binding_size = 256 * 1024;
  auto r = load_gpu_runtime(a, 256, small);
  ASSERT_TRUE(r) << r.error().report();
  const GpuRuntime& rt = **r;
  const std::uint64_t cb = 256 * 1024;
  ASSERT_EQ(rt.blob.chunk_bytes, cb);
  // Division rounded up: a file of 600000 bytes would need (600000 + 262143) / 262144 = 3 chunks.
  ASSERT_EQ(rt.blob.chunk_count, (file.size() + cb - 1) / cb);
  ASSERT_GT(rt.blob.chunk_count, 2u);
  for (std::uint64_t i = 0; i < rt.blob.chunk_count; ++i) {
    // All chunks are full except possibly the last, which holds what remains: for 600000 bytes,
    // 600000 - 2 * 262144 = 75712.
    EXPECT_EQ(rt.blob.chunks[i].size(), std::min(cb, file.size() - i * cb));
    EXPECT_EQ(rt.blob.chunks[i].label(), "GGUF Bindless Blob " + std::to_string(i));
  }
  // A run of F32 values across the first chunk boundary.
  const std::uint32_t start = static_cast<std::uint32_t>(cb - 64);
  auto got = dequant_any_dispatch(rt.pipelines.dequant_any_pipeline(), rt.device, rt.queue, rt.blob, start, 32, 0);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, floats_at(file, start, 32));
}

// upload_blob over a synthetic file: chunk sizes from the binding limit, and
// the word-alignment refusal before anything is created.
TEST(ChunkedBlob, ChunkSizesAndAlignmentRefusal) {
  testing::Gpu gpu;
  // The smallest model the upload accepts here: no layers, so the output norm is the one norm
  // tensor, with 4 floats at offset 0, and one context position whose table is the two values in
  // rope.
  spec::ModelSpec s;
  s.n_embd = 4;
  s.n_layer = 0;
  s.n_ctx = 1;
  s.rope_dim = 2;
  TensorDirectory t;
  t.tensor_offsets["output_norm.weight"] = 0;
  t.tensor_types["output_norm.weight"] = 0;
  t.tensor_dimensions["output_norm.weight"] = {4};
  const std::vector<float> rope{1.0f, 0.0f};
  struct Case {
    std::uint64_t file;
    std::uint32_t binding;
    std::vector<std::uint64_t> sizes;
  };
  const Case cases[] = {
      {4096, 4096, {4096}},
      {4100, 4096, {4096, 4}},
      {10000, 4000, {3840, 3840, 2320}},  // 4000 rounds down to 3840
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::byte> file(c.file, std::byte{0x11});
    auto up = upload_blob(gpu.dev, c.binding, file, nullptr, s, t, rope);
    ASSERT_TRUE(up) << up.error().message();
    std::vector<std::uint64_t> sizes;
    for (const auto& b : up->blob.chunks) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  const std::uint64_t before = gpu.dev.creation_count();
  // 4098 bytes are 1024 words and 2 bytes over, so the file does not end on a word boundary. The
  // creation count read beforehand must not move.
  std::vector<std::byte> odd(4098);
  auto refused = upload_blob(gpu.dev, 4096, odd, nullptr, s, t, rope);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "unsupported_file_alignment");
  EXPECT_EQ(gpu.dev.creation_count(), before);
}

// A file laid out with general.alignment 2 can put its F32 tensors two bytes
// past a word boundary, where the kernels' word reads would take the
// neighbouring bytes: such a model is refused at the load, not run with
// wrong norms.
TEST(ChunkedBlob, TensorsOffTheirWordBoundaryAreRefusedAtTheLoad) {
  TempDir dir;
  bool tried = false;
  // The padding string shifts the tensor data by its length before alignment to 2, so trying
  // lengths 0 to 3 should produce a start that is 2 past a word boundary. Other layouts are
  // skipped.
  for (std::size_t pad = 0; pad < 4 && !tried; ++pad) {
    auto w = FixtureModel::generate().writer();
    w.add("tarvik.test.pad", tarvik::testing::GgufValue::string(std::string(pad, 'p')));
    w.set_alignment(2);
    const auto image = w.build();
    if (image.tensor("output_norm.weight").data_start % 4 != 2) continue;
    // A file of 1002 bytes gets 2 more and one of 1000 gets none; the outer modulo turns 4 into 0.
    // Otherwise the load could refuse the file for its length and the tensor would never be
    // tested.
    w.set_trailing_bytes((4 - image.file_size % 4) % 4);  // the file itself a whole number of words
    tried = true;
    const fs::path path = dir.path() / "off.gguf";
    w.write_file(path);
    auto r = load_gpu_runtime(path, 64);
    ASSERT_FALSE(r);
    EXPECT_EQ(engine_code(r.error()), "unsupported_file_alignment") << r.error().report();
    // The code alone is not enough, because a file of odd length is refused with the same one. The
    // text ties the refusal to the alignment check.
    EXPECT_NE(r.error().report().find("is not four-byte aligned"), std::string::npos) << r.error().report();
  }
  // Without this the test would pass with nothing checked if no padding gave the wanted layout.
  ASSERT_TRUE(tried) << "no padding put the norms two bytes off";
}

// The capacity itself is allowed and one more is refused. A refused call leaves the earlier length
// in place.
TEST(KvCacheOverride, BoundedByCapacity) {
  KVCache kv;
  kv.capacity = 128;
  EXPECT_TRUE(kv.set_override_len(128));
  EXPECT_EQ(kv.override_len, 128u);
  auto r = kv.set_override_len(129);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "KV cache override overflow: 129 > 128");
  EXPECT_EQ(kv.override_len, 128u);
}

// ---- Output head decode -------------------------------------------------------------

// Decoded values agree with the kernels' block decoder (finite scales), and a
// count that is not a whole number of blocks is cut.
TEST(OutputHeadDecode, AgreesWithTheKernelDecoder) {
  const std::uint32_t types[] = {2, 8, 12, 13, 14};
  for (std::uint32_t type : types) {
    SCOPED_TRACE(type);
    const auto layout = *kernels::block_layout_of(type);
    const std::uint64_t cols = 512, rows = 3;
    auto data = tarvik::testing::random_tensor_data(type, {cols, rows}, 99 + type);
    // The tensor is placed 16 bytes into the file, so a decoder that ignored the offset would read
    // the zero prefix and fail the comparison.
    std::vector<std::byte> file(16 + data.size());
    std::memcpy(file.data() + 16, data.data(), data.size());
    // 512 * 3 - 5 = 1531 values, which ends inside the last block. The decoder has to return
    // exactly that many and not round up to a whole block.
    const std::uint64_t count = cols * rows - 5;
    auto got = decode_head_tensor(file, 16, count, type, "output.weight");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), count);
    const std::uint32_t slot = kernels::formula_index_of(type);
    std::vector<float> expect(cols * rows);
    // The expected values are decoded block by block over the full tensor and then cut to the
    // count. For blocks of 256 values this is 1536 / 256 = 6 blocks.
    for (std::uint64_t b = 0; b < cols * rows / layout.block_elems; ++b) {
      kernels::decode_block(slot, data.data() + b * layout.block_bytes, expect.data() + b * layout.block_elems);
    }
    expect.resize(count);
    EXPECT_EQ(*got, expect);
  }
}

TEST(OutputHeadDecode, RefusalsCarryTheirTexts) {
  std::vector<std::byte> file(4096);
  // F16 and Q5_0 heads are refused even though layers may use them.
  for (std::uint32_t t : {1u, 6u}) {
    auto r = decode_head_tensor(file, 0, 64, t, "output.weight");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unsupported quant type " + std::to_string(t) + " for output head tensor 'output.weight'");
  }
  // 256 values of this type take 8 blocks of 18 bytes, 144 in all, so they would end at 4144, past
  // the 4096 bytes. The wording of the bounds error depends on the type, and each variant is
  // pinned here.
  EXPECT_EQ(decode_head_tensor(file, 4000, 256, 2, "h").error().message(),
            "Fixture error: Tensor data extends beyond file");
  EXPECT_EQ(decode_head_tensor(file, 4000, 256, 8, "h").error().message(),
            "Fixture error: Q8_0 tensor data extends beyond file");
  // One block of 256 values takes 210 bytes, which gives the computed end of 3900 + 210 = 4110.
  EXPECT_EQ(decode_head_tensor(file, 3900, 256, 14, "h").error().message(),
            "Tensor bounds error: h type Q6_K (14) extends beyond file (computed end: 4110, file size: 4096). "
            "Check GGUF file integrity or tensor metadata");

  // A Q4_K head whose second block has an infinite d names that block.
  auto data = tarvik::testing::random_tensor_data(12, {256, 3}, 5);
  // Each block takes 144 bytes, so byte 144 starts block 1, whose first two bytes are d. Stored
  // low byte first, 00 7C is 0x7C00. The dmin value is random, so the expected text stops before
  // it.
  data[144 + 0] = 0x00;
  data[144 + 1] = 0x7C;  // +inf as f16
  std::vector<std::byte> q(data.size());
  std::memcpy(q.data(), data.data(), data.size());
  auto r = decode_head_tensor(q, 0, 768, 12, "output.weight");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Dequantization failed for tensor 'output.weight' type Q4_K (12): "
                                             "block_idx=1: non-finite d/dmin: d=inf dmin="));

  // Q6_K has no finiteness check: a NaN scale decodes without error.
  auto q6 = tarvik::testing::random_tensor_data(14, {256, 1}, 6);
  // The scale is the last two bytes of the 210-byte block. 0x7E01 has all exponent bits set and a
  // nonzero fraction, which makes it a NaN, and multiplying by it makes the decoded values NaN
  // too.
  q6[208] = 0x01;
  q6[209] = 0x7E;  // NaN as f16
  std::vector<std::byte> f6(q6.size());
  std::memcpy(f6.data(), q6.data(), q6.size());
  auto nan_head = decode_head_tensor(f6, 0, 256, 14, "output.weight");
  ASSERT_TRUE(nan_head);
  EXPECT_TRUE(std::isnan((*nan_head)[0]));
}

// A quantised tied head: the F32 head buffer holds the decoded embedding.
TEST(OutputHeadLoad, QuantisedTiedHeadIsDecodedIntoItsBuffer) {
  TempDir dir;
  FixtureOptions o;
  o.tied_embeddings = true;
  o.types["token_embd"] = tarvik::testing::kGgmlQ8_0;
  const fs::path a = write_fixture(dir.path(), "tied_q8.gguf", o);
  auto r = load_gpu_runtime(a, 256);
  ASSERT_TRUE(r) << r.error().report();
  const GpuRuntime& rt = **r;
  ASSERT_TRUE(rt.head_f32.has_value());
  EXPECT_EQ(rt.head_f32->tensor, "token_embd.weight");
  // The recorded type is that of the source tensor, although the buffer itself holds F32 values.
  EXPECT_EQ(rt.head_f32->ggml_type, 8u);
  const auto file = file_bytes(a);
  const std::uint64_t n = rt.spec.n_vocab * rt.spec.n_embd;
  // The expected values come from the host decoder applied to the same file bytes, so this test
  // checks the upload and the choice of tensor; the decoder's own arithmetic is covered by the
  // decode tests.
  auto expect = decode_head_tensor(file, rt.tensors.tensor_offsets.at("token_embd.weight"), n, 8, "token_embd.weight");
  ASSERT_TRUE(expect);
  EXPECT_EQ(read_f32(rt, rt.head_f32->buffer, 0, static_cast<std::uint32_t>(n)), *expect);
}

TEST(OutputHeadLoad, TiedEmbeddingsAndDeviceFallback) {
  TempDir dir;
  FixtureOptions o;
  o.tied_embeddings = true;
  const fs::path a = write_fixture(dir.path(), "tied.gguf", o);
  auto meta = load_bindless_metadata(a, 256);
  ASSERT_TRUE(meta) << meta.error().message();
  testing::Gpu gpu;
  dv::Limits limits = gpu.dev.limits();
  // The result has three outcomes: an error, success with a buffer, and success without one. That
  // is why the outer result is checked before the optional inside it.
  auto head = load_output_head_f32(gpu.dev, limits, a.string(), meta->file.bytes(), meta->model->spec, meta->tensors);
  ASSERT_TRUE(head) << head.error().message();
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->tensor, "token_embd.weight");

  // A head larger than the device's binding size is not copied; no error.
  limits.max_storage_buffer_binding_size = 1024;
  const std::uint64_t created = gpu.dev.creation_count();
  auto fallback = load_output_head_f32(gpu.dev, limits, a.string(), meta->file.bytes(), meta->model->spec, meta->tensors);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_FALSE(fallback->has_value());
  EXPECT_EQ(gpu.dev.creation_count(), created);

  // A model with neither head tensor.
  TensorDirectory none = meta->tensors;
  // The tied model has no output.weight, so removing this entry leaves no head tensor. Erasing it
  // from the type table is enough to make the lookup fail, even though its offset stays in the
  // directory.
  none.tensor_types.erase("token_embd.weight");
  auto missing = load_output_head_f32(gpu.dev, limits, a.string(), meta->file.bytes(), meta->model->spec, none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Neither output.weight nor token_embd.weight found in model");
}

// A head that will not be copied is still decoded for its checks: a Q4_K
// head with a broken block scale fails the load on either path.
TEST(OutputHeadLoad, ChecksRunWhenTheHeadDoesNotFit) {
  TempDir dir;
  FixtureOptions o;
  // A width of 256 makes each row a whole number of 256-value blocks.
  o.hidden = 256;
  o.ffn = 256;
  o.types["output"] = tarvik::testing::kGgmlQ4_K;
  const fs::path a = write_fixture(dir.path(), "q4k.gguf", o);
  // The offset is taken from a first metadata load that ends with its scope, so the file is no
  // longer held by it while its bytes are being changed.
  std::uint64_t head_offset = 0;
  {
    auto meta = load_bindless_metadata(a, 256);
    ASSERT_TRUE(meta) << meta.error().message();
    head_offset = meta->tensors.tensor_offsets.at("output.weight");
  }
  {
    // Opening for both reading and writing keeps the existing contents, where writing alone would
    // truncate the file. The closing brace flushes and closes the stream before the metadata is
    // loaded again.
    std::fstream f(a, std::ios::binary | std::ios::in | std::ios::out);
    // Block 2 starts 2 * 144 = 288 bytes into the head, and skipping the two bytes of d gives 290.
    f.seekp(static_cast<std::streamoff>(head_offset + 2 * 144 + 2));  // dmin of block 2
    const char inf[2] = {0x00, 0x7C};
    f.write(inf, 2);
  }
  auto meta = load_bindless_metadata(a, 256);
  ASSERT_TRUE(meta) << meta.error().message();
  testing::Gpu gpu;
  // The first limit is the device's own; the second is too small for this head. The same error
  // must come back both times, so a bad head is not hidden by the path that skips the copy.
  for (std::uint32_t binding : {gpu.dev.limits().max_storage_buffer_binding_size, 1024u}) {
    SCOPED_TRACE(binding);
    dv::Limits limits = gpu.dev.limits();
    limits.max_storage_buffer_binding_size = binding;
    auto r = load_output_head_f32(gpu.dev, limits, a.string(), meta->file.bytes(), meta->model->spec, meta->tensors);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("type Q4_K (12): block_idx=2: non-finite d/dmin: d="));
    EXPECT_THAT(r.error().message(), HasSubstr("dmin=inf"));
  }
}

// ---- Profiling -------------------------------------------------------------------------

std::vector<nlohmann::json> json_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(LoadProfiling, LoadStartAndEndRecords) {
  TempDir dir;
  const fs::path a = write_fixture(dir.path(), "a.gguf");
  const fs::path log = dir.path() / "profile.jsonl";
  ScopedEnv on("VELLUMAR_TRACE_TIMING", "1");
  ScopedEnv path("VELLUMAR_TRACE_TIMING_PATH", log.c_str());
  ScopedEnv gpu("VELLUMAR_TRACE_TIMING_GPU", nullptr);

  auto ok = load_gpu_runtime(a, 256);
  ASSERT_TRUE(ok) << ok.error().report();
  ASSERT_TRUE((*ok)->profile_sink);
  // Kept so that the records can be matched to this load, and so that the failing load can be
  // shown to get a later id.
  const std::uint64_t id = (*ok)->runtime_id;
  EXPECT_EQ((*ok)->profile_sink->adapter().first, "Vellumar CPU");

  // A failing load (no device) still ends its span, with status "error".
  LoadOptions broken;
  broken.instance.cpu.faults.request_device = dv::RequestFault::Always;
  ASSERT_FALSE(load_gpu_runtime(a, 256, broken));

  const auto lines = json_lines(log);
  // Two loads write a start and an end each, so index 2 is the failing load's start. The first
  // runtime is still alive here, so its records have to reach the file without waiting for its
  // destruction.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["event"], "load_start");
  EXPECT_EQ(lines[0]["runtime_id"], id);
  EXPECT_EQ(lines[1]["event"], "load_end");
  EXPECT_EQ(lines[1]["status"], "complete");
  EXPECT_EQ(lines[1]["schema"], "vellumar.profile.v1");
  EXPECT_EQ(lines[3]["event"], "load_end");
  EXPECT_EQ(lines[3]["status"], "error");
  EXPECT_GT(lines[3]["runtime_id"].get<std::uint64_t>(), id);
}

// The environment screen runs inside the load: experimental kernel switches
// and the 4-bit KV state refuse it; other values change nothing.
TEST(LoadEnvironment, ScreenedSwitches) {
  TempDir dir;
  const fs::path a = write_fixture(dir.path(), "a.gguf");
  struct Case {
    const char* name;
    const char* value;
    const char* code;  // nullptr: the load succeeds
  };
  const Case cases[] = {
      {"VELLUMAR_EXPERIMENTAL_STAGED_FFN", "yes", nullptr},
      {"VELLUMAR_EXPERIMENTAL_STAGED_FFN", "TRUE", "unsupported_kernel_configuration"},
      {"VELLUMAR_EXPERIMENTAL_COOPERATIVE_QKV", "1", "unsupported_kernel_configuration"},
      {"TARVIK_KV_QUANT", "int4", "unsupported_state_precision"},
      {"TARVIK_KV_QUANT", "f32", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Declared inside the loop so that one case's setting is gone before the next begins; two
    // variables appear in more than one case.
    ScopedEnv env(c.name, c.value);
    auto r = load_gpu_runtime(a, 256);
    if (c.code == nullptr) {
      ASSERT_TRUE(r) << r.error().report();
      // An accepted value must leave the load as it was: the full set of 21 pipelines and no
      // packed keys.
      EXPECT_EQ((*r)->pipelines.all().size(), 21u);
      EXPECT_FALSE((*r)->kv_cache->cache.k_packed.has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Vellumar GPU load failed");
      EXPECT_EQ(engine_code(r.error()), c.code);
    }
  }
}

// With timestamps requested, a refused feature request is retried without
// features and the sink records why timing is missing.
TEST(LoadProfiling, TimestampFeatureRetry) {
  TempDir dir;
  const fs::path a = write_fixture(dir.path(), "a.gguf");
  ScopedEnv on("VELLUMAR_TRACE_TIMING", "1");
  ScopedEnv path("VELLUMAR_TRACE_TIMING_PATH", (dir.path() / "p.jsonl").c_str());
  ScopedEnv gpu("VELLUMAR_TRACE_TIMING_GPU", nullptr);
  LoadOptions o;
  // This fault refuses a device request that asks for features, so a successful load can only come
  // from the second attempt without them.
  o.instance.cpu.faults.request_device = dv::RequestFault::WithFeatures;
  auto r = load_gpu_runtime(a, 256, o);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ((*r)->profile_sink->timing_status(), observe::MissingTiming::DeviceFeatureRequestFailed);
  EXPECT_EQ((*r)->device.features() & dv::feature::TimestampQuery, 0u);

  // GPU timing off: the feature is never requested, so nothing is retried.
  ScopedEnv off("VELLUMAR_TRACE_TIMING_GPU", "0");
  // The same fault is still set, so a request with features would fail again and leave a status.
  // An empty status shows that no such request was made.
  auto plain = load_gpu_runtime(a, 256, o);
  ASSERT_TRUE(plain) << plain.error().report();
  EXPECT_EQ((*plain)->profile_sink->timing_status(), std::nullopt);

  // An adapter without the feature: not requested either.
  ScopedEnv on_again("VELLUMAR_TRACE_TIMING_GPU", "1");
  // Copying o keeps the fault in place, so the missing adapter feature is the one difference from
  // the first load, and the empty status must come from that.
  LoadOptions bare = o;
  bare.instance.cpu.timestamp_feature = false;
  auto no_feature = load_gpu_runtime(a, 256, bare);
  ASSERT_TRUE(no_feature) << no_feature.error().report();
  EXPECT_EQ((*no_feature)->profile_sink->timing_status(), std::nullopt);
}

}  // namespace
}  // namespace vellumar
