#include "events/fleet.h"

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

bool same_group(const FleetRun& a, const FleetRun& b) {
  // Twins measure the same index (all-core or single-thread) on as many CPUs.
  return a.probe == b.probe && a.mt == b.mt && a.cpus_used == b.cpus_used && a.ncpu == b.ncpu &&
         a.ref_version == b.ref_version && std::strcmp(a.model, b.model) == 0 &&
         std::strcmp(a.quiesce, b.quiesce) == 0 && std::strcmp(a.subtests, b.subtests) == 0;
}

bool judged(const FleetRun& r) { return r.round_count > 0 && r.index > 0; }

double median_of(double* v, int n) { return n > 0 ? median(v, n) : 0.0; }

}  // namespace

void fleet_run_from(const DashModel& m, const char* path, FleetRun* out) {
  FleetRun& r = *out;
  r = FleetRun{};
  copy_printable(r.path, sizeof r.path, path);
  copy_printable(r.host, sizeof r.host, m.host);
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
  for (int k = 0; !probe && k < m.round_count && k < m.result_rounds && k < DASH_MAX_ROUNDS; ++k)
    all[total++] = r.mt ? m.rounds[k].index_mt : m.rounds[k].index_st;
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
    r.row_st[r.row_count++] = m.rows[i].st;
  }
}

int fleet_judge(FleetRun* runs, int n, double min_pct) {
  int groups = 0;
  for (int i = 0; i < n; ++i) {
    runs[i].group = -1;
    for (int j = 0; j < i && runs[i].group < 0; ++j)
      if (same_group(runs[i], runs[j])) runs[i].group = runs[j].group;
    if (runs[i].group < 0) runs[i].group = groups++;
  }
  double* values = static_cast<double*>(std::malloc(sizeof(double) * (n > 0 ? n : 1)));
  for (int i = 0; i < n; ++i) {
    FleetRun& r = runs[i];
    r.p_value = 1;
    r.group_pct = 0;
    // The group's median index, and the others' rounds pooled a round of each machine in turn,
    // so that every machine counts while the samples last.
    int count = 0, others = 0;
    for (int j = 0; j < n; ++j) {
      if (runs[j].group != r.group || !judged(runs[j])) continue;
      if (values) values[count++] = runs[j].index;
      if (j != i) ++others;
    }
    if (!judged(r)) {
      r.judgement = FLEET_ALONE;
      continue;
    }
    const double mid = median_of(values, count);
    r.group_pct = mid > 0 ? (r.index - mid) / mid * 100 : 0;
    if (others == 0) {
      r.judgement = FLEET_ALONE;
      continue;
    }
    // Fewer rounds than an index is the median of: the run's own noise is not known.
    if (r.round_count < ROUND_WINDOW) {
      r.judgement = FLEET_NOISE_UNKNOWN;
      continue;
    }
    double pool[CHANGE_MAX_SAMPLES];
    int pooled = 0;
    for (int k = 0; k < ROUND_WINDOW && pooled < CHANGE_MAX_SAMPLES; ++k)
      for (int j = 0; j < n && pooled < CHANGE_MAX_SAMPLES; ++j)
        if (j != i && runs[j].group == r.group && judged(runs[j]) && k < runs[j].round_count)
          pool[pooled++] = runs[j].rounds[runs[j].round_count - 1 - k];
    const ChangeDecision d = decide_change(pool, pooled, r.rounds, r.round_count);
    r.p_value = d.p_value;
    const bool clean = std::strcmp(r.verdict, "clean") == 0;
    if (d.kind == CHANGE_NOISE_UNKNOWN)
      r.judgement = FLEET_NOISE_UNKNOWN;
    else if (d.kind == CHANGE_SLOWER && -d.change_pct > min_pct)
      r.judgement = clean ? FLEET_SLOWER : FLEET_DISTURBED;
    else if (d.kind == CHANGE_FASTER && d.change_pct > min_pct)
      r.judgement = FLEET_FASTER;
    else
      r.judgement = FLEET_WITHIN_NOISE;
  }
  std::free(values);
  return groups;
}

