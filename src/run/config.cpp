/*
 * Turns the command line into the global RunConfig g_config (with g_yes_given kept beside it) and
 * asks for consent before a full run. reset_config restores every default and detect_terminal
 * picks the dashboard when standard input and output are terminals. parse_command_line walks argv
 * once: options with operand lists (--fleet, --report, --compare) and the percentage options are
 * handled inline, the rest through the kOptions table and apply_option, and afterwards it refuses
 * options that do not belong to the chosen mode and, for a run, checks the subtest names and the
 * first round's length. confirm_full_run gathers consent from its argument, the environment, the
 * unlock file or a prompt.
 */
#include "run/config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "events/change_rule.h"
#include "events/fleet.h"
#include "machine/fingerprint.h"
#include "machine/paths.h"
#include "machine/topology.h"
#include "engine/round_state.h"
#include "subtests/registry.h"

// The single configuration that every function here reads and writes.
RunConfig g_config;
// Set by --yes and cleared by reset_config; kept out of g_config.
int g_yes_given;

namespace {

// The value of a plain decimal ("0.6", "2", ".5"); -1 for any other text.
double plain_decimal(const char* text) {
  // A second dot falls through to the else branch, so "1.2.3" gives -1, as do "." (no digits), the
  // empty string and any sign. Since no accepted text is negative, callers test for a result below
  // zero.
  int digits = 0, dots = 0;
  for (const char* p = text; *p; ++p) {
    if (*p >= '0' && *p <= '9')
      ++digits;
    else if (*p == '.' && ++dots == 1)
      continue;
    else
      return -1;
  }
  if (digits == 0) return -1;
  // Digits and at most one dot: strtod reads it whole (the program never leaves the C locale).
  return std::strtod(text, nullptr);
}


// Every statement here is true of this build; the manual (docs/tallyfox.1), the README and the
// bash completion say the same.
constexpr const char* kUsageFormat =
    "%s v%s — per-core CPU assessment with a trust verdict\n"
    "\n"
    "Usage: %s [mode] [options]\n"
    "\n"
    "Modes:\n"
    "  --full            The benchmark and the default: index rounds on the chosen\n"
    "                    CPUs until the index settles, up to about 5 minutes; only\n"
    "                    with consent: --yes, TFX_CLI_CONSENT set, --unrestricted\n"
    "                    with the unlock file, or y at the prompt on a terminal\n"
    "  --probe           A 3-second capability reading: no index, verdict indicative\n"
    "  --compare OLD NEW Two saved runs: what changed beyond run-to-run noise\n"
    "                    (OLD... --vs NEW...; --min-change PCT; --run-floor PCT)\n"
    "  --fleet FILE...   Saved runs of many machines: which is slower than its twins\n"
    "                    (--fleet-min PCT, default 3; --fleet-peers FILE)\n"
    "  --report FILE...  Saved runs as one HTML page with charts (-o OUT.html)\n"
    "\n"
    "Output (default: the dashboard on a terminal, else a text summary):\n"
    "  --json            NDJSON events on stdout, one object per line\n"
    "  --ui, --ui2       The live dashboard, 16 or 256 colours: q stops, t colours\n"
    "  --save FILE       Also write the NDJSON events to FILE, whatever the output\n"
    "  --anonymous       Leave the host name out of the events (to publish them)\n"
    "\n"
    "Options:\n"
    "  --yes             Consent to a full run without asking\n"
    "  --unrestricted    Consent when %s exists\n"
    "  --quiesce LEVEL   none: the workers run at normal priority\n"
    "                    rt: at real-time priority, with one CPU left free on\n"
    "                      runs on 2 to 4 CPUs (the default of a full run)\n"
    "                    isolate: every other task moved off the run's CPUs, the\n"
    "                      workers at normal priority; rt in a probe or if refused\n"
    "  --i-accept-the-risk  Isolate even on degraded storage, iSCSI or VM hosts\n"
    "  --profile NAME    quick, standard (default) or thorough: the time limit\n"
    "  --seconds N       Phase seconds 0.01-300 (default 0.6; rt: whole RT periods)\n"
    "  --cpus LIST       Only these CPUs, e.g. 0-3,8\n"
    "  --subtests LIST   Only these subtests, e.g. int_scalar,sha256\n"
    "  --converge WHICH  delivered (default) or undisturbed (every pause left out)\n"
    "  --version         The version and build fingerprint; --help, -h: this text\n"
    "\n"
    "Exit: 0 done, 1 error, 2 untrusted, 3 slower, 4 disturbed, 128 child died\n"
    "The manual: man tallyfox\n";

void print_usage() {
  std::printf(kUsageFormat, TOOL_NAME, TOOL_VERSION, TOOL_NAME, UNLOCK_FILE);
  std::fflush(stdout);
}

// Each id has one row in kOptions and one case in apply_option.
enum OptionId {
  OPT_PROBE, OPT_FULL, OPT_JSON, OPT_UI, OPT_YES, OPT_UI2, OPT_UNRESTRICTED, OPT_QUIESCE,
  OPT_PROFILE, OPT_ACCEPT_RISK, OPT_SECONDS, OPT_CPUS, OPT_SUBTESTS, OPT_CONVERGE, OPT_SAVE,
  OPT_ANONYMOUS,
};

// takes_value makes the parser take the next argv entry as the value, whatever it looks like, even
// "--json".
struct OptionRow {
  const char* name;
  OptionId id;
  bool takes_value;
};

// Compared in this order; the first match applies.
constexpr OptionRow kOptions[] = {
    {"--probe", OPT_PROBE, false},       {"--full", OPT_FULL, false},
    {"--json", OPT_JSON, false},         {"--ui", OPT_UI, false},
    {"--yes", OPT_YES, false},           {"--ui2", OPT_UI2, false},
    {"--unrestricted", OPT_UNRESTRICTED, false},
    {"--quiesce", OPT_QUIESCE, true},    {"--profile", OPT_PROFILE, true},
    {"--i-accept-the-risk", OPT_ACCEPT_RISK, false},
    {"--seconds", OPT_SECONDS, true},    {"--cpus", OPT_CPUS, true},
    {"--subtests", OPT_SUBTESTS, true},
    {"--converge", OPT_CONVERGE, true},  {"--save", OPT_SAVE, true},
    {"--anonymous", OPT_ANONYMOUS, false},
};
// Pins the table at 16 rows, one per OptionId, so the enum, the table and this count change
// together.
static_assert(sizeof kOptions / sizeof kOptions[0] == 16);

// A phase may last from 0 s to the rounds' whole time limit. Values outside, infinities and NaN
// are refused: the deadline, its timer, the alarm and the CPU-time limit are whole numbers of
// seconds derived from this one.
constexpr double MAX_PHASE_SECONDS = 300.0;
constexpr double MIN_PHASE_SECONDS = 0.01;

// A comma list with every name once, in its first order: a long list that repeats names still
// selects what it names. False when the distinct names do not fit.
bool keep_distinct_names(const char* list, char* out, std::size_t cap) {
  // A list that fits is copied as it is, repeats included; only an over-long list is reduced to
  // its distinct names, e.g. "a,b,a,b,..." to "a,b".
  if (std::strlen(list) < cap) {
    std::snprintf(out, cap, "%s", list);
    return true;
  }
  std::size_t len = 0;
  out[0] = '\0';
  for (const char* p = list;;) {
    const char* comma = std::strchr(p, ',');
    const std::size_t n = comma ? static_cast<std::size_t>(comma - p) : std::strlen(p);
    bool seen = false;
    // Compares whole names by length and bytes, so "sha" does not match an earlier "sha256".
    for (const char* q = out; *q && !seen;) {
      const char* qc = std::strchr(q, ',');
      const std::size_t m = qc ? static_cast<std::size_t>(qc - q) : std::strlen(q);
      seen = m == n && std::strncmp(q, p, n) == 0;
      q += m;
      if (*q == ',') ++q;
    }
    if (!seen) {
      // The room check counts the comma and the terminator: len 250, n 5, cap 256 gives 256 >=
      // 256, refused.
      if (len + (len ? 1 : 0) + n >= cap) return false;
      if (len) out[len++] = ',';
      std::memcpy(out + len, p, n);
      len += n;
      out[len] = '\0';
    }
    if (!comma) return true;
    p = comma + 1;
  }
}

// Applies one option; false when its value is refused (the reason is printed).
bool apply_option(OptionId id, const char* value) {
  // value is null for options without one, and only the cases that take a value read it.
  RunConfig& c = g_config;
  switch (id) {
    case OPT_PROBE: c.mode = MODE_PROBE; break;
    case OPT_FULL: c.mode = MODE_FULL; break;
    case OPT_JSON: c.ui = UI_JSON; break;
    // --ui and --ui2 differ only in colour256; the later one given wins.
    case OPT_UI: c.ui = UI_DASHBOARD; c.colour256 = 0; break;
    case OPT_YES: g_yes_given = 1; break;
    case OPT_UI2: c.ui = UI_DASHBOARD; c.colour256 = 1; break;
    case OPT_UNRESTRICTED: c.unrestricted = 1; break;
    case OPT_QUIESCE:
      // An unknown level still runs, at the mildest one, and says so.
      c.quiesce = std::strcmp(value, "rt") == 0        ? QUIESCE_RT
                  : std::strcmp(value, "isolate") == 0 ? QUIESCE_ISOLATE
                                                       : QUIESCE_NONE;
      if (c.quiesce == QUIESCE_NONE && std::strcmp(value, "none") != 0)
        std::fprintf(stderr, "%s: --quiesce %s is not none, rt or isolate; using none\n", TOOL_NAME, value);
      c.quiesce_given = 1;
      break;
    case OPT_PROFILE:
      c.profile = std::strcmp(value, "quick") == 0      ? PROFILE_QUICK
                  : std::strcmp(value, "thorough") == 0 ? PROFILE_THOROUGH
                                                        : PROFILE_STANDARD;
      if (c.profile == PROFILE_STANDARD && std::strcmp(value, "standard") != 0)
        std::fprintf(stderr, "%s: --profile %s is not quick, standard or thorough; using standard\n", TOOL_NAME,
                     value);
      // The profile sets the phase seconds (quick 1, standard 2, thorough 6), so a --seconds
      // before --profile is overwritten and one after it wins, while seconds_given stays set
      // either way.
      c.seconds = profile_seconds(c.profile);
      break;
    case OPT_ACCEPT_RISK: c.accept_risk = 1; break;
    case OPT_ANONYMOUS: c.anonymous = 1; break;
    case OPT_SECONDS: {
      // A plain decimal and nothing else: "abc", "1,5", "0x10" or "0.6x" would read as some other
      // number (or 0) and measure something nobody asked for.
      const double seconds = plain_decimal(value);
      // A negative result means plain_decimal refused the text.
      if (seconds < 0) {
        std::fprintf(stderr, "%s: --seconds %s is not a number of seconds (a decimal such as 0.6)\n", TOOL_NAME,
                     value);
        return false;
      }
      // Shorter phases end before their workers could run a chunk: nothing would be measured.
      if (seconds < MIN_PHASE_SECONDS || seconds > MAX_PHASE_SECONDS) {
        std::fprintf(stderr, "%s: --seconds %s is out of range (seconds per phase, %.2f to %.0f)\n", TOOL_NAME,
                     value, MIN_PHASE_SECONDS, MAX_PHASE_SECONDS);
        return false;
      }
      c.seconds = seconds;
      // seconds_given is what makes first_round_fits check the round's length.
      c.seconds_given = 1;
      break;
    }
    case OPT_CPUS:
      // parse_cpu_list writes g_config.cpu_mask itself and leaves it empty on failure.
      if (!parse_cpu_list(value)) {
        std::fprintf(stderr, "%s: --cpus %s is not a CPU list (numbers and ranges, e.g. 0-3,8)\n", TOOL_NAME, value);
        return false;
      }
      c.cpus_given = 1;
      break;
    case OPT_SUBTESTS:
      if (!keep_distinct_names(value, c.subtest_filter, sizeof c.subtest_filter)) {
        std::fprintf(stderr, "%s: --subtests names more than %zu characters of distinct subtests\n", TOOL_NAME,
                     sizeof c.subtest_filter - 1);
        return false;
      }
      c.subtests_given = 1;
      break;
    case OPT_CONVERGE:
      if (std::strcmp(value, "delivered") != 0 && std::strcmp(value, "undisturbed") != 0) {
        std::fprintf(stderr, "tallyfox: --converge takes delivered or undisturbed, not \"%s\"\n", value);
        return false;
      }
      c.converge_undisturbed = std::strcmp(value, "undisturbed") == 0 ? 1 : 0;
      break;
    // The path points into argv; nothing is copied.
    case OPT_SAVE: c.save_path = value; break;
  }
  return true;
}

}  // namespace

