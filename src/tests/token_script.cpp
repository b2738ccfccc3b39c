/*
 * Feeds a list of token ids through the engine's token callback and stop buffer without running a
 * model, and loads the vocabularies that such lists are written for. real_vocabulary picks a
 * loader by name; the tokenizer it returns can go to single_byte_ids, and both results into a
 * TokenScript for play_tokens. The loaders keep two outcomes apart: null means the vocabulary
 * cannot be had here, an exception means that loading it went wrong. In play_tokens the stop
 * buffer, the stop flag and the sink holder are shared by the callback and the closing flush, so
 * both must get the same three objects.
 */
#include "token_script.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "engine/stop_buffer.hpp"
#include "support/hf_convert.hpp"
#include "support/reference_packages.hpp"
#include "support/vocab_fixture.hpp"
#include "vellumar/runtime/step_ops.hpp"

namespace tarvik::testing {

Result<engine::GenerationResult> play_tokens(const TokenScript& script, const std::vector<std::string>& stop,
                                             std::optional<engine::TokenSink> sink) {
  auto buffer = engine::StopBuffer::create(stop);
  if (!buffer) return unexpected(Error::from(buffer.error()));
  auto shared = engine::share_stop_buffer(std::move(*buffer));
  engine::StopFlag flag = rt::make_cancel_flag();
  auto holder = engine::make_sink_holder(std::move(sink));
  auto callback = engine::make_token_callback(shared, flag, holder);
  const auto piece = vellumar::runtime::make_token_piece(script.tokenizer);
  std::uint64_t generated = 0;
  for (std::uint32_t id : script.ids) {
    // Tested before each id, so the id that raises the flag is still counted and the rest are not:
    // if the third of five ids raises it, the usage holds 0, 3 and 3.
    if (flag->load()) break;  // the control hook ends the run at the next step
    callback(piece(id));
    ++generated;
  }
  engine::GenerationResult r;
  r.text = engine::finish_token_text(shared, flag, holder);
  // Read after the flush, which also gets the flag, so a stop raised during the flush still
  // counts.
  r.finish_reason = flag->load() ? "stop" : "length";
  r.usage = engine::TokenUsage{0, generated, generated};
  return r;
}

std::shared_ptr<const tarviktok::Tokenizer> stories_tokenizer() {
  const auto path = std::filesystem::path(TARVIK_SHARED_MODELS_DIR) / "stories260K.gguf";
  // Null comes from this line alone; a file that exists but fails to load throws, so a broken
  // model is not mistaken for a missing one.
  if (!std::filesystem::exists(path)) return nullptr;
  auto reader = tarviktok::GgufReader::open_file(path);
  if (!reader) throw std::runtime_error(reader.error().message());
  auto meta = tarviktok::read_gguf_metadata(*reader);
  if (!meta) throw std::runtime_error(meta.error().message());
  auto vocab = tarviktok::Vocab::from_metadata(*meta);
  if (!vocab) throw std::runtime_error(vocab.error().message());
  auto tok = tarviktok::Tokenizer::from_vocab(std::move(*vocab));
  if (!tok) throw std::runtime_error(tok.error().message());
  return std::make_shared<const tarviktok::Tokenizer>(std::move(*tok));
}

std::shared_ptr<const tarviktok::Tokenizer> llama3_tokenizer(std::string& why) {
  namespace tt = tarviktok::testing;
  const auto dir = tt::reference_dir(TARVIK_BINARY_DIR);
  const auto install = tt::install_reference_packages(TARVIK_SOURCE_DIR, dir);
  // Must come before the general check below, which would throw for this status too.
  if (install.status == tt::InstallOutcome::Status::Unreachable) {
    why = install.message;
    return nullptr;
  }
  if (install.status != tt::InstallOutcome::Status::Installed) throw std::runtime_error(install.message);
  const auto gguf = tt::hf_tokenizer_to_gguf(tt::package_model_file(dir, "llama3", "tokenizer.json"),
                                             tt::package_model_file(dir, "llama3", "tokenizer_config.json"),
                                             {"gpt2", "llama-bpe"});
  auto vocab = tarviktok::Vocab::from_metadata(tt::read_metadata(gguf));
  if (!vocab) throw std::runtime_error(vocab.error().message());
  auto tok = tarviktok::Tokenizer::from_vocab(std::move(*vocab));
  if (!tok) throw std::runtime_error(tok.error().message());
  return std::make_shared<const tarviktok::Tokenizer>(std::move(*tok));
}

std::shared_ptr<const tarviktok::Tokenizer> real_vocabulary(const std::string& name, std::string& why) {
  if (name == "stories") {
    auto tok = stories_tokenizer();
    if (!tok) why = "stories260K.gguf not present";
    return tok;
  }
  if (name == "llama3") return llama3_tokenizer(why);
  // An unknown name throws instead of returning null, so a typing mistake in a test does not turn
  // into a skip.
  throw std::runtime_error("no such vocabulary: " + name);
}

std::vector<std::uint32_t> single_byte_ids(const tarviktok::Tokenizer& tok, std::string_view bytes) {
  // The byte -> id table in one pass over the vocabulary (the first id whose raw
  // bytes are the byte: a byte piece "<0xXX>" of a SentencePiece vocabulary,
  // a one-character token of a byte-level one).
  std::array<std::optional<std::uint32_t>, 256> table{};
  const auto& v = tok.vocab();
  for (std::uint32_t id = 0; id < v.size(); ++id) {
    // A byte piece such as "<0x0A>" is six characters long and a one-character token is shorter
    // still, so longer tokens are passed over without asking for their bytes.
    if (v.tokens[id].size() > 6) continue;
    auto b = tok.token_bytes(id);
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    if (b && b->size() == 1 && !table[static_cast<unsigned char>((*b)[0])]) table[static_cast<unsigned char>((*b)[0])] = id;
  }
  std::vector<std::uint32_t> out;
  for (char c : bytes) {
    const auto& id = table[static_cast<unsigned char>(c)];
    // The mask undoes sign extension: a signed char of -61 prints as 0xC3.
    if (!id) throw std::runtime_error(fmt::format("the vocabulary has no token for byte 0x{:02X}", c & 0xFF));
    out.push_back(*id);
  }
  return out;
}

}  // namespace tarvik::testing