void fleet_differences(const FleetRun* runs, int n, int k, char* out, std::size_t cap) {
  if (cap == 0) return;
  out[0] = '\0';
  TextOut t = {out, cap, 0};
  const FleetRun& me = runs[k];
  // Every fact in which the run differs from what most of its group recorded.
  for (const Fact& f : kFacts) {
    const char* mine = f.get(me);
    if (mine[0] == '\0') continue;
    int recorded = 0, best = 0;
    const char* majority = "";
    for (int i = 0; i < n; ++i) {
      if (runs[i].group != me.group || f.get(runs[i])[0] == '\0') continue;
      ++recorded;
      int same = 0;
      for (int j = 0; j < n; ++j)
        if (runs[j].group == me.group && std::strcmp(f.get(runs[j]), f.get(runs[i])) == 0) ++same;
      if (same > best) {
        best = same;
        majority = f.get(runs[i]);
      }
    }
    if (recorded > 1 && std::strcmp(mine, majority) != 0)
      t.add("%s%s %s (%d of %d: %s)", t.len ? ", " : "", f.name, mine, best, recorded, majority);
  }
  // The subtests in which it is slowest against the group's median of each.
  double worst[2] = {0, 0};
  int at[2] = {-1, -1};
  for (int s = 0; s < me.row_count; ++s) {
    double v[1024];
    int count = 0;
    for (int i = 0; i < n && count < 1024; ++i) {
      if (runs[i].group != me.group || i == k) continue;
      for (int q = 0; q < runs[i].row_count && count < 1024; ++q)
        if (std::strcmp(runs[i].row_name[q], me.row_name[s]) == 0 && runs[i].row_st[q] > 0) v[count++] = runs[i].row_st[q];
    }
    const double mid = median_of(v, count);
    if (!(mid > 0) || !(me.row_st[s] > 0)) continue;
    const double pct = (me.row_st[s] - mid) / mid * 100;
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
  for (int w = 0; w < 2; ++w)
    if (at[w] >= 0 && worst[w] < -1.0)
      t.add("%s%s %s %+.1f%%", t.len ? ", " : "", w == 0 ? "slowest in" : "then", me.row_name[at[w]], worst[w]);
}

namespace {

const char* judgement_text(const FleetRun& r) {
  switch (r.judgement) {
    case FLEET_SLOWER: return "SLOWER than its group";
    case FLEET_DISTURBED: return "disturbed: measure again";
    case FLEET_FASTER: return "faster than its group";
    case FLEET_WITHIN_NOISE: return "within noise";
    case FLEET_NOISE_UNKNOWN: return "noise unknown (fewer than 4 rounds)";
    default: return r.index > 0 ? "alone in its group" : "no index (a probe)";
  }
}

const char* judgement_key(int j) {
  switch (j) {
    case FLEET_SLOWER: return "slower";
    case FLEET_DISTURBED: return "disturbed";
    case FLEET_FASTER: return "faster";
    case FLEET_WITHIN_NOISE: return "within_noise";
    case FLEET_NOISE_UNKNOWN: return "noise_unknown";
    default: return "alone";
  }
}

bool has_suffix(const char* name, const char* suffix) {
  const std::size_t a = std::strlen(name), b = std::strlen(suffix);
  return a >= b && std::strcmp(name + a - b, suffix) == 0;
}

int by_text(const void* a, const void* b) { return std::strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b)); }

// The saved runs the arguments name: files as given, folders as their *.ndjson files in name
// order. Returns a malloc'd array of malloc'd paths (count in *n), or null when out of memory.
char** expand(char* const* args, int count, int* n) {
  int cap = 64, used = 0;
  char** paths = static_cast<char**>(std::malloc(sizeof(char*) * cap));
  auto push = [&](const char* dir, const char* name) {
    if (!paths) return;
    if (used == cap) {
      char** more = static_cast<char**>(std::realloc(paths, sizeof(char*) * cap * 2));
      if (!more) return;
      paths = more;
      cap *= 2;
    }
    const std::size_t len = (dir ? std::strlen(dir) + 1 : 0) + std::strlen(name) + 1;
    char* p = static_cast<char*>(std::malloc(len));
    if (!p) return;
    if (dir)
      std::snprintf(p, len, "%s/%s", dir, name);
    else
      std::snprintf(p, len, "%s", name);
    paths[used++] = p;
  };
  for (int a = 0; a < count; ++a) {
    struct stat st{};
    if (stat(args[a], &st) != 0 || !S_ISDIR(st.st_mode)) {
      push(nullptr, args[a]);
      continue;
    }
    DIR* dir = opendir(args[a]);
    if (!dir) {
      push(nullptr, args[a]);  // the load names the error
      continue;
    }
    const int first = used;
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.' && has_suffix(e->d_name, ".ndjson")) push(args[a], e->d_name);
    closedir(dir);
    if (paths) std::qsort(paths + first, static_cast<std::size_t>(used - first), sizeof(char*), by_text);
  }
  *n = used;
  return paths;
}

