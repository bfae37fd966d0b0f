#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dashboard/grid.h"
#include "dashboard/screen.h"
#include "run/control.h"

namespace {

std::string glyphs(int x, int y, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const Cell* c = grid_cell(x + i, y);
    s += c ? c->glyph : "";
  }
  return s;
}

std::string row(int y) { return glyphs(0, y, g_grid.width); }

// Column of the first cell of text in row y, or -1.
int column_of(int y, const std::string& text) {
  for (int x = 0; x < g_grid.width; ++x) {
    std::string s;
    for (int k = x; k < g_grid.width && s.size() < text.size(); ++k) s += glyphs(k, y, 1);
    if (s == text) return x;
  }
  return -1;
}

std::string repeat(const char* s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

const Cell& at(int x, int y) { return *grid_cell(x, y); }

void add_row(DashModel& m, const char* name, const char* isa, double st, double mt, double scaling, double wait = 0.5) {
  DashSubtestRow& r = m.rows[m.row_count++];
  r = DashSubtestRow{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.isa, sizeof r.isa, "%s", isa);
  std::snprintf(r.unit, sizeof r.unit, "Mops");
  r.st = st;
  r.mt = mt;
  r.scaling = scaling;
  r.st_wait_pct = wait;
  r.st_min = r.st_max = st;
  r.st_events = 1;
}

class Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dash_theme = 0;
    m = DashModel{};
    std::snprintf(m.cpu_model, sizeof m.cpu_model, "Test CPU 9000");
    std::snprintf(m.mode, sizeof m.mode, "full");
    m.ncpu = 8;
    m.ncores = 4;
    m.max_mhz = 3600;
    m.isa[0] = m.isa[1] = m.isa[2] = m.isa[3] = 1;  // sse2, sse4.2, avx, avx2
    m.start_time = 100.0;
  }
  void TearDown() override { g_dash_theme = 0; }
  void compose(int cols, int rows, double now = 110.0, int blink = 0) {
    ASSERT_TRUE(grid_begin_frame_sized(cols, rows));
    compose_dashboard_screen(m, blink, now);
  }
  DashModel m;
};

// Row of the first cell holding text at column x, or -1.
int row_of(int x, const std::string& text) {
  for (int y = 0; y < g_grid.height; ++y)
    if (glyphs(x, y, static_cast<int>(text.size())).substr(0, text.size()) == text) return y;
  return -1;
}

// From 110 columns and 28 rows the Machine, TFX index and Trust boxes stand left of the Subtests
// box; below either, the result is stacked above a Subtests box as wide as the screen. The table
// keeps its figures and WAIT at every width and gains its bar, UNIT and ST rng with room.
TEST_F(Screen, LayoutFollowsTheSize) {
  add_row(m, "int_scalar", "base", 400, 800, 1.0);
  add_row(m, "fp_scalar", "base", 300, 0, 0);
  const struct {
    int cols, rows;
    bool side;
    bool wide;
    bool bar;
    const char* no_mt_text;
  } cases[] = {
      {160, 30, true, true, true, "single-thread only"}, {120, 30, true, false, true, "single-thread only"},
      {110, 30, true, false, true, "ST only"},           {120, 27, false, true, true, "single-thread only"},
      {109, 30, false, true, true, "single-thread only"}, {100, 30, false, true, true, "single-thread only"},
      {80, 24, false, false, true, "single-thread only"}, {60, 20, false, false, false, "–"},
  };
  for (const auto& c : cases) {
    compose(c.cols, c.rows);
    const int s = c.side ? 41 : 0;
    const int top = row_of(s, "╭ Subtests ");
    ASSERT_GE(top, 1) << c.cols << "x" << c.rows;
    EXPECT_EQ(row_of(0, "╭ Machine ") == 1, c.side) << c.cols << "x" << c.rows;
    // The box is whole: its right border on every row, its bottom above the status line.
    EXPECT_EQ(glyphs(c.cols - 1, top, 1), "╮") << c.cols << "x" << c.rows;
    for (int y = top + 1; y < c.rows - 3; ++y) EXPECT_EQ(glyphs(c.cols - 1, y, 1), "│") << c.cols << " row " << y;
    EXPECT_EQ(glyphs(c.cols - 1, c.rows - 3, 1), "╯") << c.cols << "x" << c.rows;
    const std::string header = row(top + 1);
    EXPECT_EQ(header.find("UNIT") != std::string::npos, c.wide) << c.cols;
    EXPECT_EQ(header.find("ST rng") != std::string::npos, c.wide) << c.cols;
    EXPECT_NE(header.find("WAIT"), std::string::npos) << c.cols;
    EXPECT_EQ(column_of(top + 1, "SUBTEST"), s + 4) << c.cols;
    EXPECT_EQ(column_of(top + 2, "int_scalar"), s + 4) << c.cols;
    const int scaling_column = s + 2 + (c.wide ? 49 : 42);
    EXPECT_EQ(column_of(top + 1, c.bar ? "SCALING" : "SCALE"), scaling_column) << c.cols;
    EXPECT_EQ(glyphs(scaling_column, top + 2, 1) == "█", c.bar) << c.cols;
    EXPECT_NE(column_of(top + 3, c.no_mt_text), -1) << c.cols << "x" << c.rows << " [" << row(top + 3) << "]";
    EXPECT_EQ(column_of(top + 2, "  0.5%") + 6, column_of(top + 1, "WAIT") + 4) << c.cols;
  }
}