void reset_config() {
  g_config.mode = MODE_FULL;
  g_config.ui = UI_TEXT;
  g_config.quiesce = QUIESCE_NONE;
  g_config.profile = PROFILE_STANDARD;
  g_config.colour256 = 0;
  g_config.accept_risk = 0;
  g_config.unrestricted = 0;
  // The same 2 seconds that profile_seconds gives the standard profile.
  g_config.seconds = 2.0;
  g_config.seconds_given = 0;
  g_config.quiesce_given = 0;
  g_config.cpu_mask.reset();
  g_config.cpus_given = 0;
  g_config.subtest_filter[0] = '\0';
  g_config.subtests_given = 0;
  g_config.converge_undisturbed = 0;
  // The fleet, report and compare lists start empty, which the "given once" checks in
  // parse_command_line rely on.
  g_config.fleet = nullptr;
  g_config.fleet_count = 0;
  g_config.fleet_min_pct = DEFAULT_FLEET_MIN_PCT;
  g_config.fleet_min_given = 0;
  g_config.fleet_peers = nullptr;
  g_config.report = nullptr;
  g_config.report_count = 0;
  g_config.report_out = nullptr;
  g_config.compare_old = nullptr;
  g_config.compare_old_count = 0;
  g_config.compare_new = nullptr;
  g_config.compare_new_count = 0;
  g_config.min_change_pct = DEFAULT_MIN_CHANGE_PCT;
  g_config.min_change_given = 0;
  g_config.run_floor_pct = DEFAULT_RUN_FLOOR_PCT;
  g_config.run_floor_given = 0;
  g_config.save_path = nullptr;
  g_yes_given = 0;
}

