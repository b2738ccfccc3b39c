/*
 * Turns generated token bytes into client text. Bytes pass through the UTF-8 assembler into the
 * pending text, and from there to the released text and the sink. The token callback pushes during
 * generation, the control hook reads the stop flag that the callback sets, and finish_token_text
 * flushes what is left once the engine has returned.
 */
#include "engine/stop_buffer.hpp"

#include <algorithm>

namespace tarvik::engine {

Expected<StopBuffer, PromptError> StopBuffer::create(std::vector<std::string> stop) {
  for (const auto& s : stop)
    if (s.empty()) return unexpected(PromptError::stop_policy());
  StopBuffer b(std::move(stop));
  for (const auto& s : b.stop_) b.longest_ = std::max(b.longest_, s.size());
  return b;
}

bool StopBuffer::holdback_len(std::string_view pending, std::size_t n, const std::vector<std::string>& stop) {
  if (n > pending.size()) return false;
  const std::size_t start = pending.size() - n;
  // A UTF-8 continuation byte here means the tail would start inside a character. At start 0 the
  // test is not needed, because earlier releases cut at character boundaries.
  if (start != 0 && (static_cast<unsigned char>(pending[start]) & 0xC0) == 0x80) return false;
  const std::string_view tail = pending.substr(start);
  return std::any_of(stop.begin(), stop.end(), [&](const std::string& s) { return s.starts_with(tail); });
}

std::string StopBuffer::push(std::string_view bytes) {
  if (stopped_) return {};
  return push_text(utf8_.push(bytes));
}

std::string StopBuffer::push_text(std::string_view text) {
  if (stopped_) return {};
  pending_.append(text);

  std::size_t cut = std::string::npos;
  // The earliest match wins, whatever the order of the stop strings; npos is the largest value, so
  // a string not found never lowers the cut.
  for (const auto& s : stop_) cut = std::min(cut, pending_.find(s));
  if (cut != std::string::npos) {
    std::string piece = pending_.substr(0, cut);
    released_ += piece;
    pending_.clear();
    stopped_ = true;
    return piece;
  }

  // A whole stop string would have been found above, so at most longest_ - 1 bytes can be an
  // unfinished one. With the stop string "</s>" and pending "a</", n = 3 fails, n = 2 matches
  // "</", and "a" is released.
  const std::size_t limit = std::min(longest_ == 0 ? 0 : longest_ - 1, pending_.size());
  std::size_t hold = 0;
  for (std::size_t n = limit; n >= 1; --n) {
    if (holdback_len(pending_, n, stop_)) {
      hold = n;
      break;
    }
  }
  std::string piece = pending_.substr(0, pending_.size() - hold);
  pending_.erase(0, piece.size());
  released_ += piece;
  return piece;
}

std::string StopBuffer::finish() {
  if (stopped_) return {};
  std::string out = push_text(utf8_.finish());
  if (stopped_) return out;
  // No more text can complete a stop string now, so the held tail is ordinary output.
  out += pending_;
  released_ += pending_;
  pending_.clear();
  return out;
}

vellumar::TokenCallback make_token_callback(SharedStopBuffer buffer, StopFlag stop_flag, SinkHolder sink) {
  return [buffer = std::move(buffer), stop_flag = std::move(stop_flag),
          sink = std::move(sink)](std::string_view text) {
    std::string piece = buffer->with([&](StopBuffer& b) {
      std::string p = b.push(text);
      if (b.stopped()) stop_flag->store(true);
      return p;
    });
    if (piece.empty()) return;
    sink->with([&](std::optional<TokenSink>& s) {
      if (s) (*s)(std::move(piece));
    });
  };
}

std::string finish_token_text(const SharedStopBuffer& buffer, const StopFlag& stop_flag, const SinkHolder& sink) {
  std::string tail;
  std::string released = buffer->with([&](StopBuffer& b) {
    tail = b.finish();
    if (b.stopped()) stop_flag->store(true);
    return b.released();
  });
  if (!tail.empty()) {
    sink->with([&](std::optional<TokenSink>& s) {
      if (s) (*s)(std::move(tail));
    });
  }
  return released;
}

vellumar::ControlHook make_control_hook(StopFlag stop_flag, std::optional<CancelFlag> cancel,
                                        std::shared_ptr<vellumar::TokenControl> nested) {
  return [stop_flag = std::move(stop_flag), cancel = std::move(cancel),
          nested = std::move(nested)](const vellumar::ControlContext& context) {
    if (stop_flag->load()) return vellumar::ControlAction::Cancel();
    if (cancel && *cancel && (*cancel)->load()) return vellumar::ControlAction::Cancel();
    if (nested) {
      // An empty answer from the nested control falls through to Continue.
      if (auto action = nested->check(context)) return std::move(*action);
    }
    return vellumar::ControlAction::Continue();
  };
}

}  // namespace tarvik::engine
