#include <gtest/gtest.h>

#include <string>

#include "report/page.h"

namespace {

std::string escaped(const char* text) {
  char out[256];
  html_escape(text, out, sizeof out);
  return out;
}

// Text from a saved run shows as text: nothing in it can open an element, close an attribute,
// start a character reference of its own or reorder what follows.
TEST(HtmlEscape, HostileText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"AMD EPYC 7763", "AMD EPYC 7763"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"x\" onload=\"alert(1)", "x&quot; onload=&quot;alert(1)"},
      {"it's", "it&#39;s"},
      {"&amp; &lt;", "&amp;amp; &amp;lt;"},
      {"]]><!--", "]]&gt;&lt;!--"},
      {"bell\x07 esc\x1b[2J del\x7f", "bell? esc?[2J del?"},
      {"tab\there\r\nnext", "tab?here?\nnext"},
      {"c1\xc2\x9b" "2J", "c1?2J"},
      {"bad\xff\xfe utf\xe2\x82", "bad?? utf??"},
      {"rtl\u202eevil\u2066x\u2069", "rtl?evil?x?"},
      {"°C · 鲲鹏 920", "°C · 鲲鹏 920"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

// Cut where the space ends, never inside a reference or a character.
TEST(HtmlEscape, CutWhole) {
  char out[8];
  EXPECT_EQ(html_escape("ab<cd", out, sizeof out), 7u);
  EXPECT_STREQ(out, "ab&lt;c");
  EXPECT_EQ(html_escape("abcd&x", out, sizeof out), 4u);  // "&amp;" does not fit after abcd
  EXPECT_STREQ(out, "abcd");
  char two[3];
  html_escape("a鲲", two, sizeof two);
  EXPECT_STREQ(two, "a");
}

TEST(Page, MarkupAndTextGrow) {
  Page p{};
  for (int i = 0; i < 2000; ++i) page_add(&p, "<p>%d</p>", i);
  page_text(&p, "<b>");
  ASSERT_FALSE(p.failed);
  const std::string all(p.data, p.len);
  EXPECT_EQ(all.substr(0, 8), "<p>0</p>");
  EXPECT_EQ(all.substr(all.size() - 20), "<p>1999</p>&lt;b&gt;");
  page_free(&p);
}

}  // namespace
