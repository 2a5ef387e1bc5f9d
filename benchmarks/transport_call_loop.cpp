// Calls the native transportation solver in a loop, as another extension
// module calls it, and gives the time per call. Loaded by
// bench_transport_call.py, which hands over the function from the module's
// `__capi__` table.
#include <chrono>
#include <cstddef>

using Solve = int(const double *, const double *, const double *, std::size_t, std::size_t,
                  double *, double *, double *) noexcept;

// Seconds per call over `calls` calls; -1 if a call fails.
extern "C" double seconds_per_call(void *function, const double *cost, const double *supply,
                                   const double *demand, std::size_t n, std::size_t m,
                                   double *plan, double *u, double *v, long calls) {
  Solve *solve = reinterpret_cast<Solve *>(function);
  const auto start = std::chrono::steady_clock::now();
  for (long k = 0; k < calls; ++k) {
    if (solve(cost, supply, demand, n, m, plan, u, v) != 0) return -1.0;
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / static_cast<double>(calls);
}
