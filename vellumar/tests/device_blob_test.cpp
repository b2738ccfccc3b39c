// Blob slots, the DequantAny dispatch over a chunked blob, the Layer V1
// pipeline constructor, the K-quant scale unpacking and the core error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "device_test_util.hpp"
#include "vellumar/core_error.hpp"
#include "vellumar/device/blob.hpp"
#include "vellumar/kernels/blocks.hpp"
#include "vellumar/kernels/standalone.hpp"
#include "vellumar_observe/quant_formula.hpp"

namespace {

namespace dv = vellumar::device;
namespace kn = vellumar::kernels;
using vellumar::testing::Gpu;
using vellumar::testing::R;
using vellumar::testing::RW;
using vellumar::testing::U;

// A resident blob cut into chunks of `chunk_bytes`, as the upload does.
vellumar::ResidentBlob make_blob(Gpu& gpu, const std::vector<std::uint8_t>& bytes, std::uint64_t chunk_bytes) {
  vellumar::ResidentBlob blob;
  blob.chunk_bytes = chunk_bytes;
  blob.blob_bytes = bytes.size();
  for (std::uint64_t off = 0; off < bytes.size(); off += chunk_bytes) {
    const auto n = std::min<std::uint64_t>(chunk_bytes, bytes.size() - off);
    blob.chunks.push_back(gpu.dev.create_buffer_init(
        {"GGUF Bindless Blob " + std::to_string(blob.chunks.size()),
         std::as_bytes(std::span<const std::uint8_t>(bytes.data() + off, n)),
         dv::usage::Storage | dv::usage::CopyDst | dv::usage::CopySrc}));
  }
  blob.chunk_count = blob.chunks.size();
  // The 1 MiB placeholder, or less when the binding limit is smaller.
  const std::uint64_t dummy = std::min<std::uint64_t>(1 << 20, gpu.dev.limits().max_storage_buffer_binding_size);
  blob.placeholder = gpu.dev.create_buffer({"GGUF Dummy Blob", dummy, dv::usage::Storage, false});
  return blob;
}

vellumar::DequantAnyPipeline dequant_pipeline(Gpu& gpu) {
  std::vector<dv::BindGroupLayoutEntry> entries = {R(0), RW(1), U(2)};
  for (std::uint32_t b = 10; b <= 16; ++b) entries.push_back(R(b));
  auto layout = gpu.dev.create_bind_group_layout({"DequantAny Layout", entries});
  auto mod = gpu.dev.create_shader_module({"DequantAny Shader", kn::dequant_any_source()});
  auto pl = gpu.dev.create_pipeline_layout({"DequantAny Pipeline Layout", {layout}, 0});
  return {gpu.dev.create_compute_pipeline({"DequantAny Pipeline", pl, mod, "main", true}), layout};
}

TEST(BlobSlots, WindowAndUnwindowedBindings) {
  Gpu gpu;
  const auto blob = make_blob(gpu, std::vector<std::uint8_t>(10 * 256, 1), 256);
  ASSERT_EQ(blob.chunk_count, 10u);
  // A window of three chunks from chunk 4: slots 3 to 7 bind the placeholder.
  auto slots = vellumar::blob_bindings(blob, vellumar::BindingWindow{4, 3, 10, 64});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(slots[i], i < 3 ? blob.chunks[4 + i] : blob.placeholder) << i;
  // A window running past the last chunk binds the placeholder there.
  slots = vellumar::blob_window_bindings(8, 4, blob);
  EXPECT_EQ(slots[1], blob.chunks[9]);
  EXPECT_EQ(slots[2], blob.placeholder);
  // Without a window: chunks 0 to 7 (a blob of more needs a window).
  slots = vellumar::blob_bindings(blob, std::nullopt);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(slots[i], blob.chunks[i]);
  const auto small = make_blob(gpu, std::vector<std::uint8_t>(2 * 256, 1), 256);
  slots = vellumar::blob_bindings(small, std::nullopt);
  EXPECT_EQ(slots[1], small.chunks[1]);
  EXPECT_EQ(slots[2], small.placeholder);
  std::vector<dv::BindGroupEntry> entries;
  vellumar::append_blob_entries(entries, slots);
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].binding, 0u);
  EXPECT_EQ(entries[7].binding, 16u);
}

