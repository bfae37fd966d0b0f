// How steady the pointer walk is at each working-set size on this machine: the walk's kernel over
// rings of the sizes given (KiB), taken in turns so that every size meets the same moments of the
// host, each turn 0.5 s. Prints each size's median rate, its turn-to-turn CV and range, and
// whether huge pages backed the ring.
//
//   build/release/tallyfox_chase_levels [--cpu N] [--turns N] [--stride ELEMS] [KIB ...]
//
// --stride 16 walks one element a 64-byte line, as the shipped walk does. Defaults: CPU 1, 12 turns,
// stride 1, 128 256 512 1024 16384 262144 KiB. Run it on a quiet machine; it
// prints figures and decides nothing.
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "subtests/inputs.h"
#include "subtests/kernels.h"

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr std::size_t HUGE_PAGE = 2u << 20;

struct Ring {
  unsigned kib;
  uint32_t* elems;
  ChaseState state;
  std::vector<double> rates;  // Mderef/s, one a turn
};

// AnonHugePages of this process, kB; -1 when it cannot be read.
long huge_kb() {
  FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "AnonHugePages: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  int cpu = 1, turns = 12;
  unsigned stride = 1;
  std::vector<unsigned> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc)
      cpu = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--stride") == 0 && i + 1 < argc)
      stride = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (std::strcmp(argv[i], "--turns") == 0 && i + 1 < argc)
      turns = std::max(2, std::atoi(argv[++i]));
    else if (std::atoi(argv[i]) >= 8)
      sizes.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    else {
      std::fprintf(stderr, "usage: %s [--cpu N] [--turns N] [--stride ELEMS] [KIB ...] (each size 8 KiB or more)\n",
                   argv[0]);
      return 1;
    }
  }
  if (sizes.empty()) sizes = {128, 256, 512, 1024, 16384, 262144};
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::fprintf(stderr, "chase_levels: cannot pin to CPU %d\n", cpu);

  std::vector<Ring> rings;
  RandomState rs;
  seed_state(&rs, 0xC0FFEE);
  for (unsigned kib : sizes) {
    const std::size_t bytes = (static_cast<std::size_t>(kib) * 1024 + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const long before = huge_kb();
    auto* p = static_cast<uint32_t*>(std::aligned_alloc(HUGE_PAGE, bytes));
    if (!p) {
      std::fprintf(stderr, "chase_levels: no memory for %u KiB\n", kib);
      return 1;
    }
    madvise(p, bytes, MADV_HUGEPAGE);
    const double f0 = now();
    fill_chase_ring(&rs, p, static_cast<uint32_t>(static_cast<std::size_t>(kib) * 1024 / sizeof(uint32_t)), stride);
    const double f1 = now();
    const long after = huge_kb();
    std::printf("%8u KiB ring, stride %u: built in %.2f s, %s\n", kib, stride, f1 - f0,
                before < 0 || after < 0 ? "huge pages not known"
                : after - before >= static_cast<long>(kib) / 2 ? "on huge pages"
                                                               : "on small pages");
    rings.push_back(Ring{kib, p, ChaseState{p, 0}, {}});
  }
  uint64_t sink = 0;
  for (int t = 0; t < turns; ++t) {
    for (Ring& r : rings) {
      sink ^= kernel_ptr_chase(&r.state, 1u << 20);  // warm the ring into whatever holds it
      uint64_t steps = 0;
      const double t0 = now();
      double t1 = t0;
      while (t1 - t0 < 0.5) {
        sink ^= kernel_ptr_chase(&r.state, 1u << 18);
        steps += 1u << 18;
        t1 = now();
      }
      r.rates.push_back(static_cast<double>(steps) / (t1 - t0) / 1e6);
    }
    std::fprintf(stderr, "\rturn %d of %d", t + 1, turns);
  }
  std::fprintf(stderr, "\n");
  std::printf("%12s %10s %7s %10s %10s\n", "ring", "Mderef/s", "CV", "lowest", "highest");
  for (Ring& r : rings) {
    double mean = 0;
    for (double v : r.rates) mean += v;
    mean /= static_cast<double>(r.rates.size());
    double ss = 0;
    for (double v : r.rates) ss += (v - mean) * (v - mean);
    const double cv = std::sqrt(ss / static_cast<double>(r.rates.size() - 1)) / mean * 100;
    std::vector<double> s = r.rates;
    std::sort(s.begin(), s.end());
    std::printf("%8u KiB %10.2f %6.2f%% %10.2f %10.2f\n", r.kib, s[s.size() / 2], cv, s.front(), s.back());
    std::free(r.elems);
  }
  volatile uint64_t keep = sink;  // the walk's result is used, so it cannot be left out
  (void)keep;
  return 0;
}
