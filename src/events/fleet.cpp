#include "events/fleet.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "events/change_rule.h"
#include "events/compare.h"
#include "events/event_reader.h"
#include "events/ndjson.h"
#include "machine/safe_file.h"
#include "dashboard/outbuf.h"
#include "events/utf8.h"
#include "run/summary.h"

namespace {

// Facts of a run that can set it apart, with how the report names them.
struct Fact {
  const char* name;
  const char* (*get)(const FleetRun&);
};
constexpr Fact kFacts[] = {
    {"governor", [](const FleetRun& r) -> const char* { return r.governor; }},
    {"boost", [](const FleetRun& r) -> const char* { return r.boost; }},
    {"smt", [](const FleetRun& r) -> const char* { return r.smt; }},
    {"microcode", [](const FleetRun& r) -> const char* { return r.microcode; }},
    {"kernel", [](const FleetRun& r) -> const char* { return r.kernel; }},
    {"hypervisor", [](const FleetRun& r) -> const char* { return r.hypervisor; }},
    {"memory", [](const FleetRun& r) -> const char* { return r.memory; }},
};

const char* flag_text(int v, bool recorded) { return !recorded ? "" : v == 1 ? "on" : v == 0 ? "off" : "unknown"; }

bool judged(const FleetRun& r) { return r.round_count > 0 && r.index > 0; }

// The median of v[0..n), any n (the rounds' median stops at MAX_ROUNDS values); v is sorted.
double median_of(double* v, int n) {
  if (n <= 0) return 0.0;
  std::sort(v, v + n);
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

// The middle of v[0..n) as seen from `near`: the median when n is odd; when it is even, the one of
// the two middle values nearer to it, so that one outlier among few twins cannot move the figure
// a machine is measured against (a mean of the middle two would).
double middle_near(double* v, int n, double near) {
  if (n <= 0) return 0.0;
  std::sort(v, v + n);
  if (n % 2 == 1) return v[n / 2];
  const double a = v[n / 2 - 1], b = v[n / 2];
  return std::fabs(near - a) <= std::fabs(near - b) ? a : b;
}

}  // namespace

void fleet_run_from(const DashModel& m, const char* path, FleetRun* out) {
  FleetRun& r = *out;
  r = FleetRun{};
  copy_visible(r.path, sizeof r.path, path);
  copy_visible(r.host, sizeof r.host, m.host);
  copy_printable(r.started_utc, sizeof r.started_utc, m.started_utc);
  r.run_id = m.run_id;
  r.phase_seconds = m.phase_seconds;
  copy_printable(r.tool_version, sizeof r.tool_version, m.tool_version);
  copy_printable(r.build, sizeof r.build, m.fingerprint);
  copy_printable(r.model, sizeof r.model, m.cpu_model);
  r.ncpu = m.ncpu;
  r.cpus_used = m.cpus_used;
  copy_printable(r.quiesce, sizeof r.quiesce, m.quiesce);
  r.ref_version = m.ref_version;
  copy_printable(r.verdict, sizeof r.verdict, m.verdict);
  std::size_t len = 0;
  for (int i = 0; i < m.row_count && len + 1 < sizeof r.subtests; ++i) {
    const int n = std::snprintf(r.subtests + len, sizeof r.subtests - len, "%s%s/%s", i ? "," : "", m.rows[i].name,
                                m.rows[i].isa);
    if (n > 0) len += static_cast<std::size_t>(n);
  }
  // The index of the run and the rounds it is the median of: all-core where the run measured it.
  const bool probe = std::strcmp(m.mode, "probe") == 0;
  r.probe = probe;
  r.mt = m.index_mt > 0;
  r.index = probe ? 0.0 : r.mt ? m.index_mt : m.index_st;
  double all[DASH_MAX_ROUNDS];
  int total = 0;
  for (int k = 0; !probe && k < m.round_count && k < m.result_rounds && k < DASH_MAX_ROUNDS; ++k) {
    const double v = r.mt ? m.rounds[k].index_mt : m.rounds[k].index_st;
    if (v > 0) all[total++] = v;  // a round without an index is no figure of the run's spread
  }
  r.rounds_run = probe ? 0 : m.result_rounds;
  r.round_count = total < ROUND_WINDOW ? total : ROUND_WINDOW;
  for (int k = 0; k < r.round_count; ++k) r.rounds[k] = all[total - r.round_count + k];
  r.spread_pct = total >= ROUND_WINDOW ? relative_spread(all, total, ROUND_WINDOW) * 100 : -1;
  if (m.facts_recorded) {
    copy_printable(r.kernel, sizeof r.kernel, m.kernel[0] ? m.kernel : "none");
    copy_printable(r.governor, sizeof r.governor, m.governor[0] ? m.governor : "none");
    copy_printable(r.microcode, sizeof r.microcode, m.microcode[0] ? m.microcode : "none");
    copy_printable(r.hypervisor, sizeof r.hypervisor, m.hypervisor[0] ? m.hypervisor : "none");
    std::snprintf(r.boost, sizeof r.boost, "%s", flag_text(m.boost, true));
    std::snprintf(r.smt, sizeof r.smt, "%s", flag_text(m.smt, true));
    if (m.mem_total_kb > 0) std::snprintf(r.memory, sizeof r.memory, "%.0f GiB", m.mem_total_kb / 1048576.0);
  }
  for (int i = 0; i < m.row_count && r.row_count < FLEET_MAX_ROWS; ++i) {
    char name[16], isa[10];
    copy_printable(name, sizeof name, m.rows[i].name);
    copy_printable(isa, sizeof isa, m.rows[i].isa);
    std::snprintf(r.row_name[r.row_count], sizeof r.row_name[0], "%s %s", name, isa);
    r.row_rate[r.row_count++] = r.mt ? m.rows[i].mt : m.rows[i].st;
  }
}

namespace {

// The group key order: runs that should measure alike sort together. Twins measure the same
// index (all-core or single-thread) on as many CPUs of the same model and count, at the same
// quiesce level, against the same reference, over the same subtests, with the same phase length
// (short phases lose more of their time to starting and stopping) and the same build of the
// same version of tallyfox (another compiler or flags make other kernels).
int group_order(const FleetRun& a, const FleetRun& b) {
  if (a.probe != b.probe) return a.probe ? 1 : -1;
  if (a.mt != b.mt) return a.mt ? -1 : 1;
  if (a.cpus_used != b.cpus_used) return a.cpus_used < b.cpus_used ? -1 : 1;
  if (a.ncpu != b.ncpu) return a.ncpu < b.ncpu ? -1 : 1;
  if (a.ref_version != b.ref_version) return a.ref_version < b.ref_version ? -1 : 1;
  if (a.phase_seconds != b.phase_seconds) return a.phase_seconds < b.phase_seconds ? -1 : 1;
  int c = std::strcmp(a.model, b.model);
  if (c == 0) c = std::strcmp(a.quiesce, b.quiesce);
  if (c == 0) c = std::strcmp(a.subtests, b.subtests);
  if (c == 0) c = std::strcmp(a.tool_version, b.tool_version);
  if (c == 0) c = std::strcmp(a.build, b.build);
  return c;
}

// Fills runs[].group and the member lists: O(n log n), so that thousands of runs group at once.
bool group_runs(FleetRun* runs, int n, FleetGroups* g) {
  g->count = 0;
  g->members = static_cast<int*>(std::malloc(sizeof(int) * (n > 0 ? n : 1)));
  g->start = static_cast<int*>(std::malloc(sizeof(int) * (n + 1)));
  int* sorted = static_cast<int*>(std::malloc(sizeof(int) * (n > 0 ? n : 1)));
  int* first = static_cast<int*>(std::malloc(sizeof(int) * (n > 0 ? n : 1)));
  if (!g->members || !g->start || !sorted || !first) {
    std::free(sorted);
    std::free(first);
    return false;
  }
  for (int i = 0; i < n; ++i) sorted[i] = i;
  std::sort(sorted, sorted + n, [runs](int a, int b) {
    const int c = group_order(runs[a], runs[b]);
    return c != 0 ? c < 0 : a < b;
  });
  // Each block of equal keys is a group; its first member (in file order) numbers it.
  int blocks = 0;
  for (int i = 0; i < n; ++i) {
    if (i == 0 || group_order(runs[sorted[i - 1]], runs[sorted[i]]) != 0) first[blocks++] = sorted[i];
    runs[sorted[i]].group = blocks - 1;
  }
  // Renumber the blocks by their first run's place among the files.
  int* rank = sorted;  // the sorted order is no longer needed
  for (int b = 0; b < blocks; ++b) rank[b] = b;
  std::sort(rank, rank + blocks, [first](int a, int b) { return first[a] < first[b]; });
  int* by_block = static_cast<int*>(std::malloc(sizeof(int) * (blocks > 0 ? blocks : 1)));
  if (!by_block) {
    std::free(sorted);
    std::free(first);
    return false;
  }
  for (int k = 0; k < blocks; ++k) by_block[rank[k]] = k;
  for (int i = 0; i < n; ++i) runs[i].group = by_block[runs[i].group];
  std::free(by_block);
  // Counting sort of the runs by group keeps file order within each.
  for (int k = 0; k <= blocks; ++k) g->start[k] = 0;
  for (int i = 0; i < n; ++i) ++g->start[runs[i].group + 1];
  for (int k = 0; k < blocks; ++k) g->start[k + 1] += g->start[k];
  int* fill = sorted;
  for (int k = 0; k < blocks; ++k) fill[k] = g->start[k];
  for (int i = 0; i < n; ++i) g->members[fill[runs[i].group]++] = i;
  g->count = blocks;
  std::free(sorted);
  std::free(first);
  return true;
}

// A run whose verdict saw it disturbed (another load, heat, a stolen or stopped CPU) is slower
// for a reason of its own; an indicative one only could not vouch for itself (no quiesce, say).
bool disturbed_run(const FleetRun& r) { return verdict_disturbed(r.verdict); }

// The machines a fleet judges: the latest run of each host with an index.
bool candidate(const FleetRun& r) { return judged(r) && r.judgement != FLEET_HISTORY; }

// The median of v[0..n) and 1.4826 x the median absolute deviation around it; v is reordered.
void median_and_spread(double* v, int n, double* mid, double* spread) {
  *mid = median_of(v, n);
  for (int i = 0; i < n; ++i) v[i] = std::fabs(v[i] - *mid);
  *spread = 1.4826 * median_of(v, n);
}

// Groups this large take the spread of the whole group, the machine itself included: leaving one
// machine out of hundreds moves neither the median nor the spread, and doing so for each would
// cost the square of the group.
constexpr int EXACT_TWINS = 200;

struct JudgeScratch {
  int* ref;     // the twins of a group, steady ones or all
  double* v;    // their log indexes
};

// Marks every run with an index but the latest of each named host in each group as that host's
// history, and sets the latest one's figures against the median of those earlier runs. Runs of
// one host in other groups (another build, phase length or index) measured something else, and
// runs without a host (saved with --anonymous) are each a machine. O(n log n).
void mark_history(FleetRun* runs, int n, int* order, double* v) {
  int k = 0;
  for (int i = 0; i < n; ++i)
    if (runs[i].host[0] != '\0' && judged(runs[i])) order[k++] = i;
  std::sort(order, order + k, [runs](int a, int b) {
    const int c = std::strcmp(runs[a].host, runs[b].host);
    if (c != 0) return c < 0;
    if (runs[a].group != runs[b].group) return runs[a].group < runs[b].group;
    const int t = std::strcmp(runs[a].started_utc, runs[b].started_utc);
    return t != 0 ? t < 0 : a < b;
  });
  for (int first = 0, last = 0; first < k; first = last) {
    const FleetRun& f = runs[order[first]];
    last = first + 1;
    while (last < k && runs[order[last]].group == f.group && std::strcmp(runs[order[last]].host, f.host) == 0) ++last;
    if (last - first < 2) continue;
    for (int i = first; i < last - 1; ++i) {
      runs[order[i]].judgement = FLEET_HISTORY;
      v[i - first] = runs[order[i]].index;
    }
    FleetRun& latest = runs[order[last - 1]];
    const double mid = median_of(v, last - 1 - first);
    latest.earlier_runs = last - 1 - first;
    latest.own_pct = mid > 0 ? (latest.index - mid) / mid * 100 : 0;
  }
}

// Judges the runs of one group against their twins; fleet_judged is the number of machines the
// whole fleet judges, which sets the p-value each may reach.
void judge_group(FleetRun* runs, const int* members, int count, double min_pct, double run_floor, int fleet_judged,
                 JudgeScratch& sc) {
  int steady_count = 0, all_count = 0;
  for (int c = 0; c < count; ++c) {
    const FleetRun& r = runs[members[c]];
    if (!candidate(r)) continue;
    ++all_count;
    if (!disturbed_run(r)) ++steady_count;
  }
  // The middle and the spread of a large group, once.
  const bool whole = all_count > EXACT_TWINS;
  double group_mid = 0, group_spread = 0, group_index = 0;
  if (whole) {
    int m = 0;
    for (int c = 0; c < count; ++c) {
      const FleetRun& o = runs[members[c]];
      if (candidate(o) && (steady_count == 0 || !disturbed_run(o))) sc.v[m++] = std::log(o.index);
    }
    median_and_spread(sc.v, m, &group_mid, &group_spread);
    group_index = std::exp(group_mid);
  }
  const double least = std::log1p(FLEET_MIN_SPREAD_PCT / 100);
  for (int c = 0; c < count; ++c) {
    FleetRun& r = runs[members[c]];
    const int me = members[c];
    r.p_value = 1;
    r.group_pct = 0;
    r.pool_runs = 0;
    r.by_floor = false;
    r.twin_spread_pct = 0;
    r.limit = 0;
    if (r.judgement == FLEET_HISTORY) continue;
    r.judgement = FLEET_ALONE;
    if (!judged(r)) continue;
    // The twins: the rest of the group but for the runs seen disturbed; all the rest when every
    // other run was disturbed.
    const bool steady_twins = steady_count - (disturbed_run(r) ? 0 : 1) > 0;
    int m = 0;
    double rest = group_index;
    if (whole) {
      m = (steady_twins ? steady_count : all_count) - (steady_twins && disturbed_run(r) ? 0 : 1);
    } else {
      for (int o = 0; o < count; ++o) {
        const FleetRun& t = runs[members[o]];
        if (members[o] == me || !candidate(t) || (steady_twins && disturbed_run(t))) continue;
        sc.ref[m++] = members[o];
      }
      // The twins' middle; of an even number, the middle twin nearer to this machine (see
      // middle_near), since a mean of the middle two is moved by one outlier of few twins.
      for (int k = 0; k < m; ++k) sc.v[k] = runs[sc.ref[k]].index;
      rest = middle_near(sc.v, m, r.index);
    }
    if (m == 0) continue;
    r.pool_runs = m;
    r.group_pct = rest > 0 ? (r.index - rest) / rest * 100 : 0;
    // An index that is not yet a median of four rounds is not the run's figure.
    if (r.round_count < ROUND_WINDOW) {
      r.judgement = FLEET_NOISE_UNKNOWN;
      continue;
    }
    const bool slower = r.index < rest;
    int kind = FLEET_WITHIN_NOISE;
    bool beyond = false;
    if (m < FLEET_SPREAD_TWINS) {
      // Too few twins to know how far twins spread: only a difference beyond the run-to-run floor
      // counts, as with one run a side in a comparison.
      r.by_floor = true;
      r.floor_pct = run_floor > min_pct ? run_floor : min_pct;
      beyond = beyond_ratio(rest, r.index, r.floor_pct);
    } else {
      double mid = group_mid, spread = group_spread;
      if (!whole) {
        for (int k = 0; k < m; ++k) sc.v[k] = std::log(runs[sc.ref[k]].index);
        median_and_spread(sc.v, m, &mid, &spread);
      }
      if (spread < least) spread = least;
      // The twins' spread is itself estimated from m twins: the distance is taken as a t statistic
      // with m - 1 degrees of freedom and turned into a normal one (Wallace's approximation), so
      // that the luck of a few twins agreeing closely does not make a machine an outlier. (The
      // calibration tool shows the trade: fewer degrees, as the median absolute deviation's
      // efficiency would suggest, lose slow machines; none at all calls twins of small groups
      // SLOWER twice as often.)
      const double t = (std::log(r.index) - mid) / spread;
      const double df = m - 1 > 1 ? m - 1.0 : 1.0;
      const double z = t * (1 - 1 / (4 * df)) / std::sqrt(1 + t * t / (2 * df));
      r.twin_spread_pct = std::expm1(spread) * 100;
      r.p_value = 0.5 * std::erfc(std::fabs(z) / std::sqrt(2.0));
      r.limit = FLEET_ALPHA / (fleet_judged > 0 ? fleet_judged : 1);
      beyond = r.p_value <= r.limit;
      if (beyond && !beyond_ratio(rest, r.index, min_pct))
        kind = slower ? FLEET_SLIGHTLY_SLOWER : FLEET_SLIGHTLY_FASTER;
    }
    if (beyond && kind == FLEET_WITHIN_NOISE)
      kind = !slower ? FLEET_FASTER : disturbed_run(r) ? FLEET_DISTURBED : FLEET_SLOWER;
    r.judgement = kind;
  }
}

}  // namespace

bool fleet_judge(FleetRun* runs, int n, double min_pct, FleetGroups* groups, double run_floor_pct) {
  if (!group_runs(runs, n, groups)) return false;
  const std::size_t slots = static_cast<std::size_t>(n > 0 ? n : 1);
  JudgeScratch sc{static_cast<int*>(std::malloc(sizeof(int) * slots)),
                  static_cast<double*>(std::malloc(sizeof(double) * slots))};
  if (!sc.ref || !sc.v) {
    std::free(sc.ref);
    std::free(sc.v);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    runs[i].judgement = FLEET_ALONE;
    runs[i].earlier_runs = 0;
    runs[i].own_pct = 0;
  }
  mark_history(runs, n, sc.ref, sc.v);
  int fleet_judged = 0;
  for (int i = 0; i < n; ++i) fleet_judged += candidate(runs[i]) && runs[i].round_count >= ROUND_WINDOW ? 1 : 0;
  for (int g = 0; g < groups->count; ++g)
    judge_group(runs, groups->members + groups->start[g], groups->start[g + 1] - groups->start[g], min_pct,
                run_floor_pct, fleet_judged, sc);
  std::free(sc.ref);
  std::free(sc.v);
  return true;
}

void fleet_free(FleetGroups* groups) {
  std::free(groups->members);
  std::free(groups->start);
  groups->members = groups->start = nullptr;
  groups->count = 0;
}

namespace {

int by_string(const void* a, const void* b) {
  return std::strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

}  // namespace

void fleet_differences(const FleetRun* runs, const FleetGroups& groups, int k, char* out, std::size_t cap) {
  if (cap == 0) return;
  out[0] = '\0';
  TextOut t = {out, cap, 0};
  const FleetRun& me = runs[k];
  const int* members = groups.members + groups.start[me.group];
  const int count = groups.start[me.group + 1] - groups.start[me.group];
  const char** seen = static_cast<const char**>(std::malloc(sizeof(const char*) * (count > 0 ? count : 1)));
  double* v = static_cast<double*>(std::malloc(sizeof(double) * (count > 0 ? count : 1)));
  if (!seen || !v) {
    std::free(seen);
    std::free(v);
    return;
  }
  // Every fact in which the run differs from what a majority of its group recorded: a fact the
  // group is split on points at nothing.
  for (const Fact& f : kFacts) {
    const char* mine = f.get(me);
    if (mine[0] == '\0') continue;
    int recorded = 0;
    for (int c = 0; c < count; ++c)
      if (f.get(runs[members[c]])[0] != '\0') seen[recorded++] = f.get(runs[members[c]]);
    std::qsort(seen, static_cast<std::size_t>(recorded), sizeof *seen, by_string);
    int best = 0;
    const char* majority = "";
    for (int a = 0, b = 0; a < recorded; a = b) {
      while (b < recorded && std::strcmp(seen[a], seen[b]) == 0) ++b;
      if (b - a > best) {
        best = b - a;
        majority = seen[a];
      }
    }
    if (recorded > 1 && 2 * best > recorded && std::strcmp(mine, majority) != 0)
      t.add("%s%s %s (%d of %d: %s)", t.len ? ", " : "", f.name, mine, best, recorded, majority);
  }
  // The subtests in which it is slowest against the median of its reference twins: the rest of
  // its group but for the disturbed runs, or all the rest when every other run was disturbed.
  bool steady_twins = false;
  for (int c = 0; c < count && !steady_twins; ++c)
    steady_twins = members[c] != k && runs[members[c]].judgement != FLEET_HISTORY && !disturbed_run(runs[members[c]]);
  double worst[2] = {0, 0};
  int at[2] = {-1, -1};
  for (int s = 0; s < me.row_count; ++s) {
    int found = 0;
    for (int c = 0; c < count; ++c) {
      const FleetRun& o = runs[members[c]];
      if (members[c] == k || o.judgement == FLEET_HISTORY || (steady_twins && disturbed_run(o))) continue;
      for (int q = 0; q < o.row_count; ++q)
        if (std::strcmp(o.row_name[q], me.row_name[s]) == 0) {
          if (o.row_rate[q] > 0) v[found++] = o.row_rate[q];
          break;
        }
    }
    const double mid = middle_near(v, found, me.row_rate[s]);
    if (!(mid > 0) || !(me.row_rate[s] > 0)) continue;
    const double pct = (me.row_rate[s] - mid) / mid * 100;
    for (int w = 0; w < 2; ++w)
      if (pct < worst[w]) {
        if (w == 0) {
          worst[1] = worst[0];
          at[1] = at[0];
        }
        worst[w] = pct;
        at[w] = s;
        break;
      }
  }
  std::free(seen);
  std::free(v);
  for (int w = 0; w < 2; ++w)
    if (at[w] >= 0 && worst[w] < -1.0)
      t.add("%s%s %s %+.1f%%", t.len ? ", " : "", w == 0 ? "slowest in" : "then", me.row_name[at[w]], worst[w]);
}

namespace {

// The judgement in words; min_pct names the minimum where a difference stayed under it.
// A judgement beyond noise says how many twins' rounds it was tested against.
void judgement_text(const FleetRun& r, double min_pct, char* out, std::size_t cap) {
  char test[96];
  if (r.by_floor)
    std::snprintf(test, sizeof test, "(beyond the %g%% run-to-run floor: %d twin%s, too few to show their spread)",
                  r.floor_pct, r.pool_runs, r.pool_runs == 1 ? "" : "s");
  else
    std::snprintf(test, sizeof test, "(p %.2g, fleet limit %.2g, %d twins spread %.1f%%)", r.p_value, r.limit,
                  r.pool_runs, r.twin_spread_pct);
  switch (r.judgement) {
    case FLEET_SLOWER: std::snprintf(out, cap, "SLOWER than its group %s", test); return;
    case FLEET_DISTURBED: std::snprintf(out, cap, "disturbed: measure again %s", test); return;
    case FLEET_FASTER: std::snprintf(out, cap, "faster than its group %s", test); return;
    case FLEET_SLIGHTLY_SLOWER: std::snprintf(out, cap, "slower beyond noise, but under %g%% %s", min_pct, test); return;
    case FLEET_SLIGHTLY_FASTER: std::snprintf(out, cap, "faster beyond noise, but under %g%% %s", min_pct, test); return;
    case FLEET_WITHIN_NOISE:
      if (r.by_floor)
        std::snprintf(out, cap, "within the %g%% run-to-run floor (%d twin%s)", r.floor_pct, r.pool_runs,
                      r.pool_runs == 1 ? "" : "s");
      else
        std::snprintf(out, cap, "within its twins' spread");
      return;
    case FLEET_HISTORY: std::snprintf(out, cap, "an earlier run of this host: its latest is judged"); return;
    case FLEET_NOISE_UNKNOWN:
      std::snprintf(out, cap, r.round_count < ROUND_WINDOW ? "noise unknown (fewer than 4 rounds)"
                                                          : "noise unknown (its twins hold fewer than 4 rounds)");
      return;
    default:
      std::snprintf(out, cap, "%s", r.probe ? "no index (a probe)" : !(r.index > 0) ? (r.rounds_run > 0 ? "no index (its rounds lack a subtest)" : "no index (no round ended)") : "alone in its group");
      return;
  }
}

const char* judgement_key(int j) {
  switch (j) {
    case FLEET_SLOWER: return "slower";
    case FLEET_DISTURBED: return "disturbed";
    case FLEET_FASTER: return "faster";
    case FLEET_SLIGHTLY_SLOWER: return "slightly_slower";
    case FLEET_SLIGHTLY_FASTER: return "slightly_faster";
    case FLEET_WITHIN_NOISE: return "within_noise";
    case FLEET_NOISE_UNKNOWN: return "noise_unknown";
    case FLEET_HISTORY: return "earlier_run";
    default: return "alone";
  }
}

bool has_suffix(const char* name, const char* suffix) {
  const std::size_t a = std::strlen(name), b = std::strlen(suffix);
  return a >= b && std::strcmp(name + a - b, suffix) == 0;
}

int by_text(const void* a, const void* b) { return std::strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b)); }

// Names a file that is not read, on one line, made safe for the terminal.
void say_unread(const char* what) {
  char safe[1200];
  copy_printable(safe, sizeof safe, what);
  std::fprintf(stderr, "tallyfox: --fleet: %s\n", safe);
}

struct PathList {
  char** paths;
  int count;
  int unread;  // folders without a saved run
};

// The saved runs the arguments name: files as given, folders as their *.ndjson files in name
// order; a file named twice (by two paths, or as a file and through its folder) is read once.
// Returns false when out of memory.
bool expand(char* const* args, int count, PathList* out) {
  int cap = 64, used = 0;
  char** paths = static_cast<char**>(std::malloc(sizeof(char*) * cap));
  bool ok = paths != nullptr;
  auto push = [&](const char* dir, const char* name) {
    if (!ok) return;
    if (used == cap) {
      char** more = static_cast<char**>(std::realloc(paths, sizeof(char*) * cap * 2));
      if (!more) {
        ok = false;
        return;
      }
      paths = more;
      cap *= 2;
    }
    const std::size_t len = (dir ? std::strlen(dir) + 1 : 0) + std::strlen(name) + 1;
    char* p = static_cast<char*>(std::malloc(len));
    if (!p) {
      ok = false;
      return;
    }
    if (dir)
      std::snprintf(p, len, "%s/%s", dir, name);
    else
      std::snprintf(p, len, "%s", name);
    paths[used++] = p;
  };
  out->unread = 0;
  for (int a = 0; a < count; ++a) {
    struct stat st{};
    if (stat(args[a], &st) != 0 || !S_ISDIR(st.st_mode)) {
      push(nullptr, args[a]);  // the load names what is wrong with it
      continue;
    }
    DIR* dir = opendir(args[a]);
    if (!dir) {
      char what[1100];
      std::snprintf(what, sizeof what, "%s: %s", args[a], std::strerror(errno));
      say_unread(what);
      ++out->unread;
      continue;
    }
    const int first = used;
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.' && has_suffix(e->d_name, ".ndjson")) push(args[a], e->d_name);
    closedir(dir);
    if (ok) std::qsort(paths + first, static_cast<std::size_t>(used - first), sizeof(char*), by_text);
    if (ok && used == first) {
      char what[1100];
      std::snprintf(what, sizeof what, "%s: a folder without saved runs (*.ndjson)", args[a]);
      say_unread(what);
      ++out->unread;
    }
  }
  // The same file twice would be judged against itself and counted as two machines.
  struct Id {
    dev_t dev;
    ino_t ino;
    int at;
  };
  Id* ids = ok ? static_cast<Id*>(std::malloc(sizeof(Id) * (used > 0 ? used : 1))) : nullptr;
  if (ids) {
    int known = 0;
    for (int i = 0; i < used; ++i) {
      struct stat st{};
      if (stat(paths[i], &st) == 0 && S_ISREG(st.st_mode)) ids[known++] = Id{st.st_dev, st.st_ino, i};
    }
    std::sort(ids, ids + known, [](const Id& x, const Id& y) {
      return x.dev != y.dev ? x.dev < y.dev : x.ino != y.ino ? x.ino < y.ino : x.at < y.at;
    });
    for (int k = 1; k < known; ++k)
      if (ids[k].dev == ids[k - 1].dev && ids[k].ino == ids[k - 1].ino) {
        char what[1100];
        std::snprintf(what, sizeof what, "%s: the same file as %s, read once", paths[ids[k].at], paths[ids[k - 1].at]);
        say_unread(what);
        std::free(paths[ids[k].at]);
        paths[ids[k].at] = nullptr;
        ids[k].at = ids[k - 1].at;  // a third copy names the first
      }
    std::free(ids);
    int kept = 0;
    for (int i = 0; i < used; ++i)
      if (paths[i]) paths[kept++] = paths[i];
    used = kept;
  }
  if (!ok) {
    for (int i = 0; paths && i < used; ++i) std::free(paths[i]);
    std::free(paths);
    return false;
  }
  out->paths = paths;
  out->count = used;
  return true;
}

// How the report names run k: its host, with its file's name when another run has the same
// host (or none), so that every line names one machine.
void run_label(const FleetRun* runs, const bool* host_shared, int k, char* out, std::size_t cap) {
  const FleetRun& r = runs[k];
  const char* slash = std::strrchr(r.path, '/');
  const char* file = slash ? slash + 1 : r.path;
  if (r.host[0] == '\0')
    std::snprintf(out, cap, "%s", file);
  else if (host_shared[k])
    std::snprintf(out, cap, "%s (%s)", r.host, file);
  else
    std::snprintf(out, cap, "%s", r.host);
}

// Which runs share their host with another: sorted by host, neighbours alike.
bool* shared_hosts(const FleetRun* runs, int n) {
  bool* shared = static_cast<bool*>(std::calloc(static_cast<std::size_t>(n > 0 ? n : 1), sizeof(bool)));
  int* order = static_cast<int*>(std::malloc(sizeof(int) * (n > 0 ? n : 1)));
  if (!shared || !order) {
    std::free(order);
    return shared;
  }
  for (int i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [runs](int a, int b) { return std::strcmp(runs[a].host, runs[b].host) < 0; });
  for (int i = 1; i < n; ++i)
    if (std::strcmp(runs[order[i]].host, runs[order[i - 1]].host) == 0) shared[order[i]] = shared[order[i - 1]] = true;
  std::free(order);
  return shared;
}

// text cut to at most width cells, ending in "…" when cut.
void fit_cells(const char* text, int width, char* out, std::size_t cap) {
  if (utf8_cells(text) <= width) {
    std::snprintf(out, cap, "%s", text);
    return;
  }
  std::size_t len = 0;
  int cells = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (p[len]) {
    std::size_t step = utf8_char_length(p + len);
    if (step == 0) step = 1;
    const int c = utf8_cells(std::string_view(text + len, step));
    if (cells + c > width - 1 || len + step + 4 > cap) break;
    cells += c;
    len += step;
  }
  std::memcpy(out, text, len);
  std::memcpy(out + len, "…", sizeof "…");
}

// text in a column of width cells, left- or right-aligned; "—" takes one cell, not three bytes.
void put_padded(const char* text, int width, bool right) {
  const int pad = width - utf8_cells(text);
  if (right && pad > 0) std::printf("%*s", pad, "");
  std::printf("%s", text);
  if (!right && pad > 0) std::printf("%*s", pad, "");
}

constexpr int LABEL_MAX_CELLS = 36;

bool worth_reasons(const FleetRun& r) { return r.judgement == FLEET_SLOWER || r.judgement == FLEET_DISTURBED; }

void print_text(const FleetRead& read, double min_pct) {
  const FleetRun* runs = read.runs;
  const int n = read.count;
  const FleetGroups& groups = read.groups;
  const bool* shared = read.shared_host;
  std::printf("tallyfox fleet: %d saved run%s in %d group%s%s\n", n, n == 1 ? "" : "s", groups.count,
              groups.count == 1 ? "" : "s", read.unread ? ", some files not read (see above)" : "");
  int* order = static_cast<int*>(std::malloc(sizeof(int) * (n > 0 ? n : 1)));
  if (!order) return;
  int subtest_sets = 0, builds = 0;
  for (int g = 0; g < groups.count; ++g) {
    const FleetRun& a = runs[groups.members[groups.start[g]]];
    bool seen = false, same_build = false;
    for (int h = 0; h < g; ++h) {
      const FleetRun& b = runs[groups.members[groups.start[h]]];
      seen = seen || std::strcmp(b.subtests, a.subtests) == 0;
      same_build = same_build || (std::strcmp(b.build, a.build) == 0 && std::strcmp(b.tool_version, a.tool_version) == 0 &&
                                  b.phase_seconds == a.phase_seconds);
    }
    if (!seen) ++subtest_sets;
    if (!same_build) ++builds;
  }
  int history = 0;
  for (int i = 0; i < n; ++i) history += runs[i].judgement == FLEET_HISTORY ? 1 : 0;
  if (history > 0)
    std::printf("  %d earlier run%s of the same hosts: each host's latest run is judged, against its twins and its "
                "own earlier runs\n",
                history, history == 1 ? "" : "s");
  // One width for the host column, as wide as the longest label (within reason).
  char label[400], cut[400], why[1024], judgement[96];
  int width = 4;
  for (int i = 0; i < n; ++i) {
    run_label(runs, shared, i, label, sizeof label);
    const int cells = utf8_cells(label);
    if (cells > width) width = cells < LABEL_MAX_CELLS ? cells : LABEL_MAX_CELLS;
  }
  for (int g = 0; g < groups.count; ++g) {
    const int count = groups.start[g + 1] - groups.start[g];
    std::memcpy(order, groups.members + groups.start[g], sizeof(int) * count);
    // Worst first: the furthest below the rest of the group; then the file order; a host's earlier
    // runs last.
    std::stable_sort(order, order + count, [runs](int a, int b) {
      const bool ha = runs[a].judgement == FLEET_HISTORY, hb = runs[b].judgement == FLEET_HISTORY;
      return ha != hb ? hb : runs[a].group_pct < runs[b].group_pct;
    });
    int machines = 0;
    for (int c = 0; c < count; ++c) machines += runs[order[c]].judgement != FLEET_HISTORY ? 1 : 0;
    const FleetRun& f = runs[order[0]];
    // Every part of what groups the runs that may differ between groups is named: the CPUs a run
    // measured on, a single-thread index, and the subtests where the fleet ran more than one set.
    char cpus[48];
    if (f.cpus_used > 0 && f.cpus_used != f.ncpu)
      std::snprintf(cpus, sizeof cpus, "%d of %d CPUs", f.cpus_used, f.ncpu);
    else
      std::snprintf(cpus, sizeof cpus, "%d CPUs", f.ncpu);
    std::printf("\ngroup %d: %s · %s · quiesce %s · ref v%d%s · %d %s%s\n", g + 1, f.model, cpus,
                f.quiesce[0] ? f.quiesce : "not recorded", f.ref_version, !f.mt && !f.probe ? " · single-thread index" : "",
                machines, f.probe ? "probe" : "machine", machines == 1 ? "" : "s");
    if (machines < count)
      std::printf("  and %d earlier run%s of these hosts\n", count - machines, count - machines == 1 ? "" : "s");
    if (subtest_sets > 1) std::printf("  subtests %s\n", f.subtests);
    // Runs of another build, version or phase length are not twins; the heading says which.
    if (builds > 1)
      std::printf("  tallyfox %s · %.2f s phases · build %s\n", f.tool_version[0] ? f.tool_version : "(not recorded)",
                  f.phase_seconds, f.build[0] ? f.build : "(not recorded)");
    int indexed = 0;
    for (int c = 0; c < count; ++c) indexed += runs[order[c]].index > 0 && runs[order[c]].judgement != FLEET_HISTORY ? 1 : 0;
    if (indexed == 2) std::printf("  two machines: a difference between them cannot tell which one is off\n");
    std::printf("  ");
    put_padded("HOST", width, false);
    std::printf("%9s%9s  %-11s%9s  %s\n", "INDEX", "SPREAD", "VERDICT", "VS REST", "JUDGEMENT");
    for (int c = 0; c < count; ++c) {
      const int i = order[c];
      const FleetRun& r = runs[i];
      char spread[16], index[16], vs[16];
      if (r.spread_pct >= 0)
        std::snprintf(spread, sizeof spread, "%.1f%%", r.spread_pct);
      else
        std::snprintf(spread, sizeof spread, "—");
      figure_or_dash(index, sizeof index, r.index);
      if (r.judgement != FLEET_ALONE && r.judgement != FLEET_HISTORY)
        std::snprintf(vs, sizeof vs, "%+.1f%%", std::fabs(r.group_pct) < 0.05 ? 0.0 : r.group_pct);
      else
        std::snprintf(vs, sizeof vs, "—");
      run_label(runs, shared, i, label, sizeof label);
      fit_cells(label, width, cut, sizeof cut);
      judgement_text(r, min_pct, judgement, sizeof judgement);
      std::printf("  ");
      put_padded(cut, width, false);
      put_padded(index, 9, true);
      put_padded(spread, 9, true);
      std::printf("  ");
      put_padded(r.verdict, 11, false);
      put_padded(vs, 9, true);
      std::printf("  %s\n", judgement);
      if (worth_reasons(r)) {
        fleet_differences(runs, groups, i, why, sizeof why);
        if (why[0]) std::printf("  %*s  %s\n", width, "", why);
      }
      if (r.earlier_runs > 0)
        std::printf("  %*s  %+.1f%% against the median of its own %d earlier run%s\n", width, "", r.own_pct,
                    r.earlier_runs, r.earlier_runs == 1 ? "" : "s");
    }
  }
  std::free(order);
}

void print_json(const FleetRun* runs, int n, const FleetGroups& groups, double min_pct, int status, int unread) {
  char a[512], b[512], c[512], why[1024];
  std::printf("{\"event\":\"fleet\",\"tool\":\"tallyfox\",\"min_pct\":%.6g,\"runs\":%d,\"status\":%d,\"alpha\":%.6g,"
              "\"groups\":[",
              min_pct, n, status, FLEET_ALPHA);
  for (int g = 0; g < groups.count; ++g) {
    const int* members = groups.members + groups.start[g];
    const int count = groups.start[g + 1] - groups.start[g];
    const FleetRun& f = runs[members[0]];
    json_escape(f.model, a, sizeof a);
    json_escape(f.quiesce, b, sizeof b);
    json_escape(f.subtests, c, sizeof c);
    std::printf("%s{\"cpu_model\":\"%s\",\"ncpu\":%d,\"quiesce\":\"%s\",\"ref_version\":%d,\"subtests\":\"%s\","
                "\"cpus_used\":%d,\"index_of\":\"%s\",\"machines\":[",
                g ? "," : "", a, f.ncpu, b, f.ref_version, c, f.cpus_used, f.probe ? "none" : f.mt ? "mt" : "st");
    for (int m = 0; m < count; ++m) {
      const int i = members[m];
      const FleetRun& r = runs[i];
      json_escape(r.path, a, sizeof a);
      json_escape(r.host, b, sizeof b);
      json_escape(r.verdict, c, sizeof c);
      why[0] = '\0';
      if (worth_reasons(r)) {
        char raw[1024];
        fleet_differences(runs, groups, i, raw, sizeof raw);
        json_escape(raw, why, sizeof why);
      }
      std::printf("%s{\"path\":\"%s\",\"host\":\"%s\",\"index\":%.1f,\"spread_pct\":", m ? "," : "", a, b, r.index);
      if (r.spread_pct >= 0)
        std::printf("%.2f", r.spread_pct);
      else
        std::printf("null");
      std::printf(",\"verdict\":\"%s\",\"group_pct\":%.2f,\"judgement\":\"%s\",\"p\":%.4g,\"differences\":\"%s\",\"twins\":%d,"
                  "\"basis\":\"%s\",\"twin_spread_pct\":%.2f,\"p_limit\":%.4g,\"earlier_runs\":%d,\"vs_own_pct\":",
                  c, r.group_pct, judgement_key(r.judgement), r.p_value, why, r.pool_runs,
                  r.by_floor ? "run_floor" : "twin_spread", r.twin_spread_pct, r.limit, r.earlier_runs);
      if (r.earlier_runs > 0)
        std::printf("%.2f}", r.own_pct);
      else
        std::printf("null}");
    }
    std::printf("]}");
  }
  std::printf("],\"unread\":%d}\n", unread);
}

// value TAB label lines for the dashboard's peer bars: each group's median and its slower
// machines, the label naming the CPU model so that a machine finds its own group's.
bool write_peers(const char* path, const FleetRun* runs, const FleetGroups& groups, char* err, std::size_t cap) {
  SafeFile file{};
  if (safe_file_open(&file, path, err, cap) != 0) return false;
  std::FILE* out = file.out;
  const int most = groups.count > 0 ? groups.start[groups.count] : 0;
  double* v = static_cast<double*>(std::malloc(sizeof(double) * (most > 0 ? most : 1)));
  // Every group's median first, then the slower machines, so that a reader of the first rows
  // still meets every group. A label begins with what the dashboard's narrow column shows ("g2
  // median", "g2 node-5"); the model after it, as whole words, lets a machine find its group.
  for (int g = 0; v && g < groups.count; ++g) {
    const int* members = groups.members + groups.start[g];
    const int count = groups.start[g + 1] - groups.start[g];
    int judged_count = 0;
    for (int m = 0; m < count; ++m)
      if (runs[members[m]].index > 0 && runs[members[m]].judgement != FLEET_HISTORY) v[judged_count++] = runs[members[m]].index;
    if (judged_count > 0)
      std::fprintf(out, "%.0f\tg%d median · %d × %s\n", median_of(v, judged_count), g + 1, judged_count,
                   runs[members[0]].model);
  }
  for (int g = 0; v && g < groups.count; ++g)
    for (int m = groups.start[g]; m < groups.start[g + 1]; ++m) {
      const FleetRun& r = runs[groups.members[m]];
      if (r.judgement == FLEET_SLOWER)
        std::fprintf(out, "%.0f\tg%d %s · slower · %s\n", r.index, g + 1, r.host[0] ? r.host : r.path, r.model);
    }
  const bool ok = v != nullptr;
  std::free(v);
  if (!ok) {
    std::snprintf(err, cap, "%s: not enough memory", path);
    safe_file_abort(&file);
    return false;
  }
  return safe_file_commit(&file, err, cap) == 0;
}

}  // namespace

