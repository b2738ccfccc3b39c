/*
 * Answers the model listings from the registry or a new disk scan, and the remaining endpoints
 * with short fixed messages. Both listings build their entries through model_info, and the JSON
 * type they pass decides whether members keep their written order or are sorted. The other
 * handlers use at most the path's name and a parsed body, and consult neither registry nor engine.
 */
#include "api.hpp"

#include <nlohmann/json.hpp>

#include "auto_discovery/scan.hpp"
#include "invariant_ppt.hpp"

namespace tarvik::api {

namespace {
using ojson = nlohmann::ordered_json;

// One model of a listing; every member is always written (absent as null).
// As a record (ordered_json) the members keep the record's order; inside a
// free-form answer (json) they come out sorted.
template <class J = ojson>
J model_info(const std::string& name, std::optional<std::uint64_t> size, std::optional<std::string> type,
             std::optional<std::string> params, const char* source) {
  J m = J::object();
  m["name"] = name;
  // Both branches are wrapped in J because a number and nullptr have no common type for the
  // conditional.
  m["size_bytes"] = size ? J(*size) : J(nullptr);
  m["model_type"] = type ? J(*type) : J(nullptr);
  m["parameter_count"] = params ? J(*params) : J(nullptr);
  m["source"] = source;
  return m;
}

template <class J = ojson>
J discovered_info(const std::string& name, const DiscoveredModel& d) {
  return model_info<J>(name, d.size_bytes, d.model_type, d.parameter_count, "discovered");
}

// The parameter is the sorted JSON type, so members come out in key order however the caller lists
// them; the status is fixed at 200.
Response free_json(const nlohmann::json& value) { return Response::json(200, http::dump(value)); }
}  // namespace

// Registered models come first, with null for size, type and parameter count, then the discovered
// ones. Names are not compared, so one held by both would appear twice.
Task<Response> list_models_handler(const SharedAppState& state, RequestContext&) {
  ojson models = ojson::array();
  for (const ModelEntry& e : state->registry.registered_models()) {
    models.push_back(model_info(e.name, std::nullopt, std::nullopt, std::nullopt, "registered"));
  }
  for (const auto& [name, d] : state->registry.discovered()) models.push_back(discovered_info(name, d));
  ojson body = ojson::object();
  body["models"] = std::move(models);
  co_return Response::json(200, http::dump(body));
}

Task<Response> discover_models_handler(RequestContext&) {
  // A fresh scan; the registry keeps the models of start-up.
  auto found = auto_discovery::discover_models(auto_discovery::model_search_paths());
  nlohmann::json models = nlohmann::json::array();
  for (const auto& d : found) models.push_back(discovered_info<nlohmann::json>(d.name, d));
  nlohmann::json body = nlohmann::json::object();
  // Equals the length of `models`, which gets one entry per model found.
  body["discovered"] = found.size();
  body["models"] = std::move(models);
  std::string text = http::dump(body);
  // Needs the size before the text is moved into the response.
  assert_api_response_invariants(200, text.size());
  co_return Response::json(200, std::move(text));
}

// The name is echoed without a lookup, so an unknown model gets the same 200 answer.
Task<Response> load_model_handler(RequestContext& ctx) {
  nlohmann::json body = {{"message", "Model " + ctx.param("name") + " load requested"}, {"status", "pending"}};
  co_return free_json(body);
}

Task<Response> unload_model_handler(RequestContext& ctx) {
  nlohmann::json body = {{"message", "Model " + ctx.param("name") + " unload requested"}, {"status", "pending"}};
  co_return free_json(body);
}

Task<Response> model_status_handler(RequestContext& ctx) {
  nlohmann::json body = {{"loaded", false}, {"model", ctx.param("name")}, {"status", "unknown"}};
  co_return free_json(body);
}

Task<Response> list_tools_handler(RequestContext&) {
  // The library reads a list of pairs that start with a string as an object, so this single pair
  // gives {"tools":[]}.
  nlohmann::json body = {{"tools", nlohmann::json::array()}};
  co_return free_json(body);
}

Task<Response> execute_tool_handler(RequestContext& ctx) {
  // Any well-formed JSON body is accepted and not looked at.
  auto body = co_await ctx.read_json<nlohmann::json>();
  if (!body) co_return std::move(body).error();
  // Goes out with status 200 through free_json, so a caller has to look for the `error` member.
  nlohmann::json answer = {{"error", "Tool " + ctx.param("name") + " not available"}};
  co_return free_json(answer);
}

Task<Response> execute_workflow_handler(RequestContext& ctx) {
  // The body must parse as JSON, or its read error is the answer; its content does not affect the
  // reply.
  auto body = co_await ctx.read_json<nlohmann::json>();
  if (!body) co_return std::move(body).error();
  nlohmann::json answer = {{"message", "Workflow execution not yet implemented"}, {"status", "pending"}};
  co_return free_json(answer);
}

}  // namespace tarvik::api