// At every size people use, from 60x20 up, the screen shows the verdict with its whole reason, the
// index with its precision, the rounds, and every subtest's figures with their wait; while the
// rounds run, the round and the time left.
TEST_F(Screen, EverySizeShowsTheResult) {
  const char* names[] = {"int_scalar", "fp_scalar", "branch", "ptr_chase", "sha256", "crc32c", "lz4", "aes128ctr", "vec_f32"};
  for (const char* n : names) add_row(m, n, "base", 1000, 1900, 0.95, 7.25);
  for (int i = 0; i < 7; ++i) m.rounds[i] = {1200, 2300, i < 3 ? -1.0 : 0.012};
  m.round_count = 7;
  m.round_target = 0.015;
  m.time_limit = 366.8;
  std::snprintf(m.progress_name, sizeof m.progress_name, "lz4");
  std::snprintf(m.progress_isa, sizeof m.progress_isa, "base");
  std::snprintf(m.progress_phase, sizeof m.progress_phase, "all-core");
  const struct {
    int cols, rows;
  } sizes[] = {{60, 20}, {80, 24}, {100, 30}, {200, 50}};
  auto whole_screen = [&](int cols, int rows, double now) {
    compose(cols, rows, now);
    std::string all;
    for (int y = 0; y < rows; ++y) all += row(y) + "\n";
    return all;
  };
  for (const auto& z : sizes) {
    const std::string all = whole_screen(z.cols, z.rows, 130.0);
    const std::string at_size = std::to_string(z.cols) + "x" + std::to_string(z.rows) + "\n" + all;
    EXPECT_NE(all.find("round 8 · at most"), std::string::npos) << at_size;
    EXPECT_NE(all.find("2300"), std::string::npos) << at_size;
    EXPECT_NE(all.find("1.2% (target 1.5%)"), std::string::npos) << at_size;  // the newest spread
    EXPECT_NE(all.find("vec_f32"), std::string::npos) << at_size;
    EXPECT_NE(all.find("7.2%"), std::string::npos) << at_size;
  }
  m.result_received = true;
  m.child_done = true;
  std::snprintf(m.verdict, sizeof m.verdict, "contended");
  std::snprintf(m.verdict_why, sizeof m.verdict_why,
                "runqueue wait 7.25%% of on-cpu time, above the 5%% a clean run allows; the figures are low by "
                "about that much [precision: range 1.2%% over index rounds 4-7 of 7, target 1.5%%] zyx");
  m.index_st = 1201;
  m.index_mt = 2299;
  m.range = 0.012;
  m.range_first = 4;
  m.range_last = 7;
  m.result_rounds = 7;
  m.round_converged = 1;
  m.duration = 30;
  for (const auto& z : sizes) {
    const std::string all = whole_screen(z.cols, z.rows, 130.0);
    const std::string at_size = std::to_string(z.cols) + "x" + std::to_string(z.rows) + "\n" + all;
    EXPECT_NE(all.find("◆ CONTENDED"), std::string::npos) << at_size;
    EXPECT_NE(all.find("zyx"), std::string::npos) << at_size;  // the reason's last word
    EXPECT_EQ(all.find("…"), std::string::npos) << at_size;    // nothing had to be cut
    EXPECT_NE(all.find("2299"), std::string::npos) << at_size;
    // The precision beside the index (the reason names it too, in its own words).
    EXPECT_TRUE(all.find("range 1.2% (rounds 4-7)") != std::string::npos ||
                all.find("range 1.2%, rounds 4-7") != std::string::npos)
        << at_size;
    EXPECT_TRUE(all.find("7 rounds") != std::string::npos || all.find("Rounds") != std::string::npos) << at_size;
    EXPECT_NE(all.find("vec_f32"), std::string::npos) << at_size;
    EXPECT_NE(all.find("WAIT"), std::string::npos) << at_size;
  }
}

