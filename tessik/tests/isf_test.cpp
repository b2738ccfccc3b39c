#include "tessik/isf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessik/sync.hpp"

namespace tessik {
namespace {

TEST(IsfClassify, KeysOfEveryTag) {
  // Tag -> key; 0 marks the tags without a key.
  const std::uint32_t expected[kTagCount] = {1, 2, 3, 4, 5, 0, 0, 10, 18, 11, 0, 0, 12, 19, 13,
                                             14, 15, 16, 17, 25, 0, 0, 8, 9, 20, 21, 22, 23, 24};
  for (std::size_t t = 0; t < kTagCount; ++t) {
    auto key = classify_event(IsfEvent::make(static_cast<Tag>(t), {}));
    if (expected[t] == 0) {
      EXPECT_FALSE(key.has_value()) << "tag " << t;
    } else {
      ASSERT_TRUE(key.has_value()) << "tag " << t;
      EXPECT_EQ(*key, expected[t]) << "tag " << t;
    }
  }
}

TEST(IsfQueue, EqualFactsAreQueuedOnceEvenAfterBeingPopped) {
  IsfProgram p;
  EXPECT_TRUE(p.enqueue_event(IsfEvent::position_written(3)));
  EXPECT_FALSE(p.enqueue_event(IsfEvent::position_written(3)));
  EXPECT_TRUE(p.enqueue_event(IsfEvent::position_written(4)));
  // Facts with texts and lists compare by content.
  EXPECT_TRUE(p.enqueue_event(IsfEvent::tensor_decode_request(2, 7, {1, 2}, "a")));
  EXPECT_FALSE(p.enqueue_event(IsfEvent::tensor_decode_request(2, 7, {1, 2}, "a")));
  EXPECT_TRUE(p.enqueue_event(IsfEvent::tensor_decode_request(2, 7, {1, 2}, "b")));
  EXPECT_EQ(p.queue_len(), 4u);
  auto r = p.run(100);
  EXPECT_TRUE(r.saturated);
  EXPECT_EQ(r.processed, 4u);
  // Popped, but still seen.
  EXPECT_FALSE(p.enqueue_event(IsfEvent::position_written(3)));
}

TEST(IsfLoop, BoundStopsTheLoopAndLeavesItUnsaturated) {
  {
    IsfProgram p;
    p.enqueue_event(IsfEvent::position_marker());
    auto r = p.run(0);
    EXPECT_EQ(r.processed, 0u);
    EXPECT_EQ(r.rounds, 0u);
    EXPECT_FALSE(r.saturated);
  }
  {
    // The last fact popped under the bound is a Terminal; a further fact is
    // still queued, so the program is not saturated.
    IsfProgram p;
    p.enqueue_event(IsfEvent::terminal(TerminalReason::TokenLimit));
    p.enqueue_event(IsfEvent::position_marker());
    auto r = p.run(1);
    EXPECT_EQ(r.processed, 1u);
    EXPECT_FALSE(r.saturated);
    EXPECT_EQ(p.queue_len(), 1u);
  }
}

TEST(IsfLoop, BreadthFirstWithRulesOfOneKeyInRegistrationOrder) {
  IsfProgram p;
  std::vector<std::string> calls;
  // PromptToken {i, t} -> EmbeddingCheck {t}, twice registered under key 12:
  // the second rule derives a PositionWritten {i}.
  p.register_rule(12, [&](const IsfEvent& e, const IsfProgram&) {
    calls.push_back("a" + std::to_string(e.u32(0)));
    return std::vector<IsfEvent>{IsfEvent::embedding_check(e.u32(1))};
  });
  p.register_rule(12, [&](const IsfEvent& e, const IsfProgram&) {
    calls.push_back("b" + std::to_string(e.u32(0)));
    return std::vector<IsfEvent>{IsfEvent::position_written(e.u32(0))};
  });
  p.register_rule(19, [&](const IsfEvent& e, const IsfProgram&) {
    calls.push_back("check" + std::to_string(e.u32(0)));
    return std::vector<IsfEvent>{};
  });
  p.register_rule(25, [&](const IsfEvent& e, const IsfProgram&) {
    calls.push_back("pos" + std::to_string(e.u32(0)));
    return std::vector<IsfEvent>{IsfEvent::position_marker()};
  });
  // Token 7 occurs twice: its EmbeddingCheck is queued once.
  p.enqueue_event(IsfEvent::prompt_token(0, 7));
  p.enqueue_event(IsfEvent::prompt_token(1, 7));
  p.enqueue_event(IsfEvent::prompt_token(2, 9));
  auto r = p.run(1000);
  EXPECT_TRUE(r.saturated);
  const std::vector<std::string> want = {"a0", "b0", "a1", "b1", "a2", "b2", "check7", "pos0",
                                         "pos1", "check9", "pos2"};
  EXPECT_EQ(calls, want);
  // 3 prompt tokens + 2 checks + 3 positions + 1 marker (the other two are
  // duplicates).
  EXPECT_EQ(r.processed, 9u);
}

TEST(PoisonMutex, AHolderThatThrowsPoisonsTheLock) {
  PoisonMutex<int> m(5);
  EXPECT_FALSE(m.lock().poisoned());
  try {
    auto g = m.lock();
    *g = 6;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 6);
  g.unlock();
  EXPECT_THROW(m.lock_or_abandon("state lock poisoned"), RequestAbandoned);
}

}  // namespace
}  // namespace tessik
