// The GPU model load: canonical path, resident-slot test, manifest check,
// then the model load proper (profiling sink, metadata, adapter, admission,
// device, tokenizer check, upload, pipelines, output head, KV cache, token
// facts) into a new GpuRuntime.
#include "vellumar/runtime/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "tarviktok/manifest.hpp"
#include "vellumar/admission.hpp"
#include "vellumar/backend/bindless/layer_table.hpp"
#include "vellumar/backend/bindless/load_checks.hpp"
#include "vellumar/backend/bindless/loader.hpp"
#include "vellumar/chunk_plan.hpp"
#include "vellumar/console.hpp"
#include "vellumar/kernels/blocks.hpp"
#include "vellumar/manifest_check.hpp"
#include "vellumar_observe/profiling.hpp"

namespace vellumar {

namespace {

using tarvik::Error;
using tarvik::unexpected;

// Turns an EngineError into the tarvik::Error that the Result types here carry, so steps that fail
// with an EngineError can return it directly.
tarvik::Error engine(const EngineError& e) { return e.to_error(); }

// Picks the four limits that admit_plan tests. The values are positional, so their order must
// match AdmissionLimits. The load uses it twice, for the adapter and then for the device.
AdmissionLimits admission_limits(const device::Limits& l) {
  return {l.max_storage_buffer_binding_size, l.max_buffer_size, l.max_storage_buffers_per_shader_stage,
          l.max_compute_invocations_per_workgroup};
}

// Divides by 2^20, so 1,610,612,736 bytes print as 1536 MB. Used for console text only, not for
// sizing.
double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Steps 5 to 21 without the outer context.
tarvik::Result<std::shared_ptr<GpuRuntime>> bring_up(const std::filesystem::path& path, std::uint64_t context,
                                                     const LoadOptions& options) {
  // 5. Profiling sink and span (only with VELLUMAR_TRACE_TIMING=1).
  std::shared_ptr<observe::ProfileSink> sink = observe::ProfileSink::from_env();
  // Stays empty without a sink. Every early return below leaves it without set_success, which is
  // called only once the runtime is fully assembled.
  std::optional<observe::LoadSpan> span;
  if (sink) {
    sink->write_load_start();
    span.emplace(sink);
  }

  // 6. The path as display text, for the load's lines and the head step.
  const std::string path_text = path.string();

  // 7. Metadata: map, validation, tokenizer, layer table, spec, RoPE tables.
  auto loaded = load_bindless_metadata(path, context);
  if (!loaded) return unexpected(engine(loaded.error()));
  // Moved into shared ownership before any reference is taken: spec and the file view below point
  // into this object, and the finished runtime keeps it alive.
  auto meta = std::make_shared<BindlessMetadata>(std::move(*loaded));
  const spec::ModelSpec& spec = meta->model->spec;

  // 8-9. Instance and adapter.
  device::Instance instance(options.instance);
  const std::vector<device::Adapter> adapters = instance.enumerate_adapters();
  // Kept parallel to adapters, so the one index from choose_adapter is valid in both vectors.
  std::vector<device::AdapterInfo> infos;
  infos.reserve(adapters.size());
  for (const auto& a : adapters) infos.push_back(a.info());
  const auto chosen = choose_adapter(infos);
  if (!chosen) return unexpected(engine(EngineError::device("gpu_unavailable", "No GPU adapter found")));
  const device::Adapter& adapter = adapters[*chosen];
  const device::AdapterInfo& info = infos[*chosen];
  console_line("[GpuRuntime] Selected adapter: {} ({}, backend={})\n", info.name,
               device::device_type_name(info.device_type), device::backend_name(info.backend));

  // 10. Admission against the adapter's limits.
  const device::Limits adapter_limits = adapter.limits();
  // Tested before a device is requested, so a model the adapter cannot take fails early.
  if (auto a = admit_plan(*meta->model, admission_limits(adapter_limits)); !a) return unexpected(engine(a.error()));

  // 11. Chunk plan against the adapter.
  // The size of the bytes read at step 7, not the file's current size.
  const std::uint64_t file_size = meta->file.size();
  // This plan feeds the buffer check and the message below. upload_blob is given the device's
  // binding limit, not the plan.
  auto plan = compute_chunk_plan(file_size, adapter_limits.max_storage_buffer_binding_size);
  if (!plan) return unexpected(engine(plan.error()));
  // The binding limit and the buffer limit are separate: a 2 GiB chunk that fits the first is
  // still refused when max_buffer_size is 1 GiB.
  if (plan->chunk_bytes > adapter_limits.max_buffer_size) {
    return unexpected(engine(EngineError::device("device_limit", "blob chunk exceeds device buffer limit")));
  }
  if (plan->chunk_count > 1) {
    console_line(
                 "[GpuRuntime] Model ({:.0f} MB) exceeds chunk size: using {}-chunk bindless split ({} MB each, "
                 "binding limit {:.0f} MB)\n",
                 mb(file_size), plan->chunk_count, mb(plan->chunk_bytes),
                 mb(adapter_limits.max_storage_buffer_binding_size));
  }

  // 12. Device request, once more without timestamps when that was refused.
  device::DeviceDescriptor desc;
  desc.required_limits = requested_limits(adapter_limits);
  // The feature is requested only when a sink exists, wants GPU timing and the adapter offers it.
  // Nonzero required_features therefore implies a sink, which the retry below relies on when it
  // uses sink without a test.
  if (sink && sink->gpu_timing() && (adapter.features() & device::feature::TimestampQuery)) {
    desc.required_features = device::feature::TimestampQuery;
  }
  auto requested = adapter.request_device(desc);
  if (!requested) {
    // With no optional feature in the request there is nothing to drop, so this refusal is final.
    if (desc.required_features == 0) {
      return unexpected(engine(EngineError::device("gpu_device_unavailable", requested.error().message())));
    }
    // Recorded before the retry, so the profile can tell why GPU timings are missing even though
    // the load goes on.
    sink->set_timing_status(observe::MissingTiming::DeviceFeatureRequestFailed);
    desc.required_features = 0;
    requested = adapter.request_device(desc);
    if (!requested) return unexpected(Error(requested.error().message()));
  }
  device::Device device = *requested;

  // 13. Adapter facts for profiling; uncaptured device errors to stderr.
  if (sink) sink->set_adapter(info.name, device::backend_name(info.backend));
  // The handler captures nothing, so it holds no reference to this call's locals however long the
  // device keeps it.
  device.on_uncaptured_error([](const device::DeviceError& e) {
    console_line("[Vellumar] GPU error: {}\n", e.message());
  });

  // 14. The tokenizer's metadata must be the manifest's.
  if (auto t = check_tokenizer_metadata(meta->model->manifest->header.metadata, *meta->tokenizer.vocab().metadata);
      !t) {
    return unexpected(engine(t.error()));
  }

  // 15. Everything created from here is covered by two error scopes.
  device.push_error_scope(device::ErrorFilter::OutOfMemory);
  // Scopes pop in reverse order, so this one, pushed last, is what the first pop below returns.
  // Changing the order here without changing the pops would report errors under the wrong code.
  device.push_error_scope(device::ErrorFilter::Validation);

  // 16. Admission against the device's own limits.
  const device::Limits limits = device.limits();
  // The device can have lower limits than the adapter: one offering 1024 compute invocations per
  // workgroup is asked for only 256. A plan that passed the first admission can therefore fail
  // here.
  if (auto a = admit_plan(*meta->model, admission_limits(limits)); !a) return unexpected(engine(a.error()));

  // 17. Upload with preflight tables, pipelines, output head, KV cache.
  const std::span<const std::byte> file = meta->file.bytes();
  auto upload = upload_blob(device, limits.max_storage_buffer_binding_size, file, meta, spec, meta->tensors,
                            meta->rope_table);
  if (!upload) return unexpected(engine(upload.error()));
  // Neither this call nor allocate_kv_cache returns a Result, so a device error in them shows up
  // only when the scopes are popped.
  GpuPipelines pipelines = create_pipelines(device);
  auto head = load_output_head_f32(device, limits, path_text, file, spec, meta->tensors);
  if (!head) return unexpected(std::move(head).error());
  std::shared_ptr<KvCacheCell> kv = allocate_kv_cache(device, spec);

  // 18. Close the scopes; out-of-memory wins over validation.
  const auto validation = device.pop_error_scope();
  // Both scopes are popped before either result is tested, so a return on one error cannot leave
  // the other open.
  const auto oom = device.pop_error_scope();
  // A buffer that failed to allocate can also cause validation errors where it is used later, so
  // out-of-memory is tested first as the likelier root cause.
  if (oom) return unexpected(engine(EngineError::device("gpu_out_of_memory", oom->message())));
  if (validation) return unexpected(engine(EngineError::device("gpu_validation", validation->message())));

  auto rt = std::make_shared<GpuRuntime>();

  // 19. Embedding facts.
  TokenFacts& facts = rt->facts;
  // A missing tensor falls back to type 2 and offset 0 instead of failing the load.
  facts.embd_type = meta->tensor_type("token_embd.weight").value_or(2);
  facts.embd_offset = meta->tensor_offset("token_embd.weight").value_or(0);
  if (const auto* ti = tarviktok::find_tensor_info(meta->model->manifest->tensors, "token_embd.weight")) {
    facts.embd_row_bytes = ti->row_bytes;
    // The first dimension is the number of values in a row: dimensions {4096, 32000} give 4096. An
    // empty list gives 0 rather than an out-of-range read.
    facts.embd_row_values = ti->dimensions.empty() ? 0 : static_cast<std::uint32_t>(ti->dimensions[0]);
  }
  // Derived from embd_type, so it must follow that assignment, fallback included.
  facts.embd_formula_slot = kernels::formula_index_of(facts.embd_type);
  console_line("[GpuRuntime] token_embd.weight: quant_type={} row_bytes={}\n", facts.embd_type,
               facts.embd_row_bytes);

  // 20. Stop tokens: end of sequence, and "<|im_end|>" when it is one
  // vocabulary entry.
  facts.eos_id = meta->tokenizer.vocab().eos_token_id;
  facts.end_of_turn_id = end_of_turn_id(meta->tokenizer);

  // 21. Assemble.
  rt->canonical_path = path;
  // adapter and info refer to elements of local vectors that end with this call, so the runtime
  // takes copies.
  rt->adapter = adapter;
  rt->adapter_info = info;
  rt->device = device;
  rt->queue = device.queue();
  rt->limits = limits;
  rt->spec = spec;
  rt->model = meta->model;
  // An aliasing pointer: it points at the tokenizer but shares ownership of the whole metadata
  // object, so holding the tokenizer alone keeps its parent alive.
  rt->tokenizer = std::shared_ptr<const tarviktok::Tokenizer>(meta, &meta->tokenizer);
  rt->tensors = meta->tensors;
  rt->layer_table = meta->tensors.layers;
  rt->metadata = meta;
  rt->blob = std::move(upload->blob);
  rt->norm_bank = std::move(upload->norm_bank);
  rt->norm_layout = upload->norm_layout;
  rt->rope_table_buffer = std::move(upload->rope_table);
  rt->pipelines = std::move(pipelines);
  rt->kv_cache = std::move(kv);
  rt->head_f32 = std::move(*head);
  rt->profile_sink = sink;
  // 0 stands for a runtime without profiling.
  rt->runtime_id = sink ? sink->runtime_id() : 0;
  if (span) span->set_success();
  return rt;
}

}  // namespace

// Resolves symbolic links and dot segments, so different spellings of one file give the same path,
// which load_into_slot's comparison depends on. The file must exist; the error_code overload
// reports failure without throwing.
tarvik::Result<std::filesystem::path> canonical_model_path(const std::filesystem::path& base_path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(base_path, ec);
  if (ec) return unexpected(Error("Vellumar model file is unavailable"));
  return p;
}

std::optional<std::size_t> choose_adapter(const std::vector<device::AdapterInfo>& adapters) {
  // The kind is the outer loop, so a discrete GPU late in the list beats an integrated one before
  // it. A list of other, integrated, discrete gives 2; without the discrete one it gives 1.
  for (auto kind : {device::DeviceType::DiscreteGpu, device::DeviceType::IntegratedGpu}) {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      if (adapters[i].device_type == kind) return i;
    }
  }
  // Reached when neither kind is present: the first adapter of whatever type is taken, and only an
  // empty list gives no choice.
  if (adapters.empty()) return std::nullopt;
  return 0;
}

