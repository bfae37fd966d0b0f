/*
 * Writes SVG charts into a Page: page_add writes formatted markup, and every title, description,
 * axis name, legend text, caption and tooltip goes through page_text. svg_begin builds a Frame
 * from fixed margins and the given ticks, opens the figure and svg elements, and draws the grid,
 * axes and labels. The mark functions then place data in it through frame_x and frame_y, and
 * svg_end closes the svg and the figure, so each chart is svg_begin, marks, then svg_end in that
 * order. round_ticks turns nice_ticks into whole-number ticks for an axis of rounds.
 */
#include "report/svg.h"

#include <cmath>
#include <cstdio>

namespace {

// Pixel margins around the plot area: the left one holds the right-anchored y labels and the
// rotated y axis name at x = 14, the bottom one the x labels at +16 and the x axis name at +34,
// the top one the chart title at y = 14.
constexpr double PAD_LEFT = 64, PAD_RIGHT = 16, PAD_TOP = 26, PAD_BOTTOM = 44;

// A tick's label: a million and more in M, a billion and more in G, so that a label stays within
// the axis' margin.
void tick_label(char* out, int cap, double v, int decimals, double step) {
  // The unit comes from the larger of the value and the step, so a zero tick among millions reads
  // "0M" like its neighbours: v = 0, step = 2e6 gives a = 2e6 and scale 1e6.
  const double a = std::fabs(v) > std::fabs(step) ? std::fabs(v) : std::fabs(step);
  const double scale = a >= 1e9 ? 1e9 : a >= 1e6 ? 1e6 : 1;
  if (scale == 1) {
    std::snprintf(out, static_cast<std::size_t>(cap), "%.*f", decimals, v);
    return;
  }
  // Decimals are worked out again for the scaled step: v = 1.5e6, step = 5e5 gives step/scale =
  // 0.5, floor(log10) = -1, d = 1, label "1.5M".
  const int d = static_cast<int>(-std::floor(std::log10(step / scale) + 1e-9));
  std::snprintf(out, static_cast<std::size_t>(cap), "%.*f%s", d > 0 ? d : 0, v / scale, scale == 1e9 ? "G" : "M");
}

}  // namespace

// Linear from [x.lo, x.hi] to [left, left + width]; a zero-width axis puts every value in the
// middle, and values beyond the ticks land outside the plot area.
double frame_x(const Frame& f, double x) {
  const double span = f.x.hi - f.x.lo;
  return f.left + (span > 0 ? (x - f.x.lo) / span : 0.5) * f.width;
}

// Inverted because SVG y grows downward: top 26, height 100, ticks 0 to 10, y = 5 gives 26 + 100 -
// 50 = 76.
double frame_y(const Frame& f, double y) {
  const double span = f.y.hi - f.y.lo;
  return f.top + f.height - (span > 0 ? (y - f.y.lo) / span : 0.5) * f.height;
}

Ticks round_ticks(int n, int wanted) {
  // Zero or negative counts are drawn as one round.
  if (n < 1) n = 1;
  Ticks t = nice_ticks(1, n, wanted, false);
  // A step below one would label fractions of a round: n = 4 with wanted 6 gives 3/5 = 0.6,
  // rounded to 0.5, so one tick per round is used instead, at most MAX_TICKS of them. One round
  // gets the axis 0.5 to 1.5 so its point sits mid-plot.
  if (t.step < 1 || n <= 2) {
    // Fewer rounds than labels: one tick a round, from 1.
    t = Ticks{};
    t.lo = n > 1 ? 1 : 0.5;
    t.hi = n > 1 ? n : 1.5;
    t.step = 1;
    for (int i = 1; i <= n && t.count < MAX_TICKS; ++i) t.values[t.count++] = i;
    return t;
  }
  // The axis starts at round 1: there is no round 0.
  int kept = 0;
  // nice_ticks floors lo to a multiple of the step: n = 20, wanted 5 gives step 5 and ticks 0, 5,
  // 10, 15, 20; the 0 is dropped and the axis starts at 1.
  for (int i = 0; i < t.count; ++i)
    if (t.values[i] >= 1) t.values[kept++] = t.values[i];
  t.count = kept;
  t.lo = 1;
  t.decimals = 0;
  return t;
}

