/*
 * Turns a line-oriented stream of JSON event objects into a DashModel, without allocating.
 * line_feed gathers raw bytes into lines. dash_handle_line sends object lines to dash_handle_event
 * and any other text to the message ring. The event's "event" member picks a handler, which pulls
 * members out through json_member and its typed wrappers: lenient scanners that step over values
 * without checking them, while json_object_valid is a separate strict grammar check that no
 * handler here calls. The handlers share the model, so order matters: a subtest event records the
 * round_count it arrives at, and a result event overwrites the rows' rates with its medians.
 */
#include "events/event_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/isa.h"

// The model every handler writes; as a global it starts zeroed, so counts, maxima such as
// late_start_ms and strings begin at 0 or "".
DashModel g_dash_model;

namespace {

using sv = std::string_view;

// The four whitespace bytes JSON allows between tokens.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when only blanks remain, so callers test the index against the size before
// reading.
std::size_t skip_blanks(sv s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// i is at an opening quote; returns the index after the closing quote, or the end of s.
std::size_t skip_string(sv s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    // A backslash steps over the next byte, so an escaped quote does not end the string; a
    // backslash as the last byte pushes i past the end, which ends the loop.
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  // An unclosed string runs to the end of s.
  return s.size();
}

// Returns the index after the value that starts at i: a whole string, a whole array or object
// (nesting counted, strings stepped over), or a scalar up to the next ',', ']' or '}'.
std::size_t skip_value(sv s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Depth starts at 0 and the opening bracket itself raises it to 1, so the bracket that brings
    // it back to 0 ends the value; brackets inside strings are stepped over and do not count.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    // An unbalanced container runs to the end of s.
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  // A scalar keeps its trailing blanks, e.g. "12 ," returns the index of the comma; json_member
  // trims them.
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of four hex digits at s[i..i+3], or -1.
int hex4(sv s, std::size_t i) {
  // Fewer than four bytes left fails rather than reading past s; e.g. "00e9" gives 0xE9 (233).
  if (i + 4 > s.size()) return -1;
  int cp = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    cp = cp * 16 + h;
  }
  return cp;
}

// Writes the shortest UTF-8 form of cp, e.g. 0xE9 becomes 0xC3 0xA9. Callers pass at most
// 0x10FFFF, which a surrogate pair in json_string reaches.
std::size_t utf8_encode(long cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// NaN is the only value unequal to itself, hence d == d; out-of-range values clamp, and the rest
// truncate towards zero, e.g. -2.7 gives -2.
int32_t to_int32(double d) {
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}

// cap must be at least 1. Text is cut to cap - 1 bytes and always terminated, e.g. 200 bytes into
// 140 keep 139.
void copy_field(char* out, std::size_t cap, sv text) {
  const std::size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The array size comes from the field's type, so a long value is cut to fit; a missing member
// leaves the field "", since json_string clears it first.
template <std::size_t N>
void take_string(sv object, sv key, char (&field)[N]) {
  json_string(object, key, field, N);
}

// Any ARM flag sets it; with none, it is true only when neither x86 flag is set, so a stream whose
// flags are all 0 also counts as ARM family.
void recompute_arm_family(DashModel& m) {
  if (m.isa[ISA_NEON] || m.isa[ISA_ARM_CRC] || m.isa[ISA_SVE])
    m.arm_family = true;
  else
    m.arm_family = m.isa[ISA_SSE2] == 0 && m.isa[ISA_SSE42] == 0;
}

// The row of (name, isa) of a subtest object, appended zeroed when new and room is left.
DashSubtestRow* select_row(DashModel& m, sv object) {
  char name[sizeof DashSubtestRow::name];
  char isa[sizeof DashSubtestRow::isa];
  take_string(object, "name", name);
  take_string(object, "isa", isa);
  for (int i = 0; i < m.row_count; ++i)
    if (std::strcmp(m.rows[i].name, name) == 0 && std::strcmp(m.rows[i].isa, isa) == 0) return &m.rows[i];
  if (m.row_count >= DASH_MAX_ROWS) return nullptr;
  DashSubtestRow& r = m.rows[m.row_count++];
  // Zeroes the new row's counters and ranges before its first event fills it.
  r = DashSubtestRow{};
  std::memcpy(r.name, name, sizeof name);
  std::memcpy(r.isa, isa, sizeof isa);
  return &r;
}

// A member that is missing leaves its field 0 or "", so streams written by older versions read
// without error.
void on_start(DashModel& m, sv e) {
  take_string(e, "cpu_model", m.cpu_model);
  take_string(e, "mode", m.mode);
  take_string(e, "isolcpus", m.isolcpus);
  m.ncpu = json_int(e, "ncpu");
  m.ncores = json_int(e, "ncores");
  m.p_cores = json_int(e, "p_cores");
  m.e_cores = json_int(e, "e_cores");
  m.p_threads = json_int(e, "p_threads");
  m.e_threads = json_int(e, "e_threads");
  sv hybrid;
  // Only a value starting with the literal true counts; a missing member, false, or 1 all give
  // false.
  m.hybrid = json_member(e, "hybrid", &hybrid) && hybrid.substr(0, 4) == "true";
  m.max_mhz = json_int(e, "max_mhz");
  m.thermal_c = json_number(e, "thermal_c");
  take_string(e, "fingerprint", m.fingerprint);
  m.phase_seconds = json_number(e, "seconds");
  sv isa;
  // A missing isa member becomes an empty view, which json_member rejects, so every ISA flag reads
  // 0.
  if (!json_member(e, "isa", &isa)) isa = {};
  for (int i = 0; i < ISA_FLAG_COUNT; ++i) m.isa[i] = json_int(isa, kIsaFlags[i].key);
  recompute_arm_family(m);
  sv kernel;
  // The presence of a "kernel" member is what marks a stream as carrying machine facts.
  m.facts_recorded = json_member(e, "kernel", &kernel);
  take_string(e, "host", m.host);
  take_string(e, "started_utc", m.started_utc);
  take_string(e, "tool_version", m.tool_version);
  take_string(e, "kernel", m.kernel);
  take_string(e, "governor", m.governor);
  take_string(e, "microcode", m.microcode);
  take_string(e, "hypervisor", m.hypervisor);
  // Older streams get -1 (unknown) rather than a 0 that would read as "off".
  m.boost = m.facts_recorded ? json_int(e, "boost") : -1;
  m.smt = m.facts_recorded ? json_int(e, "smt") : -1;
  m.mem_total_kb = json_number(e, "mem_total_kb");
}

void on_progress(DashModel& m, sv e) {
  take_string(e, "name", m.progress_name);
  take_string(e, "isa", m.progress_isa);
  take_string(e, "phase", m.progress_phase);
  m.progress_pct = json_number(e, "pct");
}

// The member is present and null.
bool member_is_null(sv object, sv key) {
  sv v;
  return json_member(object, key, &v) && v.substr(0, 4) == "null";
}

// Updates the row's latest figures, keeps one sample per event while room lasts, and widens the
// row's single-thread range.
void on_subtest(DashModel& m, sv e) {
  DashSubtestRow* r = select_row(m, e);
  if (r == nullptr) return;
  take_string(e, "unit", r->unit);
  r->st = json_number(e, "st");
  r->mt = json_number(e, "mt");
  r->not_measured[0] = '\0';
  take_string(e, "not_measured", r->not_measured);
  r->scaling = json_number(e, "scaling");
  r->st_wait_pct = json_number(e, "st_wait_pct");
  r->mt_wait_agg = json_number(e, "mt_wait_agg");
  // The run's longest wait of a worker before its first chunk, over every phase seen.
  const double late[] = {json_number(e, "st_late_start_ms"), json_number(e, "mt_late_start_ms")};
  // k = 1 is the all-core phase. A strict > keeps the first of equal waits, and since the maximum
  // starts at 0 only a positive wait is ever recorded.
  for (int k = 0; k < 2; ++k) {
    if (late[k] <= m.late_start_ms) continue;
    m.late_start_ms = late[k];
    m.late_start_mt = k == 1;
    std::memcpy(m.late_start_name, r->name, sizeof m.late_start_name);
  }
  // Events beyond DASH_MAX_SAMPLES leave no sample but still update the latest figures and the
  // range below.
  if (r->sample_count < DASH_MAX_SAMPLES) {
    r->st_samples[r->sample_count] = member_is_null(e, "st") ? DASH_NOT_MEASURED : r->st;
    r->mt_samples[r->sample_count] = member_is_null(e, "mt") ? DASH_NOT_MEASURED : r->mt;
    r->sample_round[r->sample_count] = m.round_count;
    double st_stall = -1, mt_stall = -1;  // -1: a stream from before stalls were measured
    json_numeric(e, "st_stall_pct", &st_stall);
    json_numeric(e, "mt_stall_agg", &mt_stall);
    const double khz_lo = json_number(e, "khz_lo"), khz_hi = json_number(e, "khz_hi");
    r->st_wait_samples[r->sample_count] = static_cast<float>(r->st_wait_pct);
    r->mt_wait_samples[r->sample_count] = static_cast<float>(r->mt_wait_agg);
    // The larger of the two phases; -1 only when neither member held a number.
    r->stall_samples[r->sample_count] = static_cast<float>(st_stall > mt_stall ? st_stall : mt_stall);
    // The lowest clock as a fraction of the highest, e.g. 2,400,000 over 3,000,000 kHz gives 0.8;
    // a missing or zero clock gives -1.
    r->clock_samples[r->sample_count] = khz_hi > 0 && khz_lo > 0 ? static_cast<float>(khz_lo / khz_hi) : -1.0f;
    ++r->sample_count;
  }
  if (!(r->st > 0)) return;  // a phase that measured nothing has no rate to range over
  // The first positive rate seeds both ends of the range; st_events counts only positive rates.
  if (r->st_events == 0) {
    r->st_min = r->st_max = r->st;
  } else {
    if (r->st < r->st_min) r->st_min = r->st;
    if (r->st > r->st_max) r->st_max = r->st;
  }
  ++r->st_events;
}

// Rounds past DASH_MAX_ROUNDS are not stored, but target and converged still follow the newest
// event.
void on_round(DashModel& m, sv e) {
  if (m.round_count < DASH_MAX_ROUNDS) {
    DashRound& r = m.rounds[m.round_count++];
    // A round without an index writes null: kept apart from an older stream's 0.
    r.index_st = member_is_null(e, "index_st") ? DASH_NOT_MEASURED : json_number(e, "index_st");
    r.index_mt = member_is_null(e, "index_mt") ? DASH_NOT_MEASURED : json_number(e, "index_mt");
    // json_numeric fails on null or a missing member, leaving -1 as "not known".
    if (!json_numeric(e, "spread", &r.spread)) r.spread = -1;
  }
  m.round_target = json_number(e, "target");
  m.round_converged = json_int(e, "converged");
}

// The value of a member object, or an empty view when it is missing.
sv member_object(sv e, sv key) {
  sv v;
  return json_member(e, key, &v) ? v : sv{};
}

void on_result(DashModel& m, sv e, double now) {
  m.result_received = true;
  take_string(e, "verdict", m.verdict);
  take_string(e, "verdict_why", m.verdict_why);
  const sv index = member_object(e, "index");
  m.index_st = json_number(index, "st");
  m.index_mt = json_number(index, "mt");
  m.ref_version = json_int(index, "ref_version");
  const sv conv = member_object(e, "convergence");
  m.precision = json_number(conv, "precision");
  m.result_rounds = json_int(conv, "rounds");
  const sv thermal = member_object(e, "thermal");
  m.peak_c = json_number(thermal, "peak_c");
  m.clock_ratio = json_number(thermal, "clock_ratio");
  m.limited = json_int(thermal, "limited");
  m.duration = json_number(e, "duration");
  const sv stalls = member_object(e, "stalls");
  m.stall_pct = json_number(stalls, "pct");
  m.stall_longest_ms = json_number(stalls, "longest_ms");
  m.cpus_used = json_int(e, "cpus_used");
  take_string(e, "all_core_note", m.all_core_note);
  take_string(e, "quiesce", m.quiesce);
  take_string(e, "profile", m.profile);
  const sv range = member_object(e, "index_range");
  // The stream gives percent and the model keeps a fraction: 3.5 becomes 0.035, and a missing or
  // null pct becomes -100 / 100 = -1.
  if (!json_numeric(range, "pct", &m.range)) m.range = -100;
  m.range /= 100;
  m.range_lo = json_number(range, "lo");
  m.range_hi = json_number(range, "hi");
  m.range_first = json_int(range, "first_round");
  m.range_last = json_int(range, "last_round");
  const sv drift = member_object(e, "drift");
  m.drift_detected = json_int(drift, "detected") != 0;
  m.drift_pct = json_number(drift, "pct");
  m.drift_round = json_int(drift, "round");
  m.drift_checked = json_int(drift, "checked") != 0;
  const sv explained = member_object(drift, "explained");
  m.drift_by_wait = json_int(explained, "wait") != 0;
  m.drift_by_steal = json_int(explained, "steal") != 0;
  m.drift_by_stalls = json_int(explained, "stalls") != 0;
  m.drift_by_clock = json_int(explained, "clock") != 0;
  m.drift_kinds[0] = '\0';
  take_string(drift, "kinds", m.drift_kinds);
  m.index_n = json_int(index, "n");
  m.uindex_st = json_number(index, "st_undisturbed");
  m.uindex_mt = json_number(index, "mt_undisturbed");

  const sv list = member_object(e, "subtests");
  // Walks the array item by item with skip_value; an item whose (name, isa) is new may add a row.
  if (!list.empty() && list[0] == '[') {
    std::size_t i = 1;
    for (;;) {
      i = skip_blanks(list, i);
      if (i >= list.size() || list[i] == ']') break;
      const std::size_t end = skip_value(list, i);
      const sv item = list.substr(i, end - i);
      if (DashSubtestRow* r = select_row(m, item)) {
        take_string(item, "unit", r->unit);
        json_numeric(item, "st", &r->st);
        json_numeric(item, "mt", &r->mt);
        json_numeric(item, "scaling", &r->scaling);
        // The table's figure is the median over the rounds that measured it; null when none did.
        const bool st_null = member_is_null(item, "st"), mt_null = member_is_null(item, "mt");
        // A null median becomes 0, while a missing member leaves the subtest event's value in
        // place, since json_numeric leaves its target untouched.
        if (st_null) r->st = 0;
        if (mt_null) r->mt = 0;
        // A reason already recorded from a subtest event is kept; only when none exists is one
        // written.
        if (!st_null && !mt_null)
          r->not_measured[0] = '\0';
        else if (r->not_measured[0] == '\0')
          std::snprintf(r->not_measured, sizeof r->not_measured, "%s: in no round", st_null && mt_null ? "st,mt" : st_null ? "st" : "mt");
      }
      // Any byte other than a comma after an item ends the walk, so a malformed list stops at that
      // point.
      i = skip_blanks(list, end);
      if (i >= list.size() || list[i] != ',') break;
      ++i;
    }
  }
  // The result marks the run's end at the time the line was handled.
  m.end_time = now;
}

void dash_add_message(DashModel& m, sv text) {
  // Keeps the newest DASH_MAX_MESSAGES lines: when full, the rest shift down over the oldest
  // before the new one goes last.
  if (m.message_count == DASH_MAX_MESSAGES) {
    std::memmove(m.messages[0], m.messages[1], sizeof m.messages[0] * (DASH_MAX_MESSAGES - 1));
    --m.message_count;
  }
  copy_field(m.messages[m.message_count++], DASH_MESSAGE_BYTES, text);
}

// The event name is read into 16 bytes, so longer names are cut to 15 bytes; names that match no
// case are ignored.
void dash_handle_event(DashModel& m, sv line, double now) {
  char event[16];
  json_string(line, "event", event, sizeof event);
  const sv name(event);
  if (name == "start")
    on_start(m, line);
  else if (name == "progress")
    on_progress(m, line);
  else if (name == "subtest")
    on_subtest(m, line);
  else if (name == "round") {
    on_round(m, line);
    // Set after on_round, so last_round_time marks when the newest round was handled.
    m.last_round_time = now;
  } else if (name == "result") {
    on_result(m, line, now);
  }
}

// Strict syntax of one JSON value from i; returns the index after it, or npos.
constexpr std::size_t BAD = sv::npos;
constexpr int MAX_DEPTH = 32;

// Declared ahead because containers and values call each other recursively.
std::size_t valid_value(sv s, std::size_t i, int depth);

std::size_t valid_string(sv s, std::size_t i) {
  if (i >= s.size() || s[i] != '"') return BAD;
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // Raw control bytes below 0x20 are not allowed inside a string; they must be escaped.
    if (c < 0x20) return BAD;
    if (c != '\\') continue;
    if (++i >= s.size()) return BAD;
    if (s[i] == 'u') {
      if (hex4(s, i + 1) < 0) return BAD;
      i += 4;
    } else if (std::strchr("\"\\/bfnrt", s[i]) == nullptr || s[i] == '\0') {
      return BAD;
    }
  }
  return BAD;
}

// Returns the index after the longest number prefix; a leading 0 takes no further digits, so "01"
// ends after the 0 and the caller then meets the 1 and fails.
std::size_t valid_number(sv s, std::size_t i) {
  auto digits = [&](std::size_t k) {
    const std::size_t from = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return k > from ? k : BAD;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    i = digits(i);
    if (i == BAD) return BAD;
  }
  if (i < s.size() && s[i] == '.') {
    i = digits(i + 1);
    if (i == BAD) return BAD;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent needs at least one digit; digits returns BAD otherwise, which is passed on.
    i = digits(i);
  }
  return i;
}

// s[i] is '{' or '['. Only the matching closer ends the container, and a trailing comma fails
// because the next key or value then fails.
std::size_t valid_container(sv s, std::size_t i, int depth) {
  const char close = s[i] == '{' ? '}' : ']';
  const bool object = close == '}';
  i = skip_blanks(s, i + 1);
  if (i < s.size() && s[i] == close) return i + 1;
  for (;;) {
    if (object) {
      i = valid_string(s, i);
      if (i == BAD) return BAD;
      i = skip_blanks(s, i);
      if (i >= s.size() || s[i] != ':') return BAD;
      i = skip_blanks(s, i + 1);
    }
    i = valid_value(s, i, depth + 1);
    if (i == BAD) return BAD;
    i = skip_blanks(s, i);
    if (i >= s.size()) return BAD;
    if (s[i] == close) return i + 1;
    if (s[i] != ',') return BAD;
    i = skip_blanks(s, i + 1);
  }
}

std::size_t valid_value(sv s, std::size_t i, int depth) {
  // Each nesting level adds one to depth, and a value deeper than MAX_DEPTH fails, which bounds
  // the recursion.
  if (i >= s.size() || depth > MAX_DEPTH) return BAD;
  const char c = s[i];
  if (c == '{' || c == '[') return valid_container(s, i, depth);
  if (c == '"') return valid_string(s, i);
  if (c == '-' || (c >= '0' && c <= '9')) return valid_number(s, i);
  // The literals must match exactly from i; a prefix such as "tru" matches none of them and fails.
  for (const sv word : {sv("true"), sv("false"), sv("null")})
    if (s.substr(i, word.size()) == word) return i + word.size();
  return BAD;
}

}  // namespace

// The text may have blanks before and after the object, but nothing else.
bool json_object_valid(sv line) {
  const std::size_t i = skip_blanks(line, 0);
  if (i >= line.size() || line[i] != '{') return false;
  const std::size_t end = valid_value(line, i, 1);
  return end != BAD && skip_blanks(line, end) == line.size();
}

// Scans only top-level members in order and returns the first key that matches, so of duplicate
// keys the first one wins; keys are compared as raw bytes, without unescaping.
bool json_member(sv object, sv key, sv* value) {
  std::size_t i = skip_blanks(object, 0);
  if (i >= object.size() || object[i] != '{') return false;
  ++i;
  for (;;) {
    i = skip_blanks(object, i);
    if (i >= object.size() || object[i] != '"') return false;
    const std::size_t key_start = i + 1;
    i = skip_string(object, i);
    // Fails when the key's string ran to the end of the object without a closing quote.
    if (i > object.size() || object[i - 1] != '"' || i - 1 < key_start) return false;
    const sv name = object.substr(key_start, i - 1 - key_start);
    i = skip_blanks(object, i);
    if (i >= object.size() || object[i] != ':') return false;
    i = skip_blanks(object, i + 1);
    // The value is stepped over without being checked, so a malformed value is only noticed when
    // it breaks the scan that follows.
    const std::size_t end = skip_value(object, i);
    if (name == key) {
      std::size_t last = end;
      while (last > i && is_blank(object[last - 1])) --last;
      *value = object.substr(i, last - i);
      return true;
    }
    i = skip_blanks(object, end);
    if (i >= object.size() || object[i] != ',') return false;
    ++i;
  }
}

bool json_string(sv object, sv key, char* out, std::size_t cap) {
  // A zero-capacity buffer gets nothing written, not even a NUL.
  if (cap == 0) return false;
  out[0] = '\0';
  sv v;
  if (!json_member(object, key, &v) || v.empty() || v[0] != '"') return false;
  std::size_t o = 0;
  // Decoding stops at the first unescaped quote; bytes other than escapes are copied as they are.
  for (std::size_t i = 1; i < v.size() && v[i] != '"';) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      const char e = v[i + 1];
      long cp = e == 'u' ? hex4(v, i + 2) : -1;
      if (cp >= 0) {
        i += 6;
        // A surrogate pair is one character beyond the first 65,536; a lone surrogate is no
        // character at all and reads as U+FFFD, as other JSON readers take it.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < v.size() && v[i] == '\\' && v[i + 1] == 'u') {
          const long low = hex4(v, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // e.g. the pair D83D and DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        if (cp < 0x20) cp = ' ';  // a control character, as the escapes below: a blank on one line
        char enc[4];
        const std::size_t n = utf8_encode(cp, enc);
        // A character that does not fit is dropped whole, so out never ends in a partial UTF-8
        // sequence.
        if (o + n < cap) {
          std::memcpy(out + o, enc, n);
          o += n;
        }
        continue;
      }
      // Every text this reader keeps is shown on one line: the escaped control characters
      // (backspace, form feed, line feed, carriage return, tab) read as a blank.
      switch (e) {
        case 'b': case 'f': case 'n': case 'r': case 't': c = ' '; break;
        default: c = e;  // \" \\ \/
      }
      i += 2;
    } else {
      ++i;
    }
    if (o + 1 < cap) out[o++] = c;
  }
  // o stays below cap, so there is always room for the terminator.
  out[o] = '\0';
  return true;
}

// strtod needs NUL-terminated text, so the value is copied into 64 bytes, cut to 63; strtod stops
// at the first byte it cannot use.
bool json_numeric(sv object, sv key, double* out) {
  sv v;
  if (!json_member(object, key, &v) || v.empty() || !(v[0] == '-' || (v[0] >= '0' && v[0] <= '9'))) return false;
  char buf[64];
  copy_field(buf, sizeof buf, v);
  *out = std::strtod(buf, nullptr);
  return true;
}

double json_number(sv object, sv key) {
  double d = 0.0;
  json_numeric(object, key, &d);
  return d;
}

// Fractions truncate towards zero and huge values clamp, e.g. 3.9 gives 3 and 1e12 gives
// INT32_MAX.
int32_t json_int(sv object, sv key) { return to_int32(json_number(object, key)); }

// Leading blanks are dropped both from events and from kept messages.
void dash_handle_line(DashModel& m, sv line, double now) {
  const std::size_t i = skip_blanks(line, 0);
  if (i >= line.size()) return;
  if (line[i] == '{')
    dash_handle_event(m, line.substr(i), now);
  else
    dash_add_message(m, line.substr(i));
}

// A partial line waits in a across calls until its LF arrives, so a final line without one is
// never handled here. A line longer than LINE_CAPACITY - 1 bytes is cut, yet still handled at its
// LF.
void line_feed(LineAssembler& a, DashModel& m, const char* bytes, std::size_t n, double now) {
  for (std::size_t k = 0; k < n; ++k) {
    const char c = bytes[k];
    if (c != '\n') {
      if (a.len < LINE_CAPACITY - 1) a.line[a.len++] = c;
      continue;
    }
    a.line[a.len] = '\0';
    if (a.len > 0) dash_handle_line(m, sv(a.line, a.len), now);
    a.len = 0;
  }
}
