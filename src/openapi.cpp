/*
 * Serves the API description and a browser page that renders it. Both texts are compiled in as
 * string literals; the JSON one carries a version placeholder that openapi_document fills in
 * before it parses the text and writes it out again. The page loads the viewer and lets it fetch
 * "/openapi.json" from the same host, so it shows the description only while that path answers
 * with this document. No changing state is shared: a call works on its own copy, and the handlers
 * may run in any order.
 */
#include "openapi.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "tarvik/log.hpp"
#include "cli.hpp"

namespace tarvik {

namespace {
// A raw string, so quotes need no escaping and the text runs to the closing )JSON" mark. It is not
// derived from the routes or the request records, so a change to an endpoint or a field has to be
// made here by hand as well. Paths refer to common definitions through "$ref", such as
// "#/components/parameters/ModelName". Renaming a definition means changing its references too:
// the parse in openapi_document checks JSON syntax only and accepts a reference that leads
// nowhere.
constexpr std::string_view kDocument = R"JSON({
  "openapi": "3.0.3",
  "info": {
    "title": "Tarvik API",
    "description": "OpenAI-compatible local inference server with native, Ollama-compatible, and Anthropic-compatible endpoints.",
    "version": "VERSION"
  },
  "servers": [{"url": "/"}],
  "paths": {
    "/health": {"get": {"summary": "Health check", "responses": {"200": {"description": "Service health and loaded-model counts."}}}},
    "/metrics": {"get": {"summary": "Runtime metrics", "responses": {"200": {"description": "Runtime and model metrics."}}}},
    "/diag": {"get": {"summary": "Diagnostics", "responses": {"200": {"description": "Diagnostic information."}}}},
    "/api/generate": {"post": {"summary": "Generate text",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/GenerateRequest"}}}},
      "responses": {"200": {"description": "Generated text or an SSE stream."}}}},
    "/api/models": {"get": {"summary": "List native models", "responses": {"200": {"description": "Available models."}}}},
    "/api/models/discover": {"post": {"summary": "Rediscover models", "responses": {"200": {"description": "Discovery result."}}}},
    "/api/models/{name}/load": {"post": {"summary": "Load a model",
      "parameters": [{"$ref": "#/components/parameters/ModelName"}],
      "responses": {"200": {"description": "Model load result."}}}},
    "/api/models/{name}/unload": {"post": {"summary": "Unload a model",
      "parameters": [{"$ref": "#/components/parameters/ModelName"}],
      "responses": {"200": {"description": "Model unload result."}}}},
    "/api/models/{name}/status": {"get": {"summary": "Get model status",
      "parameters": [{"$ref": "#/components/parameters/ModelName"}],
      "responses": {"200": {"description": "Model status."}}}},
    "/api/tools": {"get": {"summary": "List tools", "responses": {"200": {"description": "Available tools."}}}},
    "/api/tools/{name}/execute": {"post": {"summary": "Execute a tool",
      "parameters": [{"$ref": "#/components/parameters/ToolName"}],
      "requestBody": {"required": false, "content": {"application/json": {"schema": {"type": "object", "additionalProperties": true}}}},
      "responses": {"200": {"description": "Tool result."}}}},
    "/api/workflows/execute": {"post": {"summary": "Execute a workflow",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object", "additionalProperties": true}}}},
      "responses": {"200": {"description": "Workflow result."}}}},
    "/v1/models": {"get": {"summary": "List OpenAI-compatible models",
      "responses": {"200": {"description": "OpenAI model list.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ModelsResponse"}}}}}}},
    "/v1/chat/completions": {"post": {"summary": "Create a chat completion",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ChatCompletionRequest"}}}},
      "responses": {"200": {"description": "A completion or an SSE stream."}, "400": {"description": "Invalid request."}, "404": {"description": "Model not found."}}}},
    "/v1/completions": {"post": {"summary": "Create a text completion",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/CompletionRequest"}}}},
      "responses": {"200": {"description": "A text completion."}}}},
    "/api/tags": {"get": {"summary": "List Ollama-compatible models", "responses": {"200": {"description": "Ollama model list."}}}},
    "/v1/messages": {"post": {"summary": "Create an Anthropic-compatible message",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object", "additionalProperties": true}}}},
      "responses": {"200": {"description": "A message response."}}}},
    "/ws/generate": {"get": {"summary": "Generate over WebSocket",
      "description": "Upgrade this request to a WebSocket connection and exchange GenerateRequest/token frames.",
      "responses": {"101": {"description": "WebSocket protocol switch."}}}}
  },
  "components": {
    "parameters": {
      "ModelName": {"name": "name", "in": "path", "required": true, "schema": {"type": "string"}},
      "ToolName": {"name": "name", "in": "path", "required": true, "schema": {"type": "string"}}
    },
    "schemas": {
      "GenerateRequest": {"type": "object", "required": ["model", "prompt"], "properties": {
        "model": {"type": "string"}, "prompt": {"type": "string"},
        "messages": {"type": "array", "items": {"type": "object"}},
        "system": {"type": "string"},
        "temperature": {"type": "number", "format": "float"}, "top_p": {"type": "number", "format": "float"},
        "top_k": {"type": "integer"}, "max_tokens": {"type": "integer", "minimum": 1},
        "stream": {"type": "boolean"}, "raw_prompt": {"type": "boolean"}}},
      "ChatCompletionRequest": {"type": "object", "required": ["model", "messages"], "properties": {
        "model": {"type": "string"},
        "messages": {"type": "array", "items": {"$ref": "#/components/schemas/ChatMessage"}},
        "stream": {"type": "boolean"}, "temperature": {"type": "number", "format": "float"},
        "max_tokens": {"type": "integer", "minimum": 1}, "top_p": {"type": "number", "format": "float"},
        "stop": {"oneOf": [{"type": "string"}, {"type": "array", "items": {"type": "string"}}]},
        "frequency_penalty": {"type": "number", "format": "float"},
        "presence_penalty": {"type": "number", "format": "float"}}},
      "ChatMessage": {"type": "object", "required": ["role", "content"], "properties": {
        "role": {"type": "string"},
        "content": {"oneOf": [{"type": "string"}, {"type": "array", "items": {"type": "object"}}]}}},
      "CompletionRequest": {"type": "object", "required": ["model", "prompt"], "properties": {
        "model": {"type": "string"}, "prompt": {"type": "string"},
        "temperature": {"type": "number", "format": "float"}, "max_tokens": {"type": "integer", "minimum": 1},
        "top_p": {"type": "number", "format": "float"}, "stream": {"type": "boolean"}}},
      "ModelsResponse": {"type": "object", "required": ["object", "data"], "properties": {
        "object": {"type": "string", "example": "list"},
        "data": {"type": "array", "items": {"type": "object", "required": ["id", "object", "created", "owned_by"], "properties": {
          "id": {"type": "string"}, "object": {"type": "string"}, "created": {"type": "integer"}, "owned_by": {"type": "string"}}}}}}
    }
  }
})JSON";