Frame svg_begin(Page* p, const ChartText& text, int width, int height, const Ticks& x, const Ticks& y) {
  // A 600 x 300 picture gives a 520 x 230 plot area at (64, 26).
  Frame f{PAD_LEFT, PAD_TOP, width - PAD_LEFT - PAD_RIGHT, height - PAD_TOP - PAD_BOTTOM, x, y};
  page_add(p, "<figure class=\"chart\" id=\"");
  page_text(p, text.id);
  // The figure's id with -t and -d suffixes names the title and desc elements that aria-labelledby
  // points to.
  page_add(p, "\"><svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" role=\"img\" aria-labelledby=\"",
           width, height, width, height);
  page_text(p, text.id);
  page_add(p, "-t ");
  page_text(p, text.id);
  page_add(p, "-d\"><title id=\"");
  page_text(p, text.id);
  page_add(p, "-t\">");
  page_text(p, text.title);
  page_add(p, "</title><desc id=\"");
  page_text(p, text.id);
  page_add(p, "-d\">");
  page_text(p, text.desc);
  // The title is written twice: as the title element and as visible text above the plot.
  page_add(p, "</desc>\n<text class=\"chart-title\" x=\"%.1f\" y=\"14\">", f.left);
  page_text(p, text.title);
  page_add(p, "</text>\n");
  char label[32];
  // The grid and the y axis' labels.
  for (int i = 0; i < y.count; ++i) {
    // Each y tick gets a full-width grid line and a label ending 6 px left of the plot, 4 px below
    // the line.
    const double yy = frame_y(f, y.values[i]);
    tick_label(label, sizeof label, y.values[i], y.decimals, y.step);
    page_add(p, "<line class=\"grid\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>"
                "<text class=\"tick\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
             f.left, f.left + f.width, yy, yy, f.left - 6, yy + 4, label);
  }
  // The x axis' labels: whole labels only, each at least its own width from the last.
  double last_right = -1e9;
  for (int i = 0; i < x.count; ++i) {
    const double xx = frame_x(f, x.values[i]);
    tick_label(label, sizeof label, x.values[i], x.decimals, x.step);
    // Label width is estimated at 7 px a character; a label starting within 6 px of the last kept
    // one's right end is skipped with its tick mark: "10" at x = 100 spans 93 to 107, so "20" at x
    // = 110 (from 103) is dropped.
    const double half = 3.5 * static_cast<double>(std::snprintf(nullptr, 0, "%s", label));
    if (xx - half < last_right + 6) continue;
    last_right = xx + half;
    page_add(p, "<line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>"
                "<text class=\"tick\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
             xx, xx, f.top + f.height, f.top + f.height + 4, xx, f.top + f.height + 16, label);
  }
  // Both axis lines come after the grid, so document order paints them on top of it.
  page_add(p, "<line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>"
              "<line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>\n",
           f.left, f.left + f.width, f.top + f.height, f.top + f.height, f.left, f.left, f.top, f.top + f.height);
  page_add(p, "<text class=\"axis-label\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", f.left + f.width / 2, f.top + f.height + 34);
  page_text(p, text.x_label);
  // The y axis name is rotated -90 degrees about (14, the plot's vertical middle).
  page_add(p, "</text><text class=\"axis-label\" transform=\"translate(14 %.1f) rotate(-90)\" text-anchor=\"middle\">",
           f.top + f.height / 2);
  page_text(p, text.y_label);
  page_add(p, "</text>\n");
  return f;
}

void svg_end(Page* p, const char* const* legend, int legend_count, const char* caption) {
  page_add(p, "</svg>");
  if (legend_count > 0) {
    page_add(p, "<ul class=\"legend\">");
    // legend holds 2 * legend_count strings: an even entry is a css class added after "key ", the
    // next one the visible text.
    for (int i = 0; i + 1 < 2 * legend_count; i += 2) {
      page_add(p, "<li><span class=\"key ");
      page_text(p, legend[i]);
      page_add(p, "\"></span>");
      page_text(p, legend[i + 1]);
      page_add(p, "</li>");
    }
    page_add(p, "</ul>");
  }
  // A null or empty caption writes no figcaption.
  if (caption && caption[0]) {
    page_add(p, "<figcaption>");
    page_text(p, caption);
    page_add(p, "</figcaption>");
  }
  page_add(p, "</figure>\n");
}

void svg_band(Page* p, const Frame& f, double lo, double hi, const char* tip) {
  // hi maps to the upper edge because frame_y inverts; if lo is above hi the height is 0, not
  // negative.
  const double top = frame_y(f, hi), bottom = frame_y(f, lo);
  page_add(p, "<rect class=\"band\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><title>", f.left, top, f.width,
           bottom - top > 0 ? bottom - top : 0);
  page_text(p, tip);
  page_add(p, "</title></rect>\n");
}

void svg_line(Page* p, const Frame& f, const double* x, const double* y, int n, const char* css) {
  bool open = false;
  for (int i = 0; i < n; ++i) {
    // A non-finite y closes the open polyline and the next finite point starts a new one: y = {1,
    // NaN, 3, 4} gives one polyline for point 0 and one for points 2 and 3.
    if (!std::isfinite(y[i])) {
      if (open) page_add(p, "\"/>\n");
      open = false;
      continue;
    }
    if (!open) page_add(p, "<polyline class=\"%s\" points=\"", css);
    page_add(p, "%s%.1f,%.1f", open ? " " : "", frame_x(f, x[i]), frame_y(f, y[i]));
    open = true;
  }
  if (open) page_add(p, "\"/>\n");
}

void svg_point(Page* p, const Frame& f, double x, double y, const char* css, bool marked, const char* tip) {
  // A marked point gets the extra "marked" class and radius 4 instead of 3.
  page_add(p, "<circle class=\"pt %s%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"%d\"><title>", css, marked ? " marked" : "",
           frame_x(f, x), frame_y(f, y), marked ? 4 : 3);
  page_text(p, tip);
  page_add(p, "</title></circle>\n");
}

void svg_range(Page* p, const Frame& f, double lo, double hi, double y, const char* css, const char* tip) {
  // Both ends share the same y, so the line is horizontal.
  page_add(p, "<line class=\"range %s\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"><title>", css, frame_x(f, lo),
           frame_x(f, hi), frame_y(f, y), frame_y(f, y));
  page_text(p, tip);
  page_add(p, "</title></line>\n");
}

void svg_label(Page* p, const Frame& f, double x, double y, const char* css, const char* text) {
  page_add(p, "<text class=\"%s\" x=\"%.1f\" y=\"%.1f\">", css, frame_x(f, x), frame_y(f, y));
  page_text(p, text);
  page_add(p, "</text>\n");
}