namespace {

// The same run saved in two files (a copy, not the same file) is one machine's one run: the first
// is kept, the copy named on standard error. Returns the runs kept, in file order.
int drop_copies(FleetRun* runs, int n) {
  int* order = static_cast<int*>(std::malloc(sizeof(int) * (n > 0 ? n : 1)));
  bool* copy = static_cast<bool*>(std::calloc(static_cast<std::size_t>(n > 0 ? n : 1), sizeof(bool)));
  if (!order || !copy) {
    std::free(order);
    std::free(copy);
    return n;
  }
  for (int i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [runs](int a, int b) {
    return runs[a].run_id != runs[b].run_id ? runs[a].run_id < runs[b].run_id : a < b;
  });
  for (int k = 1, first = 0; k < n; ++k) {
    if (runs[order[k]].run_id != runs[order[first]].run_id) {
      first = k;
      continue;
    }
    copy[order[k]] = true;
    char what[700];
    std::snprintf(what, sizeof what, "%s: the same run as %s, read once", runs[order[k]].path, runs[order[first]].path);
    say_unread(what);
  }
  int kept = 0;
  for (int i = 0; i < n; ++i)
    if (!copy[i]) runs[kept++] = runs[i];
  std::free(order);
  std::free(copy);
  return kept;
}

}  // namespace