// Builds the limits for the device request. Three follow the adapter: storage buffers per stage,
// storage binding size and buffer size. The rest are fixed, and an adapter that cannot meet one of
// them refuses the request.
device::Limits requested_limits(const device::Limits& adapter) {
  device::Limits l;
  l.max_texture_dimension_1d = 2048;
  l.max_texture_dimension_2d = 2048;
  l.max_texture_dimension_3d = 256;
  l.max_texture_array_layers = 256;
  l.max_bind_groups = 4;
  l.max_bindings_per_bind_group = 1000;
  l.max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  l.max_dynamic_storage_buffers_per_pipeline_layout = 4;
  l.max_sampled_textures_per_shader_stage = 16;
  l.max_samplers_per_shader_stage = 16;
  // At least 14, more if the adapter has more: 32 stays 32, while an adapter with 8 is still asked
  // for 14 and so refuses.
  l.max_storage_buffers_per_shader_stage = std::max<std::uint32_t>(14, adapter.max_storage_buffers_per_shader_stage);
  l.max_storage_textures_per_shader_stage = 4;
  l.max_uniform_buffers_per_shader_stage = 12;
  l.max_binding_array_elements_per_shader_stage = 0;
  l.max_binding_array_sampler_elements_per_shader_stage = 0;
  l.max_uniform_buffer_binding_size = 16384;
  // The adapter's full value, since the chunk plan was computed from it; a smaller request could
  // leave chunks too large to bind.
  l.max_storage_buffer_binding_size = adapter.max_storage_buffer_binding_size;
  l.max_vertex_buffers = 8;
  l.max_buffer_size = adapter.max_buffer_size;
  l.max_vertex_attributes = 16;
  l.max_vertex_buffer_array_stride = 2048;
  // Alignments work the other way round from maxima: a smaller number demands more of the adapter.
  // With 256, a binding offset of 512 is allowed and 384 is not.
  l.min_uniform_buffer_offset_alignment = 256;
  l.min_storage_buffer_offset_alignment = 256;
  l.max_inter_stage_shader_variables = 60;
  l.max_color_attachments = 4;
  l.max_color_attachment_bytes_per_sample = 32;
  l.max_compute_workgroup_storage_size = 16352;
  // Bounds the product of the three workgroup sizes, not each one: 16 x 16 x 1 fits, 256 x 2 x 1
  // does not, though each side is within its own limit.
  l.max_compute_invocations_per_workgroup = 256;
  l.max_compute_workgroup_size_x = 256;
  l.max_compute_workgroup_size_y = 256;
  l.max_compute_workgroup_size_z = 64;
  l.max_compute_workgroups_per_dimension = 65535;
  l.min_subgroup_size = 0;
  l.max_subgroup_size = 0;
  l.max_push_constant_size = 0;
  l.max_non_sampler_bindings = 1'000'000;
  l.max_task_workgroup_total_count = 0;
  l.max_task_workgroups_per_dimension = 0;
  l.max_mesh_multiview_count = 0;
  l.max_mesh_output_layers = 0;
  l.max_blas_primitive_count = 0;
  l.max_blas_geometry_count = 0;
  l.max_tlas_instance_count = 0;
  l.max_acceleration_structures_per_shader_stage = 0;
  return l;
}