// Swagger UI from a content-delivery network, one pinned release with
// subresource-integrity hashes, so a changed file is refused by the browser.
constexpr std::string_view kDocsPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarvik API Documentation</title>
<link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.36.0/swagger-ui.css" integrity="sha384-z/AtSaOHGn5MJ5auAHXUypohywlIWLBZo1jeGmhdpVIbCnFhxAH92cwdV41oyINc" crossorigin="anonymous">
</head>
<body>
<div id="swagger-ui"></div>
<script src="https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.36.0/swagger-ui-bundle.js" integrity="sha384-fUpRgC19yPykTqzdrUbdAg8NTiu16NEKf9U12J+IJWCg8/1mEI8f2+PEIz60Wyd+" crossorigin="anonymous"></script>
<script>
window.ui = SwaggerUIBundle({ url: "/openapi.json", dom_id: "#swagger-ui" });
</script>
</body>
</html>
)HTML";
}  // namespace

// The view points at the literal, which lives as long as the program, so a caller may keep it. The
// placeholder is still in this text; the form to serve comes from openapi_document.
std::string_view openapi_template() { return kDocument; }
// Also a view of static storage. Nothing in the page is filled in at run time, so this is exactly
// the text that docs_page_handler sends.
std::string_view docs_page() { return kDocsPage; }

// Works on a fresh copy of the template at each call: fill in the version, parse, write out. The
// result is not cached, so a caller pays for a full parse each time.
std::string openapi_document() {
  std::string text(kDocument);
  // The quotes belong to the search text, so only a complete JSON string matches. The word inside
  // a longer text, as in "VERSION 2", is left alone, and so is the lower-case member name
  // "version".
  const std::string token = "\"VERSION\"";
  // The version goes in between quotes without JSON escaping, so it has to be plain text: a quote
  // or a lone backslash in it could break the parse below. A version 1.2.0 becomes "1.2.0" with
  // its quotes.
  const std::string value = std::string("\"") + cli::kVersion + "\"";
  // The search resumes behind the inserted value, not at its start. The loop therefore ends even
  // if the value itself held the placeholder, and further placeholders in the template would be
  // filled in as well.
  for (std::size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + value.size())) {
    text.replace(pos, token.size(), value);
  }
  // The last argument turns exceptions off, so bad text gives a discarded value that the next test
  // can see. The nullptr means no parser callback. Plain nlohmann::json keeps members in a sorted
  // map, which is where the key order of the served text comes from.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  // No request data enters the text, so a failure here can only come from the literal or the
  // version. It would repeat at each call, which is why the process stops instead of answering
  // with an error.
  if (doc.is_discarded()) {
    TARVIK_LOG_ERROR("tarvik::openapi", "embedded OpenAPI document must be valid JSON");
    std::abort();
  }
  return http::dump(doc);
}

// Needs nothing from the request, hence the unnamed parameter. The body is already serialized text
// when it reaches Response::json. The coroutine awaits nothing, so the parse and the dump run in
// one go on the calling executor.
boost::asio::awaitable<http::Response> openapi_json_handler(http::RequestContext&) {
  co_return http::Response::json(200, openapi_document());
}

boost::asio::awaitable<http::Response> docs_page_handler(http::RequestContext&) {
  // The response gets its own string, copied from the literal. The page's script asks for
  // "/openapi.json" by absolute path, so serving the description under another path means editing
  // the page too.
  co_return http::Response::html(200, std::string(kDocsPage));
}

}  // namespace tarvik