bool fleet_read(char* const* args, int count, double min_pct, FleetRead* out, double run_floor_pct) {
  *out = FleetRead{};
  PathList list{};
  FleetRun* runs = nullptr;
  if (expand(args, count, &list)) runs = static_cast<FleetRun*>(std::malloc(sizeof(FleetRun) * (list.count > 0 ? list.count : 1)));
  if (!runs) {
    std::fprintf(stderr, "tallyfox: --fleet: not enough memory for the saved runs\n");
    for (int i = 0; list.paths && i < list.count; ++i) std::free(list.paths[i]);
    std::free(list.paths);
    return false;
  }
  static DashModel model;
  int loaded = 0, unread = list.unread;
  char err[1200];
  for (int i = 0; i < list.count; ++i) {
    if (load_event_stream(list.paths[i], &model, err, sizeof err) != 0) {
      say_unread(err);
      ++unread;
    } else {
      fleet_run_from(model, list.paths[i], &runs[loaded++]);
    }
    std::free(list.paths[i]);
  }
  std::free(list.paths);
  if (loaded == 0) {
    std::fprintf(stderr, "tallyfox: --fleet: no saved run could be read\n");
    std::free(runs);
    return false;
  }
  loaded = drop_copies(runs, loaded);
  if (!fleet_judge(runs, loaded, min_pct, &out->groups, run_floor_pct)) {
    std::fprintf(stderr, "tallyfox: --fleet: not enough memory to judge %d saved runs\n", loaded);
    fleet_free(&out->groups);
    std::free(runs);
    return false;
  }
  out->runs = runs;
  out->count = loaded;
  out->unread = unread;
  out->shared_host = shared_hosts(runs, loaded);
  if (!out->shared_host) {
    std::fprintf(stderr, "tallyfox: --fleet: not enough memory to label %d saved runs\n", loaded);
    fleet_read_free(out);
    return false;
  }
  for (int i = 0; i < loaded; ++i)
    if (runs[i].judgement == FLEET_SLOWER)
      out->status = FLEET_SLOWER_STATUS;
    else if (runs[i].judgement == FLEET_DISTURBED && out->status == 0)
      out->status = FLEET_DISTURBED_STATUS;
  return true;
}