// A text that does not fit where it goes ends in a mark: a reason longer than six lines, a model
// name wider than the title bar; a wide character takes two cells and keeps the borders in place.
TEST_F(Screen, CutTextIsMarked) {
  std::snprintf(m.cpu_model, sizeof m.cpu_model, "処理装置 模型 九千 處理器 計算機 中央処理装置 型番");
  m.result_received = true;
  std::snprintf(m.verdict, sizeof m.verdict, "clean");
  std::string why;
  for (int i = 0; i < 80; ++i) why += "word" + std::to_string(i) + " ";
  std::snprintf(m.verdict_why, sizeof m.verdict_why, "%s", why.c_str());
  compose(60, 20);
  EXPECT_EQ(glyphs(58, 0, 1), " ");  // the clock
  EXPECT_NE(row(0).find("…"), std::string::npos) << row(0);
  int marked = 0;
  for (int y = 1; y < 20; ++y) marked += row(y).find("…") != std::string::npos;
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(row(7).find("word79"), std::string::npos);
  compose(120, 30);  // the Machine box: the name wraps in two-cell steps inside its border
  for (int y = 2; y <= 3; ++y) EXPECT_EQ(glyphs(39, y, 1), "│") << row(y);
}

TEST_F(Screen, ScalingBarsFillTheirShareOfB) {
  add_row(m, "full", "base", 100, 125, 1.25);
  add_row(m, "half", "base", 100, 50, 0.5);
  add_row(m, "mid", "base", 100, 70, 0.7);
  compose(160, 30);  // wide table: B = 119 - 76 = 43, bar from column 41 + 2 + 49
  const int x = 92;
  EXPECT_EQ(glyphs(x, 3, 43), repeat("█", 43));
  EXPECT_EQ(at(x, 3).fg, palette_colour(ROLE_GOOD));
  EXPECT_EQ(glyphs(x + 43, 3, 6), "  125%");
  // 0.5 / 1.25 of 43 cells is 17.2: 17 full cells and one eighth.
  EXPECT_EQ(glyphs(x + 16, 4, 3), "█▏ ");
  EXPECT_EQ(at(x, 4).fg, palette_colour(ROLE_BAD));
  EXPECT_EQ(at(x, 5).fg, palette_colour(ROLE_WARN));
}

TEST_F(Screen, WaitColoursHaveStrictThresholds) {
  const struct {
    double wait;
    PaletteRole role;
  } cases[] = {{5.0, ROLE_WARN}, {5.01, ROLE_BAD}, {1.0, ROLE_LABEL}, {1.01, ROLE_WARN}, {0.0, ROLE_LABEL}};
  for (const auto& c : cases) add_row(m, "w", std::to_string(m.row_count).c_str(), 10, 20, 1.0, c.wait);
  m.rows[0].mt_wait_agg = 0.5;  // the larger of the two figures counts
  m.rows[4].mt_wait_agg = 7.0;
  compose(110, 30);  // narrow table with a bar of 7: wait field at 41 + 2 + 44 + 7 + 6
  const int x = 100;
  EXPECT_EQ(glyphs(x, 3, 6), "  5.0%");
  EXPECT_EQ(glyphs(x, 7, 6), "  7.0%");
  // Waits and scalings of four digits keep their blank and every cell of their figure.
  m.rows[1].st_wait_pct = 3614.0;
  m.rows[1].scaling = 17.8;
  compose(110, 30);
  EXPECT_EQ(glyphs(x - 8, 4, 14), " 1780% 3614.0%");
  const PaletteRole want[] = {ROLE_WARN, ROLE_BAD, ROLE_LABEL, ROLE_WARN, ROLE_BAD};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(at(x + 2, 3 + i).fg, palette_colour(want[i])) << cases[i].wait;
}

// A phase that measured nothing: a dash for its rate and its wait, and the reason where the bar
// would be; never a figure of 0.
TEST_F(Screen, APhaseThatMeasuredNothingIsADash) {
  add_row(m, "int_scalar", "base", 400, 800, 1.0);
  add_row(m, "vec_f32", "base", 0, 0, 0, 0.0);
  std::snprintf(m.rows[1].not_measured, sizeof m.rows[1].not_measured, "st,mt: held off its CPU for the whole phase");
  m.rows[1].st_events = 0;
  compose(160, 30);
  const int y = row_of(45, "vec_f32");
  ASSERT_GE(y, 0);
  const std::string line = row(y);
  EXPECT_NE(line.find("held off its CPU"), std::string::npos) << line;
  EXPECT_EQ(line.find("0.0"), std::string::npos) << line;
  EXPECT_EQ(line.find('%'), std::string::npos) << line;
  EXPECT_NE(line.find("—"), std::string::npos) << line;
}

