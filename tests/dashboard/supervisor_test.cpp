/*
 * Checks the dashboard supervisor's helpers against fixed inputs: how it rewrites the command line
 * for its child, which action a key maps to in each state of the child, how a wait status becomes
 * an exit code, and how the end-of-run summary is rebuilt from the child's JSON event lines. The
 * summary tests either feed lines through dash_handle_line into a DashModel or fill the model by
 * hand, then read it back through format_supervisor_summary. The exit-code test forks real
 * processes, so it depends on the platform's wait statuses.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dashboard/supervisor.h"

namespace {

// Runs build_child_argv with the fixed program path and returns the arguments it wrote; the output
// has room for one more argument plus the terminating null, e.g. {"tallyfox"} gets three slots and
// comes back as the path and --json.
std::vector<std::string> child_argv(std::vector<const char*> args) {
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  // Every slot starts as a non-null marker, so the check below fails unless the function itself
  // writes the null after its last argument.
  std::vector<char*> out(args.size() + 2, reinterpret_cast<char*>(1));
  const int n = build_child_argv("/opt/tallyfox", static_cast<int>(argv.size()), argv.data(), out.data());
  EXPECT_EQ(out[static_cast<std::size_t>(n)], nullptr);
  return std::vector<std::string>(out.begin(), out.begin() + n);
}

// argv[0] becomes the path, every --json and the exact arguments --ui and --ui2 are removed (--ui3
// is kept), the rest keep their order, and one --json is appended.
TEST(SupervisorArgv, DashboardOptionsAndJsonAreReplacedByOneJsonAtTheEnd) {
  using V = std::vector<std::string>;
  EXPECT_EQ(child_argv({"tallyfox", "--ui2", "--full", "--unrestricted", "--json"}),
            (V{"/opt/tallyfox", "--full", "--unrestricted", "--json"}));
  EXPECT_EQ(child_argv({"tallyfox"}), (V{"/opt/tallyfox", "--json"}));
  // Each repeat is dropped too: two --ui and two --json leave only --probe, --seconds and its
  // value before the single appended --json.
  EXPECT_EQ(child_argv({"./tfx", "--json", "--ui", "--probe", "--ui", "--json", "--seconds", "0.3"}),
            (V{"/opt/tallyfox", "--probe", "--seconds", "0.3", "--json"}));
  // Only whole arguments are dropped; values are kept even when they look like options.
  EXPECT_EQ(child_argv({"tallyfox", "--ui3", "--subtests", "--json=x", "-json"}),
            (V{"/opt/tallyfox", "--ui3", "--subtests", "--json=x", "-json", "--json"}));
}

// The action depends only on the key and the two flags: q, Q and Escape (27) stop a running child,
// terminate and leave once a stop was sent, and just leave once the child is done whether or not a
// stop was sent; t and T switch theme in every state; other keys, 0 and q with the high bit set do
// nothing.
TEST(SupervisorKeys, EachKeyInEachState) {
  struct State {
    bool stop_sent, child_done;
  };
  const State running = {false, false}, stopping = {true, false}, ended = {true, true}, ended_alone = {false, true};
  const struct {
    State state;
    int key;
    KeyAction action;
  } cases[] = {
      {running, 'q', KEY_STOP},          {running, 'Q', KEY_STOP},
      {running, 27, KEY_STOP},           {stopping, 'q', KEY_TERMINATE_AND_LEAVE},
      {stopping, 27, KEY_TERMINATE_AND_LEAVE}, {ended, 'q', KEY_LEAVE},
      {ended_alone, 'Q', KEY_LEAVE},     {ended_alone, 27, KEY_LEAVE},
      {running, 't', KEY_THEME},         {stopping, 'T', KEY_THEME},
      {ended, 't', KEY_THEME},           {running, 'l', KEY_NONE},
      {running, '[', KEY_NONE},          {ended, 'x', KEY_NONE},
      {running, 0, KEY_NONE},            {running, 'q' | 0x80, KEY_NONE},
  };
  for (const auto& c : cases) {
    DashModel m{};
    m.stop_sent = c.state.stop_sent;
    m.child_done = c.state.child_done;
    // The streamed text names the failing case, since the table rows carry no names of their own.
    EXPECT_EQ(supervisor_key_action(m, c.key), c.action)
        << "key " << c.key << " stop_sent " << c.state.stop_sent << " done " << c.state.child_done;
  }
}

// Runs body in a forked child and returns the raw wait status; _exit ends the child without
// running inherited exit handlers or flushing its copied stdio buffers, so the parent's output is
// not written twice.
int status_of_child(void (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A normal exit passes its code through unchanged, 0 and 127 included, while death by either
// signal maps to the flat value 128, not 128 plus the signal number.
TEST(SupervisorExit, SignalsCountAs128) {
  EXPECT_EQ(child_exit_code(status_of_child([] { _exit(3); })), 3);
  EXPECT_EQ(child_exit_code(status_of_child([] { _exit(0); })), 0);
  EXPECT_EQ(child_exit_code(status_of_child([] { _exit(127); })), 127);
  EXPECT_EQ(child_exit_code(status_of_child([] { raise(SIGKILL); })), 128);
  EXPECT_EQ(child_exit_code(status_of_child([] {
              // The default action is restored first so raise ends the child even if a SIGTERM
              // handler was inherited from the test process.
              signal(SIGTERM, SIG_DFL);
              raise(SIGTERM);
            })),
            128);
}

// Checks that the returned length equals the length actually written before the terminator, so a
// cut text reports its cut length.
std::string summary(const DashModel& m, std::size_t cap = 8192) {
  std::vector<char> buf(cap);
  const std::size_t n = format_supervisor_summary(m, buf.data(), buf.size());
  EXPECT_EQ(std::string(buf.data()).size(), n);
  return std::string(buf.data(), n);
}

// snprintf copies each string into its fixed-size field, cutting it to fit and terminating it.
DashSubtestRow row(const char* name, const char* isa, const char* unit, double st, double mt, double scaling) {
  DashSubtestRow r{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.isa, sizeof r.isa, "%s", isa);
  std::snprintf(r.unit, sizeof r.unit, "%s", unit);
  r.st = st;
  r.mt = mt;
  r.scaling = scaling;
  return r;
}

// Starts from an empty model and marks a result as received, so the summary takes its result form.
DashModel with_result(const char* mode, const char* verdict, const char* why) {
  DashModel m{};
  m.result_received = true;
  std::snprintf(m.mode, sizeof m.mode, "%s", mode);
  std::snprintf(m.verdict, sizeof m.verdict, "%s", verdict);
  std::snprintf(m.verdict_why, sizeof m.verdict_why, "%s", why);
  return m;
}

// The dashboard's summary is the run's own, rebuilt from the result event: the same lines the
// text output prints, the stalls and drift included.
TEST(SupervisorSummary, ReadsLikeTheRunsOwnSummary) {
  DashModel m{};
  std::snprintf(m.mode, sizeof m.mode, "full");  // from the start event
  // The longest late start of any phase the stream showed.
  dash_handle_line(m, R"({"event":"subtest","name":"int_scalar","isa":"base","st":1000,"st_late_start_ms":2.5,"mt_late_start_ms":9.1})", 0.5);
  // The late start shown is the largest of the four figures across both lines: int_scalar's 9.1 ms
  // all-core start, printed as 9 ms.
  dash_handle_line(m, R"({"event":"subtest","name":"crc32c","isa":"sse42","st":9000,"st_late_start_ms":7.2,"mt_late_start_ms":0})", 0.6);
  dash_handle_line(m,
                   R"({"event":"result","mode":"full","verdict":"indicative","verdict_why":"runqueue wait 1.52%",)"
                   R"("index":{"st":1520.6,"mt":2658.4,"n":2,"ref_version":2,"st_undisturbed":1535.4,"mt_undisturbed":2695.2},)"
                   R"("convergence":{"rounds":15,"spread":0.1582,"precision":0.0355,"target":0.015,"converged":0},)"
                   R"("stalls":{"pct":0.05,"longest_ms":1.3,"threshold_pct":5},"all_core_note":"",)"
                   R"("index_range":{"pct":15.82,"lo":2584.2,"hi":3004.8,"first_round":12,"last_round":15},)"
                   R"("drift":{"checked":1,"detected":1,"pct":5.12,"round":7,"explained":{"wait":0,"steal":1,"stalls":0,"clock":1}},)"
                   R"("subtests":[{"name":"int_scalar","isa":"base","unit":"Mops","st":1058.2,"mt":2109.9,"scaling":0.997},)"
                   R"({"name":"crc32c","isa":"sse42","unit":"MB/s","st":9000.52}]})",
                   1.0);
  // Worked numbers: the index shows MT 2658.4 as 2658, ST 1520.6 becomes 1521, range 15.82 becomes
  // 15.8%, target 0.015 becomes 1.5%, drift 5.12 becomes +5.1% listing only the causes flagged 1,
  // and crc32c, having no mt, ends after its unit.
  EXPECT_EQ(summary(m),
            "tallyfox full verdict=indicative (runqueue wait 1.52%)\n"
            "  TFX index 2658 (ST 1521 · MT 2658) over 2 portable subtests, ref v2\n"
            "  precision: range 15.8% over index rounds 12-15 (2584.2 to 3004.8), target 1.5%\n"
            "  drift: machine speed moved +5.1% at round 7 (explained by steal, clock)\n"
            "  hidden stalls 0.1% of phase time (longest 1 ms) · undisturbed index ST 1535 · MT 2695\n"
            "  late start: a worker began 9 ms after its phase (int_scalar all-core), counted as run-queue wait\n"
            "  int_scalar  base     ST     1058.2 Mops     MT     2109.9  scaling 100%\n"
            "  crc32c      sse42    ST     9000.5 MB/s   \n");
  // A probe has no index, precision or stalls lines; a small buffer cuts the text and stays
  // terminated.
  std::snprintf(m.mode, sizeof m.mode, "probe");
  EXPECT_EQ(summary(m).find("TFX index"), std::string::npos);
  EXPECT_EQ(summary(m).find("stalls"), std::string::npos);
  // Sixteen bytes hold the first fifteen characters and the terminator.
  EXPECT_EQ(summary(m, 16), "tallyfox probe ");
}

// A phase that measured nothing reads as a dash with the reason, never as a measured 0; where no
// round measured every subtest there is no index, and the summary says so.
TEST(SupervisorSummary, APhaseThatMeasuredNothingIsADashWithTheReason) {
  DashModel m{};
  std::snprintf(m.mode, sizeof m.mode, "full");
  dash_handle_line(m, R"({"event":"subtest","name":"vec_f32","isa":"base","st":null,"mt":null,"st_late_start_ms":600,)"
                      R"("not_measured":"st,mt: held off its CPU for the whole phase"})", 0.5);
  dash_handle_line(m, R"({"event":"subtest","name":"int_scalar","isa":"base","st":1000,"mt":2000})", 0.6);
  // The round's no_index reason together with the result's null index gives the not-measured index
  // line instead of a number.
  dash_handle_line(m, R"({"event":"round","round":1,"index_st":null,"index_mt":null,"no_index":"vec_f32 was not measured"})", 0.7);
  dash_handle_line(m,
                   R"({"event":"result","mode":"full","verdict":"indicative","verdict_why":"runqueue wait 0.10% [no index: vec_f32 was not measured]",)"
                   R"("index":{"st":null,"mt":null,"n":2,"ref_version":2},"convergence":{"rounds":1},)"
                   R"("subtests":[{"name":"vec_f32","isa":"base","unit":"Mflops","st":null,"mt":null,"scaling":0},)"
                   R"({"name":"int_scalar","isa":"base","unit":"Mops","st":1000,"mt":2000,"scaling":1}]})",
                   1.0);
  const std::string text = summary(m);
  EXPECT_NE(text.find("  TFX index not measured: its rounds lack a selected portable subtest (see the reason)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  vec_f32     base     ST          — Mflops   not measured: st,mt: held off its CPU for the whole phase\n"),
            std::string::npos) << text;
  // A null rate formatted as a number would appear as 0.0, so its absence confirms vec_f32 was
  // never printed as measured.
  EXPECT_EQ(text.find(" 0.0 "), std::string::npos) << text;
}

TEST(SupervisorSummary, ChildDiagnosticsOnceWithOnePrefix) {
  DashModel m{};
  // With no result and no messages there is nothing to print, not even a header line.
  EXPECT_EQ(summary(m), "");
  std::snprintf(m.messages[0], sizeof m.messages[0], "tallyfox: L2 isolate unavailable (no cpuset) — falling back to rt");
  std::snprintf(m.messages[1], sizeof m.messages[1], "full run not started\x1b]0;x\x07");
  m.message_count = 2;
  // A message already starting with the prefix keeps it as is; the other gains it, and each of its
  // escape and bell bytes becomes one '?'.
  EXPECT_EQ(summary(m),
            "tallyfox: L2 isolate unavailable (no cpuset) — falling back to rt\n"
            "tallyfox: full run not started?]0;x?\n");
  // With a result they follow the summary, as the run's own messages follow its summary.
  DashModel r = with_result("full", "clean", "runqueue wait 0.10%");
  std::snprintf(r.messages[0], sizeof r.messages[0], "tallyfox: tombstone present");
  r.message_count = 1;
  // Zero rounds makes the index line give the run's early end as the reason instead of the missing
  // portable subtest.
  r.result_rounds = 0;
  std::snprintf(r.all_core_note, sizeof r.all_core_note, "no all-core phase: it needs two bench CPUs");
  EXPECT_EQ(summary(r),
            "tallyfox full verdict=clean (runqueue wait 0.10%)\n"
            "  TFX index not measured: the run ended before round 1 did\n"
            "  no all-core phase: it needs two bench CPUs\n"
            "  hidden stalls 0.0% of phase time (longest 0 ms) · undisturbed index not measured\n"
            "tallyfox: tombstone present\n");
}

// Escape, CR, DEL, backspace and the byte 0x9b are replaced in the mode, verdict, reason and row
// fields alike.
TEST(SupervisorSummary, ControlCharactersFromTheChildAreReplaced) {
  DashModel m = with_result("f\x1bll", "clean\r", "a\x1b[2Jb\x7f");
  m.rows[0] = row("n\x1b", "i\x08", "u\x9b", 1, 0, 0);
  m.row_count = 1;
  const std::string s = summary(m);
  EXPECT_EQ(s.find('\x1b'), std::string::npos);
  EXPECT_EQ(s.find('\r'), std::string::npos);
  EXPECT_EQ(s.find('\x7f'), std::string::npos);
  EXPECT_EQ(s.find('\x08'), std::string::npos);
  EXPECT_EQ(s.find('\x9b'), std::string::npos);
  // Each replaced byte becomes exactly one '?', so the 37 characters are 9 of name, 4 of mode, 9
  // of " verdict=", 6 of verdict, 2 of " (" and 7 of reason.
  EXPECT_EQ(s.substr(0, 37), "tallyfox f?ll verdict=clean? (a?[2Jb?");
}

}  // namespace
