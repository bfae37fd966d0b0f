#pragma once
// Which kind of work moved when a figure stepped. Kernels bound by throughput (many independent
// operations in flight: sha256, aes128ctr, vec_f32, crc32c, lz4) lose most when another thread
// shares the physical core, since it takes execution ports and cache from them; kernels bound by
// a chain of dependent operations (int_scalar, fp_scalar, branch, ptr_chase) leave ports idle
// and hardly notice it. A slower clock slows both alike. So the median change of each kind tells
// a neighbour on the core from a slower clock or host, which no counter of a guest shows.
#include <cstddef>

enum WorkKind { WORK_THROUGHPUT = 0, WORK_DEPENDENCY = 1 };
// The kind of a subtest by name; a name the table does not know is dependency-bound.
WorkKind work_kind(const char* name);

struct KindChange {
  const char* name;  // subtest
  double pct;        // later (new) against earlier (old), %
};

constexpr double KIND_MIN_PCT = 1.0;  // below this for both kinds nothing moved to name
constexpr double KIND_MOST = 2.0;     // one kind "moved most" at this multiple of the other's change

// "throughput-bound -30.1% (sha256 -36.0%, vec_f32 -12.3%), dependency-bound -2.1% (int_scalar
// -3.0%): throughput-bound work moved most, the mark of another thread on the same physical
// core"; empty without a subtest of each kind, or when neither kind moved by KIND_MIN_PCT.
void kinds_text(const KindChange* changes, int n, char* out, std::size_t cap);