TEST(DequantAnyDispatch, DecodesSpansAcrossChunksExactly) {
  // A small binding limit forces chunking: 1 KiB chunks, spans crossing
  // chunk boundaries, every format against the reference formulas.
  dv::CpuBackendOptions opt;
  opt.limits.max_storage_buffer_binding_size = 1024;
  Gpu gpu(opt);
  std::mt19937 rng(2);
  std::vector<std::uint8_t> bytes(6 * 1024);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // Moderate finite half scales at the block starts used below.
  auto set_half = [&](std::size_t off) {
    bytes[off] = 0x00;
    bytes[off + 1] = static_cast<std::uint8_t>(0x30 + rng() % 8);
  };
  struct Case {
    std::uint32_t type, offset, count;
  };
  const Case cases[] = {{2, 1000, 65}, {8, 2040, 64}, {14, 900, 256}, {12, 3000, 250}, {1, 1020, 9}, {0, 4092, 5}};
  for (const auto& c : cases) {
    const auto* f = vellumar::observe::find_quant_formula(c.type);
    for (std::uint32_t k = 0; k * f->block_elems < c.count; ++k) {
      const std::size_t blk = c.offset + k * f->block_bytes;
      if (c.type == 14) set_half(blk + 208);
      if (c.type == 2 || c.type == 8 || c.type == 12) set_half(blk);
      if (c.type == 12) set_half(blk + 2);
    }
  }
  const auto blob = make_blob(gpu, bytes, 1024);
  const auto pipes = dequant_pipeline(gpu);
  for (const auto& c : cases) {
    auto got = vellumar::dequant_any_dispatch(pipes, gpu.dev, gpu.queue, blob, c.offset, c.count, c.type);
    ASSERT_TRUE(got.has_value()) << c.type << ": " << got.error();
    ASSERT_TRUE(gpu.uncaptured.empty()) << gpu.uncaptured[0].message();
    ASSERT_EQ(got->size(), c.count);
    const auto* f = vellumar::observe::find_quant_formula(c.type);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const std::size_t blk = c.offset + (i / f->block_elems) * f->block_bytes;
      float want = f->decode(std::span<const std::uint8_t>(bytes.data() + blk, f->block_bytes), i % f->block_elems);
      if (c.type == 1 && !std::isfinite(want)) want = 0.0f;  // the kernels' half rule for exponent 31
      ASSERT_EQ(vellumar::testing::bits((*got)[i]), vellumar::testing::bits(want)) << c.type << " " << i;
    }
  }
  EXPECT_TRUE(gpu.uncaptured.empty());
}

TEST(DequantAnyDispatch, SpansAtEveryHalfWordOffset) {
  // Embedding rows of odd block counts start two bytes past a word: every
  // format at a word offset, two bytes past one and the next word, with
  // spans crossing the 1 KiB chunk boundary.
  dv::CpuBackendOptions opt;
  opt.limits.max_storage_buffer_binding_size = 1024;
  Gpu gpu(opt);
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes(4 * 1024);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  const auto blob = make_blob(gpu, bytes, 1024);
  const auto pipes = dequant_pipeline(gpu);
  for (const std::uint32_t type : {0u, 1u, 2u, 6u, 8u, 12u, 13u, 14u}) {
    const auto* f = vellumar::observe::find_quant_formula(type);
    ASSERT_NE(f, nullptr) << type;
    // At most 256 values: the output binding stays within the 1 KiB limit.
    const auto count = static_cast<std::uint32_t>(f->block_elems == 1 ? 40 : std::min<std::size_t>(256, 2 * f->block_elems));
    for (const std::uint32_t offset : {1000u, 1002u, 1004u}) {
      // Moderate finite half scales where this span's blocks start.
      std::vector<std::uint8_t> data = bytes;
      for (std::uint32_t k = 0; f->block_elems > 1 && k * f->block_elems < count; ++k) {
        const std::size_t blk = offset + k * f->block_bytes;
        for (std::size_t h : {std::size_t{0}, std::size_t{2}, f->block_bytes - 2}) {
          data[blk + h] = 0x00;
          data[blk + h + 1] = 0x34;
        }
      }
      const auto local = make_blob(gpu, data, 1024);
      auto got = vellumar::dequant_any_dispatch(pipes, gpu.dev, gpu.queue, local, offset, count, type);
      if (type == 0 && offset % 4 != 0) {
        // F32 values are read in whole words.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "dequant span offset 1002 is not aligned for quant type 0");
        continue;
      }
      ASSERT_TRUE(got.has_value()) << type << "@" << offset << ": " << got.error();
      ASSERT_TRUE(gpu.uncaptured.empty()) << gpu.uncaptured[0].message();
      ASSERT_EQ(got->size(), count);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t blk = offset + (i / f->block_elems) * f->block_bytes;
        float want = f->decode(std::span<const std::uint8_t>(data.data() + blk, f->block_bytes), i % f->block_elems);
        if (type != 0 && !std::isfinite(want)) want = 0.0f;  // the kernels' half rule for exponent 31
        ASSERT_EQ(vellumar::testing::bits((*got)[i]), vellumar::testing::bits(want))
            << "type " << type << " offset " << offset << " value " << i;
      }
    }
  }
  auto odd = vellumar::dequant_any_dispatch(pipes, gpu.dev, gpu.queue, blob, 1001, 32, 8);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "dequant span offset 1001 is not aligned for quant type 8");
  EXPECT_TRUE(gpu.uncaptured.empty());
}