void detect_terminal() {
  // Both descriptors 0 and 1 must be terminals; otherwise ui is left as it was.
  if (!isatty(0) || !isatty(1)) return;
  g_config.ui = UI_DASHBOARD;
  const char* colorterm = std::getenv("COLORTERM");
  const char* term = std::getenv("TERM");
  // Any non-empty COLORTERM picks 256 colours; without it, a TERM containing "256", such as
  // xterm-256color, does.
  if (colorterm && colorterm[0] != '\0')
    g_config.colour256 = 1;
  else
    g_config.colour256 = (term && std::strstr(term, "256")) ? 1 : 0;
}

// Every name of --subtests is a subtest, and the list selects one at least: a typo would run an
// empty benchmark and report it as a result.
static bool subtests_known() {
  const char* filter = g_config.subtest_filter;
  // Without a filter every subtest runs; with --subtests "" the filter is empty but given, so the
  // loop finds nothing and the run is refused below.
  if (filter[0] == '\0' && !g_config.subtests_given) return true;
  // Fills g_registry, whose names are checked here.
  register_subtests();
  char known[512] = "";
  std::size_t len = 0;
  for (int i = 0; i < g_registry_count; ++i) {
    const int n = std::snprintf(known + len, sizeof known - len, "%s%s", i ? ", " : "", g_registry[i].name);
    // snprintf returns the length it wanted; clamping keeps len inside the buffer once the list of
    // known names no longer fits.
    if (n > 0) len = std::min(len + static_cast<std::size_t>(n), sizeof known - 1);
  }
  char unknown[256] = "";
  std::size_t ulen = 0;
  int selected = 0;
  for (const char* p = filter; *p;) {
    const char* comma = std::strchr(p, ',');
    const std::size_t n = comma ? static_cast<std::size_t>(comma - p) : std::strlen(p);
    char name[64];
    // Each name is cut to 63 characters and compared exactly with the registry's names.
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(n < 63 ? n : 63), p);
    bool found = false;
    for (int i = 0; i < g_registry_count; ++i) found = found || std::strcmp(g_registry[i].name, name) == 0;
    if (found) {
      ++selected;
    } else {
      const int w = std::snprintf(unknown + ulen, sizeof unknown - ulen, "%s\"%s\"", ulen ? ", " : "", name);
      if (w > 0) ulen = std::min(ulen + static_cast<std::size_t>(w), sizeof unknown - 1);
    }
    p += n;
    if (*p == ',') ++p;
  }
  // One unknown name refuses the whole list, even when the others are valid.
  if (ulen > 0) {
    std::fprintf(stderr, "%s: --subtests: unknown %s (the subtests: %s)\n", TOOL_NAME, unknown, known);
    return false;
  }
  if (selected == 0) {
    std::fprintf(stderr, "%s: --subtests selected nothing (the subtests: %s)\n", TOOL_NAME, known);
    return false;
  }
  return true;
}

