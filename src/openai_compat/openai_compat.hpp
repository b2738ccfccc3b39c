// The endpoints that speak the OpenAI chat-completions, completions and
// model-list protocol, and the Ollama model list:
//   POST /v1/chat/completions  chat_completions (JSON answer or event stream)
//   POST /v1/completions       completions_handler
//   GET  /v1/models            openai_models_handler (?capabilities=true|1)
//   GET  /api/tags             ollama_tags_handler
// Log records carry the target "tarvik::openai_compat".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "engine/engine.hpp"
#include "http/http.hpp"
#include "runtime.hpp"

namespace tarvik::openai_compat {

inline constexpr const char* kTarget = "tarvik::openai_compat";

boost::asio::awaitable<http::Response> chat_completions(const SharedAppState& state, http::RequestContext& ctx);
boost::asio::awaitable<http::Response> completions_handler(const SharedAppState& state, http::RequestContext& ctx);
boost::asio::awaitable<http::Response> openai_models_handler(const SharedAppState& state,
                                                             http::RequestContext& ctx);
boost::asio::awaitable<http::Response> ollama_tags_handler(const SharedAppState& state, http::RequestContext& ctx);

// The producer of one chat-completion event stream: the opening chunk, one
// chunk per released piece, the closing chunk, the usage chunk (when asked
// for) and "[DONE]"; on failure the error body and "[DONE]". `cancel` is the
// flag the response body sets when the client goes away.
boost::asio::awaitable<void> stream_chat_completion(std::string id, std::string model, std::uint64_t created,
                                                    engine::PreparedPrompt prompt, engine::GenerationOptions options,
                                                    rt::Sender<std::string> tx,
                                                    std::shared_ptr<engine::LoadedModel> loaded, bool include_usage,
                                                    rt::CancelFlag cancel);

// The chunk texts of one stream (compact JSON, fixed member order).
class ChunkWriter {
 public:
  ChunkWriter(const std::string& id, const std::string& model, std::uint64_t created);
  std::string opening() const;
  std::string token(const std::string& piece) const;
  std::string closing(const std::optional<std::string>& finish_reason) const;

 private:
  std::string prefix_;  // everything up to the value of "delta"
};

// The usage chunk: members in byte order, "usage" null without usage.
std::string usage_chunk(const std::string& id, const std::string& model, std::uint64_t created,
                        const std::optional<engine::TokenUsage>& usage);

// The repetition penalty for the two OpenAI penalties: 1 + 0.5 * the larger
// one when it is positive, else the default.
float repetition_penalty(std::optional<float> frequency_penalty, std::optional<float> presence_penalty,
                         float fallback);

// Names written as a bracketed list of quoted texts: ["a", "b\"c"].
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace tarvik::openai_compat
