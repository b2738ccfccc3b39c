#include <algorithm>
#include <vector>

#include "layer_common.hpp"

namespace vellumar::kernels::layer_detail {

void multi_row_dot(device::ThreadPool& pool, const BlobView& blob, std::span<const MatJob> jobs, std::uint32_t ntok) {
  if (ntok == 0) return;
  struct Task {
    std::uint32_t job, row, rows, tok, toks;
  };
  std::vector<Task> tasks;
  const std::uint32_t threads = static_cast<std::uint32_t>(std::max<std::size_t>(1, pool.threads()));
  std::uint32_t last = 0;
  for (std::uint32_t j = 0; j < jobs.size(); ++j) {
    if (jobs[j].rows != 0) last = j;
  }
  if (ntok <= 2) {
    // Decode shape: 32-row tasks, the last rows of the last matrix in 8-row
    // tasks so that the final round of the pool is short.
    for (std::uint32_t j = 0; j < jobs.size(); ++j) {
      const std::uint32_t n = jobs[j].rows;
      const std::uint32_t small = j == last ? std::min<std::uint32_t>(n, 16 * threads) : 0;
      std::uint32_t r = 0;
      for (; r + 32 <= n - small; r += 32) tasks.push_back({j, r, 32, 0, ntok});
      for (; r < n; r += 8) tasks.push_back({j, r, std::min<std::uint32_t>(8, n - r), 0, ntok});
    }
  } else {
    // Prefill shape: 16-row tasks; tokens are split into groups when the
    // rows alone give the pool too few tasks.
    std::uint64_t row_tasks = 0;
    for (const auto& job : jobs) row_tasks += (job.rows + 15) / 16;
    std::uint32_t groups = 1;
    if (row_tasks != 0 && row_tasks < 2ull * threads && ntok > 6) {
      groups = std::min<std::uint32_t>(static_cast<std::uint32_t>((2ull * threads + row_tasks - 1) / row_tasks),
                                       (ntok + 5) / 6);
    }
    const std::uint32_t per = (ntok + groups - 1) / groups;
    for (std::uint32_t t = 0; t < ntok; t += per) {
      for (std::uint32_t j = 0; j < jobs.size(); ++j) {
        for (std::uint32_t r = 0; r < jobs[j].rows; r += 16) {
          tasks.push_back({j, r, std::min<std::uint32_t>(16, jobs[j].rows - r), t, std::min(per, ntok - t)});
        }
      }
    }
  }
  pool.parallel_for(tasks.size(), [&](std::size_t i) {
    const Task& k = tasks[i];
    const MatJob& m = jobs[k.job];
    row_dot(blob, m.w, k.row, k.rows, m.x + k.tok * m.xs, m.xs, k.toks, m.out + k.tok * m.os + k.row, m.os);
  });
}

}  // namespace vellumar::kernels::layer_detail