// The first round has to fit the round time limit: a run promises to end its rounds within it,
// and the limit is checked between rounds only.
static bool first_round_fits() {
  // Only a full run with explicit --seconds is checked; profile values are taken to fit.
  if (g_config.mode != MODE_FULL || !g_config.seconds_given) return true;
  register_subtests();
  int selected = 0;
  for (int i = 0; i < g_registry_count; ++i)
    if (filter_selects(g_config.subtest_filter, g_registry[i].name)) ++selected;
  const double round = 2.0 * selected * g_config.seconds;  // a single-thread and an all-core phase each
  // With nothing selected there is no round to time.
  if (selected == 0 || round <= ROUND_TIME_LIMIT) return true;
  // The suggested maximum is floored to hundredths so that the value printed still fits.
  std::fprintf(stderr,
               "%s: --seconds %g is too long: one round of %d subtest%s (two phases each) would take %.1f s, beyond "
               "the rounds' %.0f s limit; at most %.2f s per phase for %s\n",
               TOOL_NAME, g_config.seconds, selected, selected == 1 ? "" : "s", round, ROUND_TIME_LIMIT,
               std::floor(ROUND_TIME_LIMIT / (2.0 * selected) * 100) / 100, selected == 1 ? "it" : "these");
  return false;
}

// A percentage option's value, 0 to 100; false (after saying why) otherwise.
bool parse_pct(const char* option, const char* value, double* out) {
  // A plain decimal: "0x10" or "3e1" would read as some other number than the one meant.
  const double pct = plain_decimal(value);
  // Accepts 0 and 100 inclusive; out is written only on success.
  if (pct < 0.0) {
    std::fprintf(stderr, "%s: %s %s is not a number (a change in percent, 0 to 100)\n", TOOL_NAME, option, value);
    return false;
  }
  if (pct > 100.0) {
    std::fprintf(stderr, "%s: %s %s is out of range (a change in percent, 0 to 100)\n", TOOL_NAME, option, value);
    return false;
  }
  *out = pct;
  return true;
}