TEST(DequantAnyDispatch, RefusalsAndDeviceFailures) {
  Gpu gpu;
  const auto blob = make_blob(gpu, std::vector<std::uint8_t>(4 * 256, 0), 256);
  const auto pipes = dequant_pipeline(gpu);
  auto r = vellumar::dequant_any_dispatch(pipes, gpu.dev, gpu.queue, blob, 0, 32, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "dequant tensor span exceeds window capacity: unknown quant type 3 for dequant window");
  r = vellumar::dequant_any_dispatch(pipes, gpu.dev, gpu.queue, blob, 1000, 64, 8);  // ends in chunk 4
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "dequant tensor span exceeds window capacity: window [3, 5) exceeds total_resident_chunks 4");

  dv::FaultInjection f;
  f.fail_map_after = "";  // the dispatch's encoder has no label
  gpu.dev.inject_faults(f);
  r = vellumar::dequant_any_dispatch(pipes, gpu.dev, gpu.queue, blob, 0, 32, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "DequantAny hot staging map failed");

  gpu.dev.lose("reset");
  r = vellumar::dequant_any_dispatch(pipes, gpu.dev, gpu.queue, blob, 0, 32, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "GPU device lost during readback poll");
}

TEST(LayerV1Pipeline, LabelAndEntryPoint) {
  Gpu gpu;
  auto src = std::make_shared<dv::ShaderSource>(*kn::dequant_any_source());
  src->identity = "sh_layer_v1.wgsl";
  src->entry_points.emplace("main_attn_norm", src->entry_points.at("main"));
  auto mod = gpu.dev.create_shader_module({"Layer V1 Shader", src});
  std::vector<dv::BindGroupLayoutEntry> entries = {R(0), RW(1), U(2)};
  for (std::uint32_t b = 10; b <= 16; ++b) entries.push_back(R(b));
  auto layout = gpu.dev.create_bind_group_layout({"Layer V1 Layout", entries});
  auto pl = gpu.dev.create_pipeline_layout({"Layer V1 Pipeline Layout", {layout}, 0});
  auto p = vellumar::create_layer_v1_pipeline(gpu.dev, pl, mod, "main_attn_norm");
  EXPECT_EQ(p.label(), "Layer V1 Pipeline (main_attn_norm)");
  EXPECT_EQ(p.entry_point(), "main_attn_norm");
  gpu.dev.push_error_scope(dv::ErrorFilter::Validation);
  vellumar::create_layer_v1_pipeline(gpu.dev, pl, mod, "main_qkv");
  EXPECT_TRUE(gpu.dev.pop_error_scope().has_value());
}

TEST(KQuantScales, UnpackingOfAllSubBlocks) {
  const std::array<std::uint8_t, 12> s = {0xC1, 0x42, 0x83, 0x04, 0x85, 0xC6, 0x47, 0x08, 0x9A, 0x3B, 0xFC, 0x0D};
  // j < 4: low six bits of bytes j and j + 4.
  EXPECT_EQ(vellumar::q4_k::scale_min(0, s), (vellumar::KScaleMin{0x01, 0x05}));
  // j >= 4: low nibble of byte j + 4 with the top bits of byte j - 4, and
  // the high nibble of byte j + 4 with the top bits of byte j.
  EXPECT_EQ(vellumar::q4_k::scale_min(4, s), (vellumar::KScaleMin{0x0A | (3 << 4), 0x09 | (2 << 4)}));
  for (std::size_t j = 0; j < 8; ++j) {
    const auto ref = vellumar::observe::k_scale_min(j, s);
    EXPECT_EQ(vellumar::q5_k::scale_min(j, s), (vellumar::KScaleMin{ref.scale, ref.min})) << j;
  }
  EXPECT_THROW(vellumar::q4_k::scale_min(8, s), std::out_of_range);
}

TEST(CoreErrors, HostTensorShapeCheck) {
  auto ok = vellumar::HostTensor::create(std::vector<float>(12, 1.0f), {3, 4});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->shape(), (std::vector<std::size_t>{3, 4}));
  auto bad = vellumar::HostTensor::create(std::vector<float>(10, 1.0f), {3, 4});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "Shape mismatch for tensor 'new_tensor': expected [12], got [10]. Verify model architecture matches GGUF "
            "metadata");
  EXPECT_EQ(bad.error().debug(), "ShapeMismatch { tensor: \"new_tensor\", expected: [12], got: [10] }");
  EXPECT_TRUE(vellumar::HostTensor::create({5.0f}, {}).has_value());  // empty shape: one element
  // Carried through a load's error chain.
  tarvik::Result<int> chained = tarvik::unexpected(bad.error());
  EXPECT_NE(chained.error().find<vellumar::CoreError>(), nullptr);
}

}  // namespace
