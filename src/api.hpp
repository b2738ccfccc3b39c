// The native model endpoints and the tool and workflow placeholders under
// /api/. Generation endpoints join them later.
#pragma once

#include "app_state.hpp"
#include "http/http.hpp"

namespace tarvik::api {

using http::RequestContext;
using http::Response;
template <class T>
using Task = boost::asio::awaitable<T>;

Task<Response> list_models_handler(const SharedAppState& state, RequestContext& ctx);
Task<Response> discover_models_handler(RequestContext& ctx);
Task<Response> load_model_handler(RequestContext& ctx);
Task<Response> unload_model_handler(RequestContext& ctx);
Task<Response> model_status_handler(RequestContext& ctx);

Task<Response> list_tools_handler(RequestContext& ctx);
Task<Response> execute_tool_handler(RequestContext& ctx);
Task<Response> execute_workflow_handler(RequestContext& ctx);

}  // namespace tarvik::api