// Rounds that did not converge: a run stopped after one round says "stopped", not "plateau"; one
// that ran its rounds out says "plateau".
TEST_F(Screen, WhyTheRoundsEndedWithoutConverging) {
  add_row(m, "int_scalar", "base", 400, 800, 1.0);
  m.rounds[m.round_count++] = DashRound{1500, 0, -1};
  m.result_received = true;
  m.round_converged = 0;
  const struct {
    int rounds;
    const char* why;
    const char* want;
  } cases[] = {{1, "runqueue wait 0.1% [suspended: the run was stopped and went on]", "stopped"},
               {12, "runqueue wait 0.1%", "plateau"},
               {2, "runqueue wait 0.1%", "no"}};
  for (const auto& c : cases) {
    m.result_rounds = c.rounds;
    std::snprintf(m.verdict_why, sizeof m.verdict_why, "%s", c.why);
    compose(160, 40);
    bool found = false;
    for (int y = 0; y < g_grid.height && !found; ++y) {
      const std::string line = row(y);
      const std::size_t at = line.find("Converged");
      if (at == std::string::npos) continue;
      found = true;
      const std::string rest = line.substr(at + 9, 40);
      EXPECT_NE(rest.find(std::string(" ") + c.want), std::string::npos) << c.rounds << ": " << line;
      if (std::string(c.want) != "plateau") {
        EXPECT_EQ(rest.find("plateau"), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(found) << c.rounds;
  }
}

TEST_F(Screen, StSpreadShowsInTheWideTableAfterTwoEvents) {
  add_row(m, "a", "base", 100, 0, 0);
  add_row(m, "b", "base", 100, 0, 0);
  add_row(m, "c", "base", 100, 0, 0);
  m.rows[1].st_events = 2;
  m.rows[1].st_min = 90;
  m.rows[1].st_max = 100;
  m.rows[2].st_events = 2;
  m.rows[2].st_min = 99;
  m.rows[2].st_max = 100;
  compose(160, 30);
  const int x = 92 + 43 + 14;
  EXPECT_EQ(glyphs(x, 3, 7), "       ");
  EXPECT_EQ(glyphs(x, 4, 7), "  10.0%");
  EXPECT_EQ(at(x + 3, 4).fg, palette_colour(ROLE_WARN));
  EXPECT_EQ(glyphs(x, 5, 7), "   1.0%");
  EXPECT_EQ(at(x + 3, 5).fg, palette_colour(ROLE_LABEL));
}

TEST_F(Screen, TrustBoxNeedsTwentyEightRows) {
  compose(120, 27);
  EXPECT_EQ(row(18).find("Trust"), std::string::npos);
  EXPECT_EQ(row(1).find("Machine"), std::string::npos);
  compose(120, 28);
  EXPECT_EQ(glyphs(0, 18, 8), "╭ Trust ");
  EXPECT_EQ(glyphs(0, 25, 1), "╰");
  EXPECT_EQ(glyphs(2, 19, 5), "Every");
  EXPECT_EQ(glyphs(2, 20, 3), "run");
  // With the verdict in, the boxes stand side by side only while the Trust box holds the whole
  // reason; a longer one is shown whole stacked above the table.
  m.result_received = true;
  std::snprintf(m.verdict, sizeof m.verdict, "clean");
  std::snprintf(m.verdict_why, sizeof m.verdict_why, "runqueue wait 0.10%%");
  compose(110, 28);
  EXPECT_EQ(glyphs(0, 18, 8), "╭ Trust ");
  std::string why;
  for (int i = 0; i < 20; ++i) why += "reason" + std::to_string(i) + " ";
  std::snprintf(m.verdict_why, sizeof m.verdict_why, "%s", why.c_str());
  compose(110, 28);
  EXPECT_EQ(row(18).find("Trust"), std::string::npos);
  std::string all;
  for (int y = 0; y < 28; ++y) all += row(y);
  EXPECT_NE(all.find("reason19"), std::string::npos) << all;
  compose(110, 40);  // taller: side by side again, the reason whole in the Trust box
  EXPECT_EQ(glyphs(0, 18, 8), "╭ Trust ");
}

TEST_F(Screen, RoundHistoryShowsTheNewestRoundsThatFit) {
  for (int i = 0; i < 50; ++i) {
    m.rounds[i] = {0.0, i < 14 ? 0.0 : 100.0 + i, 0.02};
    ++m.round_count;
  }
  m.round_target = 0.015;
  compose(120, 30);
  // Rounds 15..50: the oldest shown is the lowest, so the 14 rounds of 0 are not among them.
  EXPECT_EQ(glyphs(2, 13, 1), "▁");
  EXPECT_EQ(glyphs(37, 13, 1), "█");
  EXPECT_EQ(glyphs(38, 13, 1), " ");
  EXPECT_EQ(at(37, 13).fg, palette_colour(ROLE_ACCENT));
  EXPECT_EQ(at(36, 13).fg, palette_colour(ROLE_SPARK));
  EXPECT_NE(row(14).find("Rounds"), std::string::npos);
  EXPECT_EQ(glyphs(36, 14, 2), "50");
  EXPECT_NE(row(15).find("Spread"), std::string::npos);
  EXPECT_NE(row(15).find("2.0% (target 1.5%)"), std::string::npos);
  EXPECT_NE(row(16).find("not yet"), std::string::npos);
  EXPECT_EQ(glyphs(2, 11, 1), "—");  // the newest round's indexes: ST 0, MT 149
  EXPECT_EQ(glyphs(21, 11, 4), "149 ");

  m.round_count = 2;
  m.rounds[0] = m.rounds[1] = {500, 700, -1};
  compose(120, 30);
  EXPECT_EQ(glyphs(2, 13, 3), "▅▅ ");
  // Before four rounds there is no spread, and no number stands in for it.
  EXPECT_NE(row(15).find("not known, needs 4 rounds"), std::string::npos) << "[" << row(15) << "]";
  m.result_received = true;
  m.range = -1;
  compose(120, 30);
  EXPECT_NE(row(15).find("Precision"), std::string::npos);
  EXPECT_NE(row(15).find("not known, needs 4 rounds"), std::string::npos) << "[" << row(15) << "]";
}

TEST_F(Screen, IndexBoxWithoutRounds) {
  compose(120, 30);
  EXPECT_EQ(glyphs(2, 11, 1), "—");
  EXPECT_EQ(at(2, 11).fg, palette_colour(ROLE_FAINT));
  EXPECT_EQ(glyphs(21, 11, 1), "—");
  EXPECT_NE(row(13).find("The index comes after round 1."), std::string::npos);
  m.result_received = true;  // stopped before the first round ended
  compose(120, 30);
  EXPECT_NE(row(13).find("The run ended before round 1 did."), std::string::npos);
  m.result_received = false;
  std::snprintf(m.mode, sizeof m.mode, "probe");
  compose(120, 30);
  EXPECT_NE(row(13).find("A probe has no index rounds."), std::string::npos);
  EXPECT_EQ(row(14).find("Rounds"), std::string::npos);
}

TEST_F(Screen, ResultShowsVerdictPrecisionAndStatus) {
  for (int i = 0; i < 9; ++i) add_row(m, ("t" + std::to_string(i)).c_str(), "base", 10, 20, 1.0);
  m.rounds[0] = {600, 1400, 0.3};
  m.round_count = 1;
  m.round_target = 0.015;
  m.round_converged = 1;
  m.result_received = true;
  m.child_done = true;
  std::snprintf(m.verdict, sizeof m.verdict, "untrusted");
  std::snprintf(m.verdict_why, sizeof m.verdict_why, "runqueue wait 12.0%% of on-cpu time");
  m.index_st = 612.4;
  m.index_mt = 1398.6;
  m.precision = 0.0123;
  m.range = 0.0123;
  m.range_first = 4;
  m.range_last = 7;
  m.result_rounds = 7;
  m.duration = 74.2;
  m.end_time = 174.2;
  m.peak_c = 81.0;
  m.clock_ratio = 0.87;
  m.limited = 1;
  m.stall_pct = 7.5;
  m.stall_longest_ms = 21.0;
  compose(120, 30, 500.0);
  EXPECT_EQ(glyphs(1, 28, 32), "UNTRUSTED · 9 subtests in 74.2 s");
  EXPECT_EQ(at(1, 28).fg, palette_colour(ROLE_BAD));
  EXPECT_EQ(at(1, 28).bold, 1);
  EXPECT_EQ(glyphs(2, 19, 11), "◆ UNTRUSTED");
  EXPECT_EQ(at(2, 19).fg, palette_colour(ROLE_BAD));
  EXPECT_NE(row(20).find("81 °C, clock x0.87 (limited)"), std::string::npos);
  EXPECT_EQ(at(37, 20).fg, palette_colour(ROLE_WARN));
  EXPECT_NE(row(21).find("Stalls"), std::string::npos);
  EXPECT_NE(row(21).find("7.5 %, longest 21 ms"), std::string::npos);
  EXPECT_EQ(glyphs(2, 22, 13), "runqueue wait");
  EXPECT_EQ(glyphs(2, 11, 3), "612");
  EXPECT_EQ(glyphs(21, 11, 4), "1399");
  EXPECT_NE(row(14).find(" 7 "), std::string::npos);
  EXPECT_NE(row(15).find("Precision"), std::string::npos);
  EXPECT_NE(row(15).find("range 1.2%, rounds 4-7"), std::string::npos) << row(15);
  EXPECT_EQ(at(37, 15).fg, palette_colour(ROLE_GOOD));
  EXPECT_NE(row(16).find("yes"), std::string::npos);
  EXPECT_EQ(glyphs(1, 29, 8), " q  quit");
  EXPECT_EQ(glyphs(110, 0, 9), "00:01:14 ");  // frozen at the end time

  m.round_converged = 0;
  std::snprintf(m.verdict, sizeof m.verdict, "weird");
  m.duration = 0;
  m.peak_c = 0;
  compose(120, 30, 500.0);
  EXPECT_EQ(glyphs(1, 28, 28), "weird · 9 subtests in 74.2 s");
  EXPECT_EQ(at(1, 28).fg, palette_colour(ROLE_TEXT));
  EXPECT_EQ(glyphs(2, 21, 13), "runqueue wait");
  EXPECT_NE(row(16).find("plateau"), std::string::npos);

  // Why the all-core columns stayed empty, wrapped below the rows inside the Subtests box.
  std::snprintf(m.all_core_note, sizeof m.all_core_note, "%s", missing_all_core_note(true, 2, 1));
  compose(120, 30, 500.0);
  EXPECT_NE(row(13).find("│   no all-core phase: it needs two bench CPUs"), std::string::npos) << row(13);
  EXPECT_NE(row(14).find("│   CPU is left free when 2 to 4 CPUs are selected; --quiesce none measures   │"),
            std::string::npos) << row(14);
  EXPECT_NE(row(15).find("│   all cores"), std::string::npos) << row(15);
}

TEST_F(Screen, ElapsedClockSitsAtTheRightEdge) {
  m.start_time = 0;
  m.end_time = 3725;
  compose(120, 30, 99999.0);
  EXPECT_EQ(glyphs(110, 0, 10), "01:02:05  ");
  EXPECT_EQ(at(111, 0).bold, 1);
  EXPECT_EQ(at(119, 0).bg, palette_colour(ROLE_TITLE_BG));
  m.end_time = 0;
  m.start_time = 10;
  compose(80, 24, 75.9);
  EXPECT_EQ(glyphs(70, 0, 8), "00:01:05");
}

TEST_F(Screen, TitleBarNamesTheMachineAndMode) {
  m.hybrid = true;
  m.p_cores = 6;
  m.e_cores = 2;
  compose(120, 30);
  EXPECT_EQ(glyphs(1, 0, 28), " ◆ TALLYFOX · CPU BENCHMARK ");
  EXPECT_EQ(glyphs(29, 0, 37), " Test CPU 9000 · 4C/8T hybrid · FULL ");
  EXPECT_EQ(at(29, 0).bold, 0);
  EXPECT_EQ(at(5, 0).bold, 1);
  EXPECT_EQ(at(0, 0).bg, palette_colour(ROLE_TITLE_BG));
  EXPECT_NE(row(3).find("6P+2E cores, 8 threads"), std::string::npos);
  // Below 100 columns the title is short; the facts are cut, with a mark, to leave the clock room.
  compose(80, 24);
  EXPECT_EQ(glyphs(1, 0, 12), " ◆ TALLYFOX ");
  EXPECT_EQ(glyphs(13, 0, 39), " Test CPU 9000 · 4C/8T hybrid · FULL   ");
  compose(50, 24);
  EXPECT_EQ(glyphs(13, 0, 25), " Test CPU 9000 · 4C/8T h…");
  EXPECT_EQ(glyphs(39, 0, 1), " ");
}

TEST_F(Screen, MachineBoxChips) {
  m.isa[5] = 1;  // sha_ni
  compose(120, 30);
  EXPECT_EQ(glyphs(2, 2, 13), "Test CPU 9000");
  EXPECT_NE(row(3).find("4 cores, 8 threads"), std::string::npos);
  EXPECT_NE(row(4).find("3600 MHz max"), std::string::npos);
  EXPECT_EQ(glyphs(2, 5, 32), " SSE4.2   AVX   AVX2   AVX-512  ");
  EXPECT_EQ(glyphs(2, 6, 18), " SHA-NI   AES-NI  ");
  for (int y = 1; y < 9; ++y) EXPECT_EQ(row(y).find("SSE2"), std::string::npos);
  EXPECT_EQ(at(3, 5).fg, palette_colour(ROLE_KEY_FG));
  EXPECT_EQ(at(3, 5).bg, palette_colour(ROLE_GOOD));
  EXPECT_EQ(at(3, 5).bold, 1);
  EXPECT_EQ(at(25, 5).fg, palette_colour(ROLE_FAINT));  // AVX-512 absent
  EXPECT_EQ(at(25, 5).bg, palette_colour(ROLE_BAR_BG));
  EXPECT_EQ(at(10, 5).bg, -1);                          // the gap between chips

  // A long model takes two lines, the second cut with a mark, and pushes the chips down.
  std::snprintf(m.cpu_model, sizeof m.cpu_model,
                "Very Long Processor Name With Many Words And More Words Than Two Lines Can Hold");
  m.max_mhz = 0;
  compose(120, 30);
  EXPECT_EQ(glyphs(2, 2, 36), "Very Long Processor Name With Many  ");
  EXPECT_EQ(glyphs(2, 3, 36), "Words And More Words Than Two Lines…");
  EXPECT_NE(row(5).find("not reported"), std::string::npos);
  EXPECT_EQ(glyphs(2, 6, 20), " SSE4.2   AVX   AVX2");
  EXPECT_EQ(glyphs(2, 7, 18), " SHA-NI   AES-NI  ");

  m = DashModel{};
  m.arm_family = true;
  m.isa[7] = 1;
  compose(120, 30);
  EXPECT_EQ(glyphs(2, 2, 1), "-");
  EXPECT_EQ(glyphs(2, 5, 33), " NEON   CRC32   SHA2   AES   SVE ");
  EXPECT_EQ(at(3, 5).bg, palette_colour(ROLE_GOOD));
  EXPECT_EQ(at(10, 5).bg, palette_colour(ROLE_BAR_BG));
}

TEST_F(Screen, BeforeTheStartEvent) {
  m = DashModel{};
  compose(120, 30);
  EXPECT_NE(row(0).find("PROBE 3 s"), std::string::npos);
  EXPECT_EQ(glyphs(45, 3, 46), "Detecting the CPU and its instruction sets... ");
  EXPECT_EQ(glyphs(3, 28, 8), "Starting");
  EXPECT_EQ(glyphs(1, 29, 40), " q  stop (the result is still reported) ");
  EXPECT_EQ(glyphs(42, 29, 16), " t  256 colours ");
  g_dash_theme = 1;
  compose(120, 30);
  EXPECT_EQ(glyphs(42, 29, 15), " t  16 colours ");
  EXPECT_EQ(at(1, 29).fg, 16);
  EXPECT_EQ(at(1, 29).bg, 245);
}

TEST_F(Screen, MeasuringHighlightsTheCurrentRow) {
  std::snprintf(m.mode, sizeof m.mode, "probe");
  add_row(m, "int_scalar", "base", 400, 0, 0);
  add_row(m, "sha256", "sha_ni", 900, 0, 0);
  add_row(m, "sha256", "soft", 300, 0, 0);
  std::snprintf(m.progress_name, sizeof m.progress_name, "sha256");
  std::snprintf(m.progress_isa, sizeof m.progress_isa, "sha_ni");
  std::snprintf(m.progress_phase, sizeof m.progress_phase, "single");
  m.progress_pct = 50;
  compose(120, 30, 110.0, 1);
  const int shade = palette_colour(ROLE_SHADE);
  EXPECT_EQ(glyphs(43, 4, 1), "▶");
  EXPECT_EQ(at(43, 4).fg, palette_colour(ROLE_ACCENT));
  for (int x = 42; x <= 118; ++x) ASSERT_EQ(at(x, 4).bg, shade) << x;
  EXPECT_EQ(at(42, 3).bg, -1);
  EXPECT_EQ(at(42, 5).bg, -1);
  EXPECT_EQ(glyphs(43, 5, 1), " ");

  EXPECT_EQ(glyphs(3, 28, 35), "measuring · sha256 sha_ni · single ");  // no judgement before the verdict
  const int p = 35;
  EXPECT_EQ(glyphs(p + 3, 28, 11), "██████████ ");
  EXPECT_EQ(at(p + 3, 28).fg, palette_colour(ROLE_ACCENT));
  EXPECT_EQ(glyphs(p + 24, 28, 4), " 50%");
  EXPECT_EQ(row(28).find(" left"), std::string::npos);  // no time limit known: nothing claimed
  // The most time left is the run's own limit; a full run also names its round.
  m.start_time = 109.0;
  m.time_limit = 3.0;
  compose(120, 30, 110.0, 1);
  EXPECT_EQ(glyphs(102, 28, 17), "at most 2.0s left");
  std::snprintf(m.mode, sizeof m.mode, "full");
  // A full run's time left is its rounds' 5 minutes, not the watchdog's deadline (time_limit)...
  m.round_count = 1;
  m.time_limit = 366.8;
  compose(120, 30, 110.0, 1);
  EXPECT_EQ(glyphs(91, 28, 28), "round 2 · at most 4m59s left");
  // ...or less, when 32 rounds at the pace seen so far end sooner: one round of 2 s, 31 to go.
  m.last_round_time = 111.0;
  compose(120, 30, 112.0, 1);
  EXPECT_EQ(row(28).substr(row(28).find("round 2"), 30), "round 2 · at most 1m01s left ");
  m.last_round_time = 0;
  compose(120, 30, 110.0, 0);
  EXPECT_EQ(at(p + 3, 28).fg, palette_colour(ROLE_ST_VALUE));
  // Too narrow for the bar: the round and the time left stay at the right edge, the percentage
  // before them; narrower still, what is measured is cut with a mark.
  compose(80, 30, 110.0, 0);
  EXPECT_EQ(glyphs(3, 28, 76), "measuring · sha256 sha_ni · single  50%         round 2 · at most 4m59s left");
  compose(60, 30, 110.0, 0);
  EXPECT_EQ(glyphs(3, 28, 56), "measuring · sha256 sha_ni … round 2 · at most 4m59s left");

  // The spinner advances every tenth of a second.
  compose(120, 30, 110.0);
  const std::string a = glyphs(1, 28, 1);
  compose(120, 30, 110.1);
  EXPECT_NE(glyphs(1, 28, 1), a);
  EXPECT_EQ(at(1, 28).fg, palette_colour(ROLE_ACCENT));

  m.child_done = true;  // no row is current after the end
  compose(120, 30);
  EXPECT_EQ(at(50, 4).bg, -1);
}

TEST_F(Screen, StopRequestedAndEndedWithoutAResult) {
  m.stop_sent = true;
  std::snprintf(m.progress_name, sizeof m.progress_name, "lz4");
  compose(120, 30);
  EXPECT_EQ(glyphs(3, 28, 57), "Stopping at the next chunk; the result is still reported.");
  EXPECT_EQ(at(3, 28).fg, palette_colour(ROLE_WARN));
  EXPECT_EQ(glyphs(1, 29, 15), " q  leave now  ");

  m.child_done = true;
  m.child_exit = 128;
  compose(120, 30);
  EXPECT_EQ(glyphs(1, 28, 42), "The run ended without a result (exit 128) ");
  EXPECT_EQ(at(1, 28).fg, palette_colour(ROLE_BAD));
  std::snprintf(m.messages[0], sizeof m.messages[0], "old");
  std::snprintf(m.messages[1], sizeof m.messages[1], "tallyfox: \x1b[31mboom");
  m.message_count = 2;
  compose(120, 30);
  EXPECT_EQ(glyphs(1, 28, 63), "The run ended without a result (exit 128): tallyfox: ?[31mboom ");
  EXPECT_EQ(glyphs(1, 29, 10), " q  quit  ");
}

TEST_F(Screen, TableStopsAtTheBoxBottom) {
  for (int i = 0; i < 30; ++i) add_row(m, ("t" + std::to_string(i)).c_str(), "base", 1, 0, 0);
  compose(120, 30);
  EXPECT_EQ(glyphs(45, 25, 3), "t22");  // the last row inside the box says how many more there are
  EXPECT_EQ(glyphs(45, 26, 42), "… 7 more subtests (the summary lists all) ");
  EXPECT_EQ(glyphs(41, 27, 1), "╰");
  compose(100, 6);  // room for the header and one line
  EXPECT_EQ(glyphs(2, 3, 17), "… 30 more subtest");
}

TEST_F(Screen, OutsideTextCannotReachTheTerminal) {
  std::snprintf(m.cpu_model, sizeof m.cpu_model, "evil\x1b]0;title\x07\x1b[2J");
  std::snprintf(m.verdict_why, sizeof m.verdict_why, "why\r\n\x7f");
  std::snprintf(m.verdict, sizeof m.verdict, "clean");
  m.result_received = true;
  add_row(m, "n\x1b[1m", "i\x9b", 1, 0, 0);
  compose(160, 40);
  const std::string_view out = grid_compose();
  // Every escape in the frame is one of the renderer's own: a cursor position or an SGR.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      ASSERT_LT(i + 1, out.size());
      ASSERT_EQ(out[i + 1], '[');
      std::size_t j = i + 2;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
      ASSERT_LT(j, out.size());
      EXPECT_TRUE(out[j] == 'm' || out[j] == 'H') << "at " << i;
      i = j;
    } else {
      EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << int(c) << " at " << i;
    }
  }
}

}  // namespace
