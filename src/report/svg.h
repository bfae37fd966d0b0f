#pragma once
// Charts drawn as inline SVG into a page: a plot area with its axes (round tick values, labels
// that do not overlap, units on the axes), and marks whose figures are also in a tooltip (a title
// element), so that the chart reads without being seen. Every chart names itself and says in
// words what it shows.
#include "report/page.h"
#include "report/scale.h"

struct ChartText {
  const char* id;       // unique in the page; the title and the description are found by it
  const char* title;    // text
  const char* desc;     // text: what the chart shows, in words
  const char* x_label;  // text, with its unit
  const char* y_label;  // text, with its unit
};

struct Frame {
  double left, top, width, height;  // the plot area within the picture
  Ticks x, y;
};

// Starts a chart of width x height pixels over the ticks given: the figure, the picture with its
// title and description, the grid, both axes with their labels. End it with svg_end.
Frame svg_begin(Page* p, const ChartText& text, int width, int height, const Ticks& x, const Ticks& y);
// Ends the chart: a legend of (css class, text) pairs below it, then the figure's caption.
void svg_end(Page* p, const char* const* legend, int legend_count, const char* caption);

double frame_x(const Frame& f, double x);
double frame_y(const Frame& f, double y);

// A shaded band across the plot between y = lo and y = hi, named by a tooltip.
void svg_band(Page* p, const Frame& f, double lo, double hi, const char* tip);
// A line through the points (x, y), in the css class given; points whose y is not finite break it.
void svg_line(Page* p, const Frame& f, const double* x, const double* y, int n, const char* css);
// A point with its tooltip; a marked point is drawn larger and filled.
void svg_point(Page* p, const Frame& f, double x, double y, const char* css, bool marked, const char* tip);
// A horizontal bar from x = lo to x = hi at y (a range), with its tooltip.
void svg_range(Page* p, const Frame& f, double lo, double hi, double y, const char* css, const char* tip);
// A text label in the plot at (x, y), anchored at its start.
void svg_label(Page* p, const Frame& f, double x, double y, const char* css, const char* text);

// Ticks for the rounds 1..n of a run: whole numbers only.
Ticks round_ticks(int n, int wanted);