tarvik::Result<std::uint64_t> load_context(const std::filesystem::path& canonical_path,
                                           std::uint64_t registry_ctx_len) {
  auto report = parse_gguf_manifest(canonical_path);
  if (!report) return unexpected(engine(report.error()));
  // The smaller value wins: a registry length of 8192 with a native context of 4096 gives 4096,
  // and with 131072 gives 8192. A manifest without a native context leaves the registry length as
  // it is.
  if (report->native_context) return std::min(registry_ctx_len, *report->native_context);
  return registry_ctx_len;
}

tarvik::Result<std::shared_ptr<GpuRuntime>> load_gpu_runtime(const std::filesystem::path& canonical_path,
                                                             std::uint64_t context, const LoadOptions& options) {
  // A success passes through unchanged; an error from any step gains this outer message.
  return tarvik::with_context(bring_up(canonical_path, context, options), "Vellumar GPU load failed");
}

tarvik::Result<SlotOutcome> load_into_slot(ResidentSlot& slot, const std::filesystem::path& canonical_path,
                                           std::uint64_t registry_ctx_len, const LoadOptions& options) {
  // An occupied slot is never replaced. The same path is reused whatever context length or options
  // this call brings, and another path is reported as Conflict, an ordinary outcome and not an
  // error. Neither case reads the model file.
  if (slot) return slot->canonical_path == canonical_path ? SlotOutcome::Reused : SlotOutcome::Conflict;
  const std::uint64_t context = TARVIK_TRY(load_context(canonical_path, registry_ctx_len));
  // The slot is assigned only after a successful load, so a failure leaves it empty and a later
  // call can try again.
  slot = TARVIK_TRY(load_gpu_runtime(canonical_path, context, options));
  return SlotOutcome::Loaded;
}

}  // namespace vellumar