// How the report names run k: its host, with its file's name when another run has the same
// host (or none), so that every line names one machine.
void run_label(const FleetRun* runs, int n, int k, char* out, std::size_t cap) {
  const FleetRun& r = runs[k];
  bool shared = r.host[0] == '\0';
  for (int i = 0; i < n && !shared; ++i) shared = i != k && std::strcmp(runs[i].host, r.host) == 0;
  const char* slash = std::strrchr(r.path, '/');
  const char* file = slash ? slash + 1 : r.path;
  if (!shared)
    std::snprintf(out, cap, "%s", r.host);
  else if (r.host[0])
    std::snprintf(out, cap, "%s (%s)", r.host, file);
  else
    std::snprintf(out, cap, "%s", file);
}

// text in a column of width cells, left- or right-aligned; "—" takes one cell, not three bytes.
void put_padded(const char* text, int width, bool right) {
  const int pad = width - utf8_cells(text);
  if (right && pad > 0) std::printf("%*s", pad, "");
  std::printf("%s", text);
  if (!right && pad > 0) std::printf("%*s", pad, "");
}

void print_text(const FleetRun* runs, int n, int groups, int bad) {
  std::printf("tallyfox fleet: %d saved run%s in %d group%s%s\n", n, n == 1 ? "" : "s", groups, groups == 1 ? "" : "s",
              bad ? ", some files not read (see above)" : "");
  int* order = static_cast<int*>(std::malloc(sizeof(int) * (n > 0 ? n : 1)));
  if (!order) return;
  char why[1024];
  for (int g = 0; g < groups; ++g) {
    int count = 0;
    for (int i = 0; i < n; ++i)
      if (runs[i].group == g) order[count++] = i;
    if (count == 0) continue;
    // Worst first: the furthest below the group's median.
    for (int a = 1; a < count; ++a)
      for (int b = a; b > 0 && runs[order[b]].group_pct < runs[order[b - 1]].group_pct; --b) {
        const int t = order[b];
        order[b] = order[b - 1];
        order[b - 1] = t;
      }
    const FleetRun& f = runs[order[0]];
    std::printf("\ngroup %d: %s · %d CPUs · quiesce %s · ref v%d · %d %s%s\n", g + 1, f.model, f.ncpu,
                f.quiesce[0] ? f.quiesce : "not recorded", f.ref_version, count, f.probe ? "probe" : "machine",
                count == 1 ? "" : "s");
    std::printf("  %-20s%9s%9s  %-11s%10s  %s\n", "HOST", "INDEX", "SPREAD", "VERDICT", "VS GROUP", "JUDGEMENT");
    for (int c = 0; c < count; ++c) {
      const int i = order[c];
      const FleetRun& r = runs[i];
      char spread[16], index[16], vs[16];
      if (r.spread_pct >= 0)
        std::snprintf(spread, sizeof spread, "%.1f%%", r.spread_pct);
      else
        std::snprintf(spread, sizeof spread, "—");
      figure_or_dash(index, sizeof index, r.index);
      if (r.index > 0 && count > 1)
        std::snprintf(vs, sizeof vs, "%+.1f%%", std::fabs(r.group_pct) < 0.05 ? 0.0 : r.group_pct);
      else
        std::snprintf(vs, sizeof vs, "—");
      char label[400];
      run_label(runs, n, i, label, sizeof label);
      std::printf("  ");
      put_padded(label, 20, false);
      put_padded(index, 9, true);
      put_padded(spread, 9, true);
      std::printf("  ");
      put_padded(r.verdict, 11, false);
      put_padded(vs, 10, true);
      std::printf("  %s", judgement_text(r));
      if (r.judgement == FLEET_SLOWER || r.judgement == FLEET_DISTURBED || r.judgement == FLEET_FASTER)
        std::printf(" (p %.3g)", r.p_value);
      std::printf("\n");
      if (r.judgement == FLEET_SLOWER || r.judgement == FLEET_DISTURBED) {
        fleet_differences(runs, n, i, why, sizeof why);
        if (why[0]) std::printf("  %-20s  %s\n", "", why);
      }
    }
  }
  std::free(order);
}