// Returns PARSE_GO_ON to carry on, 0 after --version or --help, 1 after printing an error.
int parse_command_line(int argc, char** argv) {
  // Any table option but --json counts, since --compare and --fleet also take --json.
  const char* run_option = nullptr;  // the first option that only a run uses
  // The operands of an option that takes several: up to the next option.
  auto operands = [&](int from) {
    // Counts entries up to the first that starts with "--", so a single-dash entry such as -o
    // counts as an operand here.
    int k = from;
    while (k < argc && std::strncmp(argv[k], "--", 2) != 0) ++k;
    return k - from;
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--fleet") == 0) {
      const int n = operands(i + 1);
      if (n < 1) {
        std::fprintf(stderr, "%s: --fleet takes saved runs, or folders of them\n", TOOL_NAME);
        return 1;
      }
      // A second --fleet is refused rather than merged with the first.
      if (g_config.fleet) {
        std::fprintf(stderr, "%s: --fleet is given once, with every saved run or folder after it\n", TOOL_NAME);
        return 1;
      }
      // Points into argv; i then skips the operands.
      g_config.fleet = argv + i + 1;
      g_config.fleet_count = n;
      i += n;
      continue;
    }
    if (std::strcmp(arg, "--report") == 0) {
      int n = 0;  // up to the next option, -o included
      while (i + 1 + n < argc && argv[i + 1 + n][0] != '-') ++n;
      // An empty list and a second --report get the same message.
      if (n < 1 || g_config.report) {
        std::fprintf(stderr, "%s: --report is given once, with the saved runs after it\n", TOOL_NAME);
        return 1;
      }
      g_config.report = argv + i + 1;
      g_config.report_count = n;
      i += n;
      continue;
    }
    if (std::strcmp(arg, "-o") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: -o takes a file (see --help)\n", TOOL_NAME);
        return 1;
      }
      if (g_config.report_out) {
        std::fprintf(stderr, "%s: -o is given once\n", TOOL_NAME);
        return 1;
      }
      // The next entry is taken as the file, whatever it looks like.
      g_config.report_out = argv[++i];
      continue;
    }
    if (std::strcmp(arg, "--fleet-min") == 0 || std::strcmp(arg, "--fleet-peers") == 0) {
      // An option where the value should be ("--fleet-peers --json") is a value forgotten, not a
      // file to write.
      if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) {
        std::fprintf(stderr, "%s: %s takes a value (see --help)\n", TOOL_NAME, arg);
        return 1;
      }
      // arg[8] is the first letter after "--fleet-": 'm' for --fleet-min, 'p' for --fleet-peers.
      if (arg[8] == 'm') {
        if (!parse_pct(arg, argv[i + 1], &g_config.fleet_min_pct)) return 1;
        g_config.fleet_min_given = 1;
      } else {
        g_config.fleet_peers = argv[i + 1];
      }
      ++i;
      continue;
    }
    if (std::strcmp(arg, "--compare") == 0) {
      // The saved runs of each side run up to the next option; --vs divides the sides.
      const int n_old = operands(i + 1);
      int n_new = 0;
      // --vs has to follow the first list directly: "--compare a b --vs c" gives n_old 2 and n_new
      // 1 and skips 4 entries; without --vs exactly two are needed, so "--compare a b c" is
      // refused.
      const bool vs = i + 1 + n_old < argc && std::strcmp(argv[i + 1 + n_old], "--vs") == 0;
      if (vs) n_new = operands(i + 2 + n_old);
      if (vs ? (n_old < 1 || n_new < 1) : n_old != 2) {
        std::fprintf(stderr,
                     "tallyfox: --compare takes two saved runs (--compare OLD NEW) or several a side "
                     "(--compare OLD... --vs NEW...)\n");
        return 1;
      }
      g_config.compare_old = argv + i + 1;
      g_config.compare_old_count = vs ? n_old : 1;
      g_config.compare_new = vs ? argv + i + 2 + n_old : argv + i + 2;
      g_config.compare_new_count = vs ? n_new : 1;
      i += vs ? 1 + n_old + n_new : 2;
      continue;
    }
    if (std::strcmp(arg, "--run-floor") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: --run-floor takes a value (a change in percent, 0 to 100)\n", TOOL_NAME);
        return 1;
      }
      // The value is taken even when it starts with "--"; parse_pct then refuses it as not a
      // number.
      if (!parse_pct("--run-floor", argv[++i], &g_config.run_floor_pct)) return 1;
      g_config.run_floor_given = 1;
      continue;
    }
    if (std::strcmp(arg, "--min-change") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: --min-change takes a value (a change in percent, 0 to 100)\n", TOOL_NAME);
        return 1;
      }
      if (!parse_pct("--min-change", argv[++i], &g_config.min_change_pct)) return 1;
      g_config.min_change_given = 1;
      continue;
    }
    const OptionRow* match = nullptr;
    for (const OptionRow& row : kOptions) {
      if (std::strcmp(arg, row.name) != 0) continue;
      // Only exact names match; an option needing a value at the end of argv is refused.
      if (row.takes_value && i + 1 >= argc) {
        std::fprintf(stderr, "%s: %s takes a value (see --help)\n", TOOL_NAME, arg);
        return 1;
      }
      match = &row;
      break;
    }
    if (match) {
      const char* value = match->takes_value ? argv[++i] : nullptr;
      if (!apply_option(match->id, value)) return 1;
      // The first run option is kept for the mode checks below.
      if (match->id != OPT_JSON && !run_option) run_option = match->name;
      continue;
    }
    // Prints and returns at once: options after --version are never read, those before it are
    // already applied.
    if (std::strcmp(arg, "--version") == 0) {
      compute_fingerprint();
      std::printf("%s %s\n%s\n", TOOL_NAME, TOOL_VERSION, g_fingerprint);
      std::fflush(stdout);
      return 0;
    }
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      print_usage();
      return 0;
    }
    // A typo is named on one line; the whole usage would hide it.
    if (arg[0] == '-')
      std::fprintf(stderr, "%s: unknown option %s (see --help)\n", TOOL_NAME, arg);
    else
      std::fprintf(stderr, "%s: unexpected argument %s (see --help)\n", TOOL_NAME, arg);
    return 1;
  }
  // A comparison reads two saved runs and measures nothing, so an option of a run would be
  // silently ignored; say so instead.
  if (g_config.report_out && !g_config.report) {
    std::fprintf(stderr, "%s: -o applies to --report only\n", TOOL_NAME);
    return 1;
  }
  if (g_config.report) {
    // The first conflicting option found, in this order, is the one named.
    const char* other = g_config.fleet ? "--fleet" : g_config.compare_old ? "--compare" : g_config.min_change_given ? "--min-change"
                        : g_config.run_floor_given ? "--run-floor"
                        : g_config.fleet_min_given ? "--fleet-min" : g_config.fleet_peers ? "--fleet-peers"
                        : g_config.ui == UI_JSON ? "--json" : run_option;
    if (other) {
      std::fprintf(stderr, "%s: --report reads saved runs and takes only -o, not %s\n", TOOL_NAME, other);
      return 1;
    }
    // A report checks neither subtests nor timing: it measures nothing.
    return PARSE_GO_ON;
  }
  if ((g_config.fleet_min_given || g_config.fleet_peers) && !g_config.fleet) {
    std::fprintf(stderr, "%s: --fleet-min and --fleet-peers apply to --fleet only\n", TOOL_NAME);
    return 1;
  }
  if (g_config.fleet && (g_config.compare_old || g_config.min_change_given || run_option)) {
    std::fprintf(stderr,
                 "%s: --fleet reads saved runs and takes only --json, --fleet-min, --fleet-peers and --run-floor, "
                 "not %s\n",
                 TOOL_NAME, g_config.compare_old ? "--compare" : g_config.min_change_given ? "--min-change" : run_option);
    return 1;
  }
  // A fleet returns before the --run-floor check below, which is how --run-floor is allowed with
  // --fleet.
  if (g_config.fleet) return PARSE_GO_ON;
  if (g_config.run_floor_given && !g_config.compare_old) {
    std::fprintf(stderr, "%s: --run-floor applies to --compare and --fleet only\n", TOOL_NAME);
    return 1;
  }
  if (g_config.min_change_given && !g_config.compare_old) {
    std::fprintf(stderr, "%s: --min-change applies to --compare only\n", TOOL_NAME);
    return 1;
  }
  if (g_config.compare_old && run_option) {
    std::fprintf(stderr, "%s: --compare reads saved runs and takes only --json, --min-change and --run-floor, not %s\n",
                 TOOL_NAME,
                 run_option);
    return 1;
  }
  // Comparisons skip both checks because they run no subtests.
  if (!g_config.compare_old && !subtests_known()) return 1;
  if (!g_config.compare_old && !first_round_fits()) return 1;
  return PARSE_GO_ON;
}

