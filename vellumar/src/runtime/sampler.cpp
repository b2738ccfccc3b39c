#include "vellumar/runtime/sampler.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "vellumar/kernels/layer.hpp"

namespace vellumar::runtime {

namespace {

// w in the lanes where v is finite, -inf where v is not (its exponent
// bits all set: NaN or an infinity).
inline __m128 where_finite(__m128 v, __m128 w) {
  const __m128i exp_mask = _mm_set1_epi32(0x7F800000);
  const __m128 bad = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(v), exp_mask), exp_mask));
  return _mm_or_ps(_mm_andnot_ps(bad, w), _mm_and_ps(bad, _mm_set1_ps(-std::numeric_limits<float>::infinity())));
}

// The largest of the eight lanes of m0 and m1.
inline float lanes_max(__m128 m0, __m128 m1) {
  float lanes[4];
  _mm_storeu_ps(lanes, _mm_max_ps(m0, m1));
  float best = -std::numeric_limits<float>::infinity();
  for (float v : lanes) best = v > best ? v : best;
  return best;
}

// Every finite logit times inv and every other one -inf, in place, and the
// largest of them (-inf for none): eight lanes of maxima on two SSE2
// vectors (a maximum does not depend on the order; where it is a zero, its
// sign changes no probability, e^(x - m) being 1 for x = m either way).
float scale_max(float* x, std::size_t n, float inv) {
  constexpr float kLow = -std::numeric_limits<float>::infinity();
  const __m128 r = _mm_set1_ps(inv);
  __m128 m0 = _mm_set1_ps(kLow), m1 = m0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // A finite value's product is kept (an overflow to infinity included),
    // as the scalar rule keeps it.
    const __m128 a = _mm_loadu_ps(x + i), b = _mm_loadu_ps(x + i + 4);
    const __m128 sa = where_finite(a, _mm_mul_ps(a, r)), sb = where_finite(b, _mm_mul_ps(b, r));
    _mm_storeu_ps(x + i, sa);
    _mm_storeu_ps(x + i + 4, sb);
    m0 = _mm_max_ps(m0, sa);
    m1 = _mm_max_ps(m1, sb);
  }
  float best = lanes_max(m0, m1);
  for (; i < n; ++i) {
    x[i] = std::isfinite(x[i]) ? x[i] * inv : kLow;
    if (x[i] > best) best = x[i];
  }
  return best;
}

// The greedy choice: the last index of the largest finite logit, n when
// none is finite. Eight lanes of maxima on two SSE2 vectors (non-finite
// values masked to -inf first), then the last index holding the maximum,
// four at a time from the end. A maximum does not depend on the order, and
// +0 and -0 compare equal in the search, so this is the scan from index 0
// that lets every later value >= the best replace it.
std::size_t greedy_index(const float* x, std::size_t n) {
  constexpr float kLow = -std::numeric_limits<float>::infinity();
  __m128 m0 = _mm_set1_ps(kLow), m1 = m0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 a = _mm_loadu_ps(x + i), b = _mm_loadu_ps(x + i + 4);
    m0 = _mm_max_ps(m0, where_finite(a, a));
    m1 = _mm_max_ps(m1, where_finite(b, b));
  }
  float best = lanes_max(m0, m1);
  for (; i < n; ++i) {
    if (std::isfinite(x[i]) && x[i] > best) best = x[i];
  }
  if (best == kLow) return n;
  std::size_t k = n;
  for (; k % 4 != 0; --k) {
    if (x[k - 1] == best) return k - 1;
  }
  const __m128 b = _mm_set1_ps(best);
  for (; k >= 4; k -= 4) {
    const int hit = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(x + k - 4), b));
    if (hit != 0) return k - 4 + static_cast<std::size_t>(31 - std::countl_zero(static_cast<std::uint32_t>(hit)));
  }
  return n;
}

// A candidate's sort key: the complement of its probability's bit pattern
// above its token id (see Sampler::sample).
inline std::uint64_t candidate_key(float p, std::size_t id, unsigned id_bits) {
  return (std::uint64_t{~std::bit_cast<std::uint32_t>(p)} << id_bits) | id;
}