void print_json(const FleetRun* runs, int n, int groups, double min_pct, int status) {
  char a[512], b[512], c[512], why[1024];
  std::printf("{\"event\":\"fleet\",\"tool\":\"tallyfox\",\"min_pct\":%.2f,\"runs\":%d,\"status\":%d,\"groups\":[",
              min_pct, n, status);
  for (int g = 0; g < groups; ++g) {
    int first = -1;
    for (int i = 0; i < n && first < 0; ++i)
      if (runs[i].group == g) first = i;
    if (first < 0) continue;
    const FleetRun& f = runs[first];
    json_escape(f.model, a, sizeof a);
    json_escape(f.quiesce, b, sizeof b);
    json_escape(f.subtests, c, sizeof c);
    std::printf("%s{\"cpu_model\":\"%s\",\"ncpu\":%d,\"quiesce\":\"%s\",\"ref_version\":%d,\"subtests\":\"%s\",\"machines\":[",
                g ? "," : "", a, f.ncpu, b, f.ref_version, c);
    bool any = false;
    for (int i = 0; i < n; ++i) {
      const FleetRun& r = runs[i];
      if (r.group != g) continue;
      json_escape(r.path, a, sizeof a);
      json_escape(r.host, b, sizeof b);
      json_escape(r.verdict, c, sizeof c);
      why[0] = '\0';
      if (r.judgement == FLEET_SLOWER || r.judgement == FLEET_DISTURBED) {
        char raw[1024];
        fleet_differences(runs, n, i, raw, sizeof raw);
        json_escape(raw, why, sizeof why);
      }
      std::printf("%s{\"path\":\"%s\",\"host\":\"%s\",\"index\":%.1f,\"spread_pct\":", any ? "," : "", a, b, r.index);
      if (r.spread_pct >= 0)
        std::printf("%.2f", r.spread_pct);
      else
        std::printf("null");
      std::printf(",\"verdict\":\"%s\",\"group_pct\":%.2f,\"judgement\":\"%s\",\"p\":%.4g,\"differences\":\"%s\"}", c,
                  r.group_pct, judgement_key(r.judgement), r.p_value, why);
      any = true;
    }
    std::printf("]}");
  }
  std::printf("]}\n");
}

// value TAB label lines for the dashboard's peer bars: each group's median and its slower machines.
bool write_peers(const char* path, const FleetRun* runs, int n, int groups) {
  std::FILE* out = std::fopen(path, "we");
  if (!out) return false;
  double* v = static_cast<double*>(std::malloc(sizeof(double) * (n > 0 ? n : 1)));
  for (int g = 0; v && g < groups; ++g) {
    int count = 0;
    const FleetRun* first = nullptr;
    for (int i = 0; i < n; ++i)
      if (runs[i].group == g && runs[i].index > 0) {
        v[count++] = runs[i].index;
        if (!first) first = &runs[i];
      }
    if (count == 0) continue;
    std::fprintf(out, "%.0f\tmedian of %d × %s\n", median(v, count), count, first->model);
    for (int i = 0; i < n; ++i)
      if (runs[i].group == g && runs[i].judgement == FLEET_SLOWER)
        std::fprintf(out, "%.0f\t%s\n", runs[i].index, runs[i].host[0] ? runs[i].host : runs[i].path);
  }
  std::free(v);
  return std::fclose(out) == 0;
}

}  // namespace

int run_fleet(char* const* args, int count, double min_pct, const char* peers_path, int json) {
  int n = 0;
  char** paths = expand(args, count, &n);
  FleetRun* runs = static_cast<FleetRun*>(std::malloc(sizeof(FleetRun) * (n > 0 ? n : 1)));
  static DashModel model;
  if (!paths || !runs) {
    std::fprintf(stderr, "tallyfox: --fleet: not enough memory for %d saved runs\n", n);
    return 1;
  }
  int loaded = 0, bad = 0;
  char err[1200], safe[1200];
  for (int i = 0; i < n; ++i) {
    if (load_event_stream(paths[i], &model, err, sizeof err) != 0) {
      copy_printable(safe, sizeof safe, err);
      std::fprintf(stderr, "tallyfox: --fleet: %s\n", safe);
      ++bad;
    } else {
      fleet_run_from(model, paths[i], &runs[loaded++]);
    }
    std::free(paths[i]);
  }
  std::free(paths);
  if (loaded == 0) {
    std::fprintf(stderr, "tallyfox: --fleet: no saved run could be read\n");
    std::free(runs);
    return 1;
  }
  const int groups = fleet_judge(runs, loaded, min_pct);
  int status = 0;
  for (int i = 0; i < loaded; ++i)
    if (runs[i].judgement == FLEET_SLOWER) status = FLEET_SLOWER_STATUS;
  if (json)
    print_json(runs, loaded, groups, min_pct, status);
  else
    print_text(runs, loaded, groups, bad);
  std::fflush(stdout);
  if (peers_path && !write_peers(peers_path, runs, loaded, groups)) {
    std::fprintf(stderr, "tallyfox: --fleet-peers %s: %s\n", peers_path, std::strerror(errno));
    if (status == 0) status = 1;
  }
  std::free(runs);
  return status;
}
