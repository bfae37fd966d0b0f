#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verdict/kinds.h"

namespace {

std::string reading(const std::vector<KindChange>& changes) {
  char out[320];
  kinds_text(changes.data(), static_cast<int>(changes.size()), out, sizeof out);
  return out;
}

// What the kinds of subtests that moved are the mark of: a neighbour on the core slows the
// throughput-bound kernels by a third and the dependency chains hardly; a slower clock slows
// every kind alike; nothing is told where nothing moved or one kind is missing.
TEST(Kinds, TheKindThatMovedTellsTheCause) {
  const struct {
    const char* what;
    std::vector<KindChange> changes;
    const char* want;  // the reading after the colon; "" for no text
  } cases[] = {
      {"a thread on the same core",
       {{"int_scalar", -3.0}, {"fp_scalar", -2.0}, {"branch", -1.0}, {"ptr_chase", -2.5}, {"sha256", -36.0},
        {"crc32c", -20.0}, {"lz4", -25.0}, {"aes128ctr", -27.7}, {"vec_f32", -12.3}},
       "throughput-bound work moved most, the mark of another thread on the same physical core"},
      {"a slower clock",
       {{"int_scalar", -8.0}, {"fp_scalar", -7.5}, {"ptr_chase", -8.2}, {"sha256", -7.9}, {"vec_f32", -8.4}},
       "every kind moved alike, the mark of the clock or of the whole host"},
      {"a slower cache path",
       {{"int_scalar", -1.0}, {"ptr_chase", -30.0}, {"branch", -12.0}, {"sha256", -0.5}, {"vec_f32", -1.5}},
       "dependency-bound work moved most, the mark of a slower cache or memory path"},
      {"the kinds apart",
       {{"int_scalar", 4.0}, {"ptr_chase", 5.0}, {"sha256", -6.0}, {"vec_f32", -5.0}},
       "the kinds moved apart, which no single cause explains"},
      {"nothing moved", {{"int_scalar", 0.4}, {"sha256", -0.6}, {"vec_f32", 0.9}}, ""},
      {"one kind only", {{"sha256", -30.0}, {"vec_f32", -20.0}}, ""},
  };
  for (const auto& c : cases) {
    const std::string text = reading(c.changes);
    if (c.want[0] == '\0') {
      EXPECT_EQ(text, "") << c.what;
      continue;
    }
    const std::size_t colon = text.rfind(": ");
    ASSERT_NE(colon, std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.substr(colon + 2), c.want) << c.what << ": " << text;
  }
  // The medians and each subtest's change are in the text.
  EXPECT_EQ(reading({{"int_scalar", -3.0}, {"ptr_chase", -1.0}, {"sha256", -36.0}, {"vec_f32", -12.0}}),
            "throughput-bound -24.0% (sha256 -36.0%, vec_f32 -12.0%), dependency-bound -2.0% (int_scalar -3.0%, "
            "ptr_chase -1.0%): throughput-bound work moved most, the mark of another thread on the same physical core");
}

}  // namespace