// Adds the probabilities of keys [from, end) in order onto sum until it
// reaches limit: the index just past the key that reached it, or end.
// (A function of its own: inside the sampler the running sum lived in a
// stack slot across the sort calls, and the store and reload made each
// step of this chain of dependent additions about twice as long.)
[[gnu::noinline]] std::size_t add_until(const std::uint64_t* keys, std::size_t from, std::size_t end, unsigned id_bits,
                                        float& sum, float limit) {
  float s = sum;
  std::size_t i = from;
  while (i < end) {
    s += std::bit_cast<float>(~static_cast<std::uint32_t>(keys[i++] >> id_bits));
    if (s >= limit) break;
  }
  sum = s;
  return i;
}

}  // namespace

std::uint64_t xorshift64star(std::uint64_t& state) noexcept {
  std::uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  return x * 0x2545F4914F6CDD1Dull;
}

Sampler::Sampler(std::uint64_t seed, float temperature, float top_p, float repeat_penalty)
    : state_(seed + 1), temperature_(temperature), top_p_(top_p), repeat_penalty_(repeat_penalty) {}

std::uint64_t Sampler::generator_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::uint32_t Sampler::sample(std::vector<float>& logits, std::span<const std::uint32_t> recent) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = logits.size();

  if (repeat_penalty_ != 1.0f) {
    for (std::uint32_t t : recent) {
      if (t >= n) continue;
      float& x = logits[t];
      x = x > 0.0f ? x / repeat_penalty_ : x * repeat_penalty_;
    }
  }

  if (temperature_ < kGreedyTemperature) {
    // The last index of the largest finite value (ties go to the highest
    // id); 0 when nothing is finite (or there are no logits).
    const std::size_t k = greedy_index(logits.data(), n);
    return k < n ? static_cast<std::uint32_t>(k) : 0;
  }

  const float inv = 1.0f / temperature_;
  // The scaled logits (never NaN: non-finite ones become -inf) and their maximum.
  const float m = scale_max(logits.data(), n, inv);
  probs_.resize(n);
  for (std::size_t i = 0; i < n; ++i) probs_[i] = logits[i] - m;
  kernels::exp_rows(probs_.data(), n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += probs_[i];
  for (std::size_t i = 0; i < n; ++i) probs_[i] = probs_[i] / sum;

  // Candidates as sort keys: the complement of the probability's bit pattern
  // above the token id. Probabilities are finite and not negative, so their
  // patterns order like the values, and ascending keys give the highest
  // probability first with equal probabilities in ascending id order.
  const unsigned id_bits = std::max(1u, static_cast<unsigned>(std::bit_width(n - 1)));
  const std::uint64_t id_mask = (std::uint64_t{1} << id_bits) - 1;
  if (std::isfinite(m)) {
    // With a finite maximum every probability is finite (exp of a value
    // at most 0, over a sum of at least 1): every candidate stays, and the
    // keys are written in one pass without a test per candidate.
    keys_.resize(n);
    std::uint64_t* k = keys_.data();
    const float* pr = probs_.data();
    for (std::size_t i = 0; i < n; ++i) k[i] = candidate_key(pr[i], i, id_bits);
  } else {
    keys_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const float p = probs_[i];
      if (!std::isfinite(p)) continue;
      keys_.push_back(candidate_key(p, i, id_bits));
    }
  }
  if (keys_.empty()) return 0;
  auto id_of = [id_mask](std::uint64_t key) { return static_cast<std::uint32_t>(key & id_mask); };

  // Most of the mass usually sits in a few candidates: sort a small prefix
  // first and sort everything only when the top-p cut is not inside it. Both
  // give the kept list of a full sort.
  float running = 0.0f;
  const std::size_t prefix = std::min<std::size_t>(keys_.size(), 256);
  sort_prefix(prefix);
  // The candidates up to the one whose running sum reaches top_p (all of
  // them when none does).
  std::size_t kept = add_until(keys_.data(), 0, prefix, id_bits, running, top_p_);
  if (!(running >= top_p_) && prefix < keys_.size()) {
    sort_tail(prefix, id_bits);
    kept = add_until(keys_.data(), prefix, keys_.size(), id_bits, running, top_p_);
  }
  // The kept candidates' sum, added in their order: the running sum where
  // the cut fell, or over all of them.
  const float total = running;

  const std::uint64_t o = xorshift64star(state_);
  const float u = static_cast<float>(o >> 40) * 0x1p-24f;
  const float target = total * u;
  float walk = 0.0f;
  const std::size_t drawn = add_until(keys_.data(), 0, kept, id_bits, walk, target);
  return id_of(keys_[drawn - 1]);
}

