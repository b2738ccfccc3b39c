// GET /v1/models (with the optional capability report) and GET /api/tags.
#include <nlohmann/json.hpp>

#include <map>

#include "openai_compat/common.hpp"
#include "openai_compat/models.hpp"
#include "openai_compat/openai_compat.hpp"
#include "util/text.hpp"
#include "vellumar/manifest_check.hpp"

namespace tarvik::openai_compat {

namespace asio = boost::asio;
using http::RequestContext;
using http::Response;

// Walks the query once from "&" to "&" and decodes each name and value separately, after the
// split, so an escaped "%26" or "%3D" stays part of the text. For example
// "capabilities=true&x=a+b%21" gives capabilities = "true" and x = "a b!".
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view raw) {
    std::string s(raw);
    for (auto& c : s) {
      // This must come before the percent decoding: a literal plus arrives as "%2B" and would
      // otherwise turn into a space too. "a+b%2Bc" becomes "a b+c".
      if (c == '+') c = ' ';
    }
    return util::lossy_utf8(http::percent_decode(s));
  };
  std::size_t pos = 0;
  // With "<=" an empty query or a trailing "&" gives one more empty pair, which is skipped. The
  // loop still ends, because pos becomes amp + 1, past the end.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      // Only the first "=" separates, so "a=b=c" is the name "a" with the value "b=c". Without
      // "=", eq is npos and substr takes the whole pair as the name.
      std::string key = decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
      out[std::move(key)] = std::move(value);  // a later pair of the same name wins
    }
    pos = amp + 1;
  }
  return out;
}

// The comparison is case-sensitive, and a bare "capabilities" has an empty value, so neither
// "True" nor the bare name asks for the report.
bool capabilities_requested(const std::map<std::string, std::string>& query) {
  auto it = query.find("capabilities");
  return it != query.end() && (it->second == "true" || it->second == "1");
}

nlohmann::json capability_block(const vellumar::ModelCapabilityReport& r) {
  // Both arms are spelled as json because the conditional operator needs one common type. An
  // absent text becomes null, so the member is still present.
  auto opt_text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json b = nlohmann::json::object();
  b["architecture"] = opt_text(r.architecture);
  b["execution_configuration"] = r.execution_configuration;
  b["executor_available"] = r.executor_available;
  b["native_context"] = r.native_context ? nlohmann::json(*r.native_context) : nlohmann::json(nullptr);
  b["numerical_certification"] = r.numerical_certification;
  b["platform_certification"] = r.platform_certification;
  b["reason"] = opt_text(r.reason);
  b["reason_code"] = opt_text(r.reason_code);
  b["structural_support"] = r.structural_support;
  return b;
}

// The list of pairs with text keys makes nlohmann::json build an object, not an array. Members
// without a value here are left out instead of being set to null.
nlohmann::json manifest_failure_block() {
  return nlohmann::json{{"numerical_certification", "NOT_RUN"},
                        {"platform_certification", "NOT_RUN"},
                        {"reason_code", "invalid_model_manifest"},
                        {"structural_support", false}};
}

asio::awaitable<Response> openai_models_handler(const SharedAppState& state, RequestContext& ctx) {
  const bool report = capabilities_requested(parse_query(ctx.request().query));
  // The coroutine holds this list itself, since the report loop suspends between names.
  const auto names = state->registry.model_names();

  if (!report) {
    // ordered_json keeps the insertion order, so "id" comes first here. The report branch uses
    // plain json, which sorts by key and puts "created" first.
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const auto& name : names) {
      nlohmann::ordered_json m = nlohmann::ordered_json::object();
      m["id"] = name;
      m["object"] = "model";
      m["created"] = unix_now();
      m["owned_by"] = "tarvik";
      data.push_back(std::move(m));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["object"] = "list";
    out["data"] = std::move(data);
    co_return Response::json(200, http::dump(out));
  }

  nlohmann::json data = nlohmann::json::array();
  for (const auto& name : names) {
    nlohmann::json entry = nlohmann::json::object();
    entry["id"] = name;
    entry["object"] = "model";
    entry["owned_by"] = "tarvik";
    entry["created"] = unix_now();
    auto spec = state->registry.to_spec(name);
    // A name without a spec stays in the list but gets no "capabilities" member, which tells it
    // apart from a file that could not be read.
    if (!spec) {
      data.push_back(std::move(entry));
      continue;
    }
    // One job at a time; the model file is read on the blocking pool. The
    // error of a refused file is not shown. The job refers to the path held
    // here, which outlives it (the wait below).
    const std::filesystem::path path = spec->base_path;
    auto read_manifest = [&path]() -> std::optional<vellumar::ModelCapabilityReport> {
      auto r = vellumar::parse_gguf_manifest(path);
      if (!r) return std::nullopt;
      return std::move(*r);
    };
    auto job = co_await rt::spawn_blocking(read_manifest);
    // Two layers are checked: the outcome of the pool job, then the optional it returned. A
    // failure in either gives the same block, and the loop goes on to the next name.
    if (job && *job) entry["capabilities"] = capability_block(**job);
    else entry["capabilities"] = manifest_failure_block();
    data.push_back(std::move(entry));
  }
  nlohmann::json out = nlohmann::json::object();
  out["data"] = std::move(data);
  out["object"] = "list";
  co_return Response::json(200, http::dump(out));
}

// Builds the list from registry names alone and opens no model file. Apart from the name, each
// entry therefore carries fixed values: empty texts, size 0 and one constant time.
asio::awaitable<Response> ollama_tags_handler(const SharedAppState& state, RequestContext&) {
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const auto& name : state->registry.model_names()) {
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    details["format"] = "gguf";
    details["family"] = "";
    details["parameter_size"] = "";
    details["quantization_level"] = "";
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["name"] = name;
    m["model"] = name;
    m["modified_at"] = "2025-01-01T00:00:00Z";
    m["size"] = 0;
    m["digest"] = "";
    m["details"] = std::move(details);
    models.push_back(std::move(m));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["models"] = std::move(models);
  co_return Response::json(200, http::dump(out));
}

}  // namespace tarvik::openai_compat