bool parse_cpu_list(const char* text) {
  // Cleared first, so a refused list leaves no CPU selected.
  g_config.cpu_mask.reset();
  // A number of at most 9 digits at p; -1 when there is none.
  auto number = [](const char*& p) {
    long v = -1;
    // At most 9 digits count and further digits are consumed but ignored, so "1234567890" reads
    // 123456789 and a long never overflows.
    for (int digits = 0; *p >= '0' && *p <= '9'; ++p, ++digits) v = digits < 9 ? (v < 0 ? 0 : v) * 10 + (*p - '0') : v;
    return v;
  };
  const char* p = text;
  do {
    const long a = number(p);
    long b = a;
    if (*p == '-') {
      ++p;
      b = number(p);
    }
    // Refuses a missing number, a reversed range or a stray character: "3-1", "a", "0-", "1,,2"
    // and a trailing comma all fail.
    if (a < 0 || b < a || (*p != ',' && *p != '\0')) {
      g_config.cpu_mask.reset();
      return false;
    }
    // CPU ids beyond the machines the program reads (MAX_CPUS) select nothing.
    for (long k = a; k <= b && k < MAX_CPUS && k < CPU_MASK_BITS; ++k) g_config.cpu_mask.set(static_cast<std::size_t>(k));
  } while (*p++ == ',');
  return true;
}