void Sampler::sort_prefix(std::size_t prefix) {
  const std::size_t n = keys_.size();
  // A long tail is rebuilt from the probabilities when it is sorted
  // (sort_tail), so only the prefix must be right: the keys at or below a
  // threshold taken from every 64th key (about twice the prefix lie below
  // it) are gathered and partially sorted, rather than every key passing
  // the partial sort's heap (a quarter of a 151,936-token draw).
  if (n - prefix >= kRebuiltTail) {
    constexpr std::size_t kStride = 64;
    sample_.clear();
    for (std::size_t i = 0; i < n; i += kStride) sample_.push_back(keys_[i]);
    const std::size_t r = std::min(sample_.size() - 1, 2 * prefix / kStride);
    std::nth_element(sample_.begin(), sample_.begin() + static_cast<std::ptrdiff_t>(r), sample_.end());
    const std::uint64_t threshold = sample_[r];
    gathered_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (keys_[i] <= threshold) gathered_.push_back(keys_[i]);
    }
    if (gathered_.size() >= prefix) {
      std::partial_sort(gathered_.begin(), gathered_.begin() + static_cast<std::ptrdiff_t>(prefix), gathered_.end());
      // Keys are unique: these are the prefix smallest. What follows them
      // in keys_ is stale until sort_tail rebuilds it.
      std::copy_n(gathered_.begin(), prefix, keys_.begin());
      return;
    }
  }
  std::partial_sort(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(prefix), keys_.end());
}

void Sampler::sort_tail(std::size_t from, unsigned id_bits) {
  const std::size_t count = keys_.size() - from;
  if (count < kRebuiltTail) {
    std::sort(keys_.begin() + static_cast<std::ptrdiff_t>(from), keys_.end());
    return;
  }
  // The tail is every key above the sorted prefix's last one (keys are
  // unique): written again in ascending id order, it needs sorting only by
  // its probability bits, since a stable sort keeps equal probabilities in
  // that order, as the id bits would.
  {
    const std::uint64_t pivot = keys_[from - 1];
    std::size_t w = from;
    for (std::size_t i = 0; i < probs_.size(); ++i) {
      const float p = probs_[i];
      if (!std::isfinite(p)) continue;
      const std::uint64_t key = candidate_key(p, i, id_bits);
      if (key > pivot) keys_[w++] = key;
    }
  }
  // LSD radix sort of keys_[from..) in 11-bit digits over the probability
  // bits, every digit's counts taken in one read of the keys (a pass only
  // moves keys, and a digit's counts do not depend on their order).
  scratch_.resize(count);
  std::uint64_t* src = keys_.data() + from;
  std::uint64_t* dst = scratch_.data();
  constexpr unsigned kBits = 11, kDigits = 3;  // 33 bits cover the 32
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  static_assert(kBits * kDigits >= 32);
  std::vector<std::uint32_t>& hist = hist_;
  hist.assign(kDigits * kBuckets, 0);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t v = src[k] >> id_bits;
    for (unsigned d = 0; d < kDigits; ++d) ++hist[d * kBuckets + ((v >> (d * kBits)) & (kBuckets - 1))];
  }
  for (unsigned d = 0; d < kDigits; ++d) {
    const unsigned shift = id_bits + d * kBits;
    std::uint32_t* h = hist.data() + d * kBuckets;
    // A digit that every key shares (the high exponent bits, mostly) needs
    // no pass.
    if (h[(src[0] >> shift) & (kBuckets - 1)] == count) continue;
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::uint32_t c = h[b];
      h[b] = sum;
      sum += c;
    }
    for (std::size_t k = 0; k < count; ++k) dst[h[(src[k] >> shift) & (kBuckets - 1)]++] = src[k];
    std::swap(src, dst);
  }
  if (src != keys_.data() + from) std::copy(src, src + count, keys_.data() + from);
}

observe::SampleTokenOp make_sample_token(std::shared_ptr<Sampler> sampler) {
  return [sampler = std::move(sampler)](std::vector<float>& logits, std::span<const std::uint32_t> recent) {
    return sampler->sample(logits, recent);
  };
}

}  // namespace vellumar::runtime
