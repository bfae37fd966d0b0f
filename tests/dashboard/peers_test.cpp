#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "dashboard/peers.h"
#include "temp_tree.h"

namespace {

struct Row {
  double value;
  std::string name;
  bool operator==(const Row&) const = default;
  friend void PrintTo(const Row& r, std::ostream* os) { *os << r.value << " " << r.name; }
};

std::vector<Row> load(const std::string& content, const char* model = "") {
  TempTree tree;
  tree.write(PEER_FILE, content);
  load_peer_results(model);
  std::vector<Row> rows;
  for (int i = 0; i < g_peer_count; ++i) rows.push_back({g_peers[i].value, g_peers[i].name});
  return rows;
}

TEST(PeerLine, ValidAndSkippedLines) {
  struct Case {
    const char* line;
    bool ok;
    double value;
    const char* name;
  };
  const Case cases[] = {
      {"812.5\tunit A\n", true, 812.5, "unit A"},
      {"  900 junk\tnode-2\r\n", true, 900, "node-2"},   // leading blanks, trailing garbage
      {"700\tlabel\twith tab\n", true, 700, "label\twith tab"},
      {"0\tunit B\n", false, 0, ""},
      {"-5\tneg\n", false, 0, ""},
      {"abc\tnot a number\n", false, 0, ""},
      {"inf\tinfinite\n", false, 0, ""},
      {"nan\tnot a number\n", false, 0, ""},
      {"812.5 unit A\n", false, 0, ""},                   // no tab
      {"812.5\t\r\n", false, 0, ""},                      // empty label
  };
  for (const Case& c : cases) {
    PeerResult p{};
    ASSERT_EQ(parse_peer_line(c.line, &p), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(p.value, c.value);
    EXPECT_STREQ(p.name, c.name);
  }
}

TEST(PeerFile, RowsInFileOrderUpToThree) {
  EXPECT_EQ(load("812.5\tunit A\n0\tunit B\n"), (std::vector<Row>{{812.5, "unit A"}}));
  EXPECT_EQ(load("1\ta\r\n2\tb\r\n3\tc\n4\td\n5\te\n"), (std::vector<Row>{{1, "a"}, {2, "b"}, {3, "c"}}));
  EXPECT_EQ(load("1\ta"), (std::vector<Row>{{1, "a"}}));  // no line end at all
}

// A fleet's file holds a median a group, then the group's slower machines; a machine shows its
// own group's rows first, found by its CPU model even past the label's cut.
TEST(PeerFile, RowsNamingThisModelComeFirst) {
  const std::string model = "AMD EPYC 7763 64-Core Processor";
  auto cut = [](const std::string& label) { return label.substr(0, PEER_NAME_BYTES - 1); };
  std::string file = "900\tmedian of 4 × Intel Xeon Gold 6338 CPU @ 2.00GHz\n"
                     "800\tslow-xeon\n"
                     "700\tmedian of 9 × " + model + "\n"
                     "650\tmedian of 2 × Other CPU\n";
  EXPECT_EQ(load(file, model.c_str()),
            (std::vector<Row>{{900, cut("median of 4 × Intel Xeon Gold 6338 CPU @ 2.00GHz")},
                              {800, "slow-xeon"},
                              {700, cut("median of 9 × " + model)}}));
  // Past the first three rows, and with two of its own: those two and the first other row.
  for (int i = 0; i < 40; ++i) file += std::to_string(100 + i) + "\tnode-" + std::to_string(i) + "\n";
  file += "690\t" + model + " node-x\n";
  EXPECT_EQ(load(file, model.c_str()),
            (std::vector<Row>{{900, cut("median of 4 × Intel Xeon Gold 6338 CPU @ 2.00GHz")},
                              {700, cut("median of 9 × " + model)},
                              {690, cut(model + " node-x")}}));
  // A model is named only as whole words: "Alpha 77" is not in "Alpha 7700".
  EXPECT_EQ(load("5\tmedian of 5 × Alpha 7700 (group 1)\n4\ta9 × Alpha 7700 (group 1)\n"
                 "3\tx\n2\tmedian of 5 × Alpha 77 (group 2)\n1\tb9 × Alpha 77 (group 2)\n",
                 "Alpha 77"),
            (std::vector<Row>{{5, "median of 5 × Alpha 7700 (group 1)"}, {2, "median of 5 × Alpha 77 (group 2)"},
                              {1, "b9 × Alpha 77 (group 2)"}}));
  // Far down a long file (a fleet of many groups): still found.
  std::string many;
  for (int i = 0; i < 500; ++i) many += std::to_string(100 + i) + "\tg" + std::to_string(i + 2) + " median · 9 × Other\n";
  many += "777\tg1 median · 9 × " + model + "\n";
  EXPECT_EQ(load(many, model.c_str()), (std::vector<Row>{{100, "g2 median · 9 × Other"}, {101, "g3 median · 9 × Other"},
                                                         {777, cut("g1 median · 9 × " + model)}}));
  // No model known: the first three.
  EXPECT_EQ(load(file), (std::vector<Row>{{900, cut("median of 4 × Intel Xeon Gold 6338 CPU @ 2.00GHz")}, {800, "slow-xeon"},
                                          {700, cut("median of 9 × " + model)}}));
}

TEST(PeerFile, LongLabelsAndLines) {
  const std::string label60(60, 'L');
  auto rows = load("1500\t" + label60 + "\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, label60.substr(0, 39));

  // 200 bytes: the first 159 make a row; the other 41 arrive as a line of their own.
  std::string line = "700\t" + std::string(196, 'x');
  rows = load(line + "\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{700, std::string(39, 'x')}));
  // ... and that rest counts as a row when it holds a positive number and a tab.
  line = "700\t" + std::string(155, 'x') + "42\tspill\n";
  rows = load(line);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (Row{42, "spill"}));
}

TEST(PeerFile, NothingFromMissingOrIrregularFiles) {
  g_peer_count = 2;  // a stale list is replaced, not appended to
  {
    TempTree tree;
    ASSERT_TRUE(tree.ok());
    load_peer_results("");
    EXPECT_EQ(g_peer_count, 0);
    tree.mkdir(PEER_FILE);
    load_peer_results("");
    EXPECT_EQ(g_peer_count, 0);
  }
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  tree.mkdir("/usr/app/oxel/var");
  const std::string fifo = tree.root() + PEER_FILE;
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  load_peer_results("");  // must not wait for a writer
  EXPECT_EQ(g_peer_count, 0);
}

}  // namespace