int confirm_full_run(int yes_given) {
  bool consent = yes_given != 0;
  // TFX_CLI_CONSENT counts when it is set at all, whatever its value.
  if (!consent && std::getenv("TFX_CLI_CONSENT") != nullptr) consent = true;
  if (!consent && g_config.unrestricted) {
    char path[512];
    // access with F_OK tests only that the unlock file exists.
    if (make_path(path, sizeof path, "%s", UNLOCK_FILE) >= 0 && access(path, F_OK) == 0) consent = true;
  }
  // Without a terminal on both standard input and output there is no prompt, and without other
  // consent the run is refused.
  if (!consent && isatty(0) && isatty(1)) {
    const bool none = g_config.quiesce_given && g_config.quiesce == QUIESCE_NONE;
    const char* sentence =
        none ? "The workers run at normal priority (--quiesce none)."
             : "The workers run at real-time priority, so services on this machine (shares, apps,\n"
               "  VMs) answer slowly or time out while it runs. --quiesce none avoids that.";
    // Which cores: at real-time priority a run on 2 to 4 CPUs leaves one free.
    int selected = 0;
    // Counts the machine's CPUs that --cpus selects, or all of them without it.
    for (int i = 0; i < g_machine.ncpu; ++i)
      if (!g_config.cpus_given || g_config.cpu_mask.test(static_cast<std::size_t>(g_machine.cpu_ids[i]))) ++selected;
    // A full run without --quiesce is taken as real-time here.
    const bool rt = !g_config.quiesce_given || g_config.quiesce == QUIESCE_RT;
    // On 2 to 4 selected CPUs at real-time priority one core is left free, and the message says
    // so.
    const char* cores = rt && selected >= 2 && selected <= 4 ? "Every selected core but one is"
                        : g_config.cpus_given                 ? "Every selected core is"
                                                              : "Every core is";
    std::printf(
        "%s: full benchmark (CPU stress)\n"
        "  %s loaded in rounds until the score stops moving: up to about %.0f minutes.\n"
        "  %s\n"
        "  q in the dashboard stops early and still prints the result; --probe is the 3-second reading.\n"
        "Start? [y/N] ",
        TOOL_NAME, cores, 5.0, sentence);
    std::fflush(stdout);
    char line[16];
    // End of input leaves consent false.
    if (std::fgets(line, sizeof line, stdin) != nullptr) {
      const char c = line[0];
      // y or t, either case, consents; anything else, an empty line included, declines.
      consent = c == 'y' || c == 'Y' || c == 't' || c == 'T';
    }
  }
  if (!consent) {
    std::fprintf(stderr,
                 "%s: full run not started (answer y, or pass --yes; --probe is the 3-second reading)\n",
                 TOOL_NAME);
    return 1;
  }
  // Sets TFX_CLI_CONSENT to "1" for this process and any it starts, so the environment test above
  // passes on a later call.
  setenv("TFX_CLI_CONSENT", "1", 1);
  return PARSE_GO_ON;
}