void fleet_read_free(FleetRead* r) {
  fleet_free(&r->groups);
  std::free(r->runs);
  std::free(r->shared_host);
  *r = FleetRead{};
}

void fleet_fit_label(const char* text, int width, char* out, std::size_t cap) { fit_cells(text, width, out, cap); }

void fleet_judgement_text(const FleetRun& r, double min_pct, char* out, std::size_t cap) {
  judgement_text(r, min_pct, out, cap);
}

void fleet_run_label(const FleetRead& read, int k, char* out, std::size_t cap) {
  run_label(read.runs, read.shared_host, k, out, cap);
}

int run_fleet(char* const* args, int count, double min_pct, const char* peers_path, int json, double run_floor_pct) {
  // A peers target that is no file of this user's is refused before any work, and nothing is written.
  if (peers_path && !safe_target_or_say("--fleet-peers", peers_path)) return 1;
  FleetRead read{};
  if (!fleet_read(args, count, min_pct, &read, run_floor_pct)) return 1;
  const FleetRun* runs = read.runs;
  const FleetGroups& groups = read.groups;
  int status = read.status;
  // The peers file first, so that the report's status says whether it was written.
  char why[4200];
  if (peers_path && !write_peers(peers_path, runs, groups, why, sizeof why)) {
    char safe[4200];
    copy_printable(safe, sizeof safe, why);
    std::fprintf(stderr, "tallyfox: --fleet-peers %s\n", safe);
    if (status == 0) status = 1;
  }
  if (json)
    print_json(runs, read.count, groups, min_pct, status, read.unread);
  else
    print_text(read, min_pct);
  std::fflush(stdout);
  fleet_read_free(&read);
  return status;
}