// Any mode other than probe is named full.
const char* mode_name(int mode) { return mode == MODE_PROBE ? "probe" : "full"; }

const char* profile_name(int profile) {
  // Any other value is named standard, as apply_option defaults.
  return profile == PROFILE_QUICK ? "quick" : profile == PROFILE_THOROUGH ? "thorough" : "standard";
}

const char* quiesce_name(int quiesce) {
  return quiesce == QUIESCE_RT ? "rt" : quiesce == QUIESCE_ISOLATE ? "isolate" : "none";
}

double profile_seconds(int profile) {
  return profile == PROFILE_QUICK ? 1.0 : profile == PROFILE_THOROUGH ? 6.0 : 2.0;
}

bool filter_selects(const char* filter, const char* name) {
  if (filter[0] == '\0') return true;
  char wrapped_filter[259];
  char wrapped_name[64];
  // Wrapping both in commas makes only whole names match: name "sha" becomes ",sha,", which is not
  // in ",sha256,int,". The buffer fits the 256-character filter plus two commas and a terminator.
  std::snprintf(wrapped_filter, sizeof wrapped_filter, ",%s,", filter);
  std::snprintf(wrapped_name, sizeof wrapped_name, ",%s,", name);
  return std::strstr(wrapped_filter, wrapped_name) != nullptr;
}
