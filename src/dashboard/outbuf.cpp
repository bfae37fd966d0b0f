/*
 * Builds each dashboard frame as escape-sequence text in one fixed static buffer and writes it to
 * standard output in a single bounded write. Callers reset the buffer, then append plain text,
 * formatted text, bars and section rules, and may use out_fit_from to trim what they appended
 * since a byte offset to a width in cells. The two colour themes map every cell state to an SGR
 * prefix and a glyph, and a compile-time check rejects a theme with any gap. Text that would
 * overflow the buffer is dropped whole, so a frame only ever holds complete pieces.
 */
#include "dashboard/outbuf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "dashboard/bounded_write.h"
#include "events/utf8.h"
#include "run/control.h"

OutBuffer g_out;

namespace {

// Being constexpr lets the static_assert below stop the build when a theme leaves any state's
// prefix or glyph null.
constexpr bool theme_complete(const TextTheme& t) {
  for (int i = 0; i < CELL_STATES; ++i)
    if (t.prefix[i] == nullptr || t.glyph[i] == nullptr) return false;
  return true;
}

// The longest bar out_bar draws; wider requests are cut to it.
constexpr int BAR_MAX_CELLS = 256;

}  // namespace

constexpr TextTheme TEXT_THEME_16 = {
    {"\x1b[90m", "\x1b[97;42m", "\x1b[32m", "\x1b[36m", "\x1b[34m", "\x1b[35m", "\x1b[97;44m",
     "\x1b[97;41m", "\x1b[30;43m", "\x1b[90m"},
    {"░", "█", "█", "▓", "▒", "▒", "S", "!", "~", "·"},
};
constexpr TextTheme TEXT_THEME_256 = {
    {"\x1b[38;5;238m", "\x1b[38;5;46m", "\x1b[38;5;34m", "\x1b[38;5;44m", "\x1b[38;5;33m",
     "\x1b[38;5;99m", "\x1b[38;5;231;48;5;25m", "\x1b[38;5;231;48;5;160m", "\x1b[38;5;16;48;5;214m",
     "\x1b[38;5;236m"},
    {"░", "█", "█", "█", "█", "█", "S", "!", "~", "·"},
};
static_assert(theme_complete(TEXT_THEME_16) && theme_complete(TEXT_THEME_256));

const TextTheme* g_text_theme = &TEXT_THEME_16;

void out_reset() { g_out.len = 0; }

void out_append(std::string_view text) {
  // The >= keeps len strictly below OUT_CAPACITY: at len 131000, a 72-byte text would reach 131072
  // and is dropped.
  if (g_out.len + text.size() >= OUT_CAPACITY) return;
  std::memcpy(g_out.bytes + g_out.len, text.data(), text.size());
  g_out.len += text.size();
}

void out_printf(const char* fmt, ...) {
  char buf[OUT_FORMAT_BYTES];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted; from 768 on, only 767 bytes precede the terminator in
  // buf, so those are appended.
  if (n < 0) return;
  out_append(std::string_view(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                                              : sizeof buf - 1));
}

void out_bar(int width, const char* colour_prefix, double fraction) {
  constexpr std::string_view FULL = "█", EMPTY = "░", GREY = "\x1b[37m", RESET = "\x1b[0m";
  if (width < 0) width = 0;
  if (width > BAR_MAX_CELLS) width = BAR_MAX_CELLS;
  if (!(fraction > 0.0)) fraction = 0.0;  // NaN too
  if (fraction > 1.0) fraction = 1.0;
  // Rounds to the nearest cell: width 10 at fraction 0.34 fills 3 cells, at 0.35 fills 4.
  const int filled = static_cast<int>(0.5 + width * fraction);
  // The bar goes in as one text, so a full buffer drops it whole.
  char buf[128 + BAR_MAX_CELLS * 3];
  const std::string_view prefix(colour_prefix);
  // buf keeps 128 bytes for prefix, grey and reset, plus three per cell because "█" and "░" are
  // three UTF-8 bytes each; a longer prefix draws no bar.
  if (prefix.size() > 128 - GREY.size() - RESET.size()) return;
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(buf + n, s.data(), s.size());
    n += s.size();
  };
  put(prefix);
  for (int i = 0; i < filled; ++i) put(FULL);
  put(GREY);
  for (int i = filled; i < width; ++i) put(EMPTY);
  put(RESET);
  out_append(std::string_view(buf, n));
}

void out_section_rule(int row, int columns, const char* left_corner, const char* right_corner,
                      const char* title) {
  out_printf("\x1b[%d;%dH\x1b[K\x1b[37m%s──\x1b[0m\x1b[1m %s \x1b[0m\x1b[37m", row, 1, left_corner, title);
  // Six cells go to the corners, the two leading dashes and the spaces around the title: 80
  // columns with an 8-cell title gives 66 dashes; a negative count draws none.
  const int dashes = columns - 6 - utf8_cells(title);
  char buf[BAR_MAX_CELLS * 3];
  std::size_t n = 0;
  for (int i = 0; i < dashes && n + 3 <= sizeof buf; ++i) {
    std::memcpy(buf + n, "─", 3);
    n += 3;
  }
  out_append(std::string_view(buf, n));
  out_printf("%s\x1b[0m", right_corner);
}

int out_flush() {
  output_wait_begin();
  // Reports success only when every buffered byte was written.
  const bool whole = write_bounded(STDOUT_FILENO, g_out.bytes, g_out.len, -1) == g_out.len;
  output_wait_end();
  return whole ? 0 : -1;
}

std::string_view out_view() { return std::string_view(g_out.bytes, g_out.len); }

void format_duration(char* out, std::size_t size, double seconds) {
  if (!(seconds > 0.0)) seconds = 0.0;  // NaN too
  // Caps the text at "5999m59s".
  if (seconds > 359999.0) seconds = 359999.0;
  // From 59.95 on, "%.1f" would print "60.0s", so the minute form takes over: 59.95 rounds to 60
  // and prints "1m00s".
  if (seconds < 59.95) {
    std::snprintf(out, size, "%.1fs", seconds);
    return;
  }
  const long whole = static_cast<long>(seconds + 0.5);
  std::snprintf(out, size, "%ldm%02lds", whole / 60, whole % 60);
}

int utf8_cells(std::string_view text) {
  int cells = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char ch[5] = {};
    // At most four bytes go into a zeroed five-byte copy, so a character cut by the end of the
    // text is still read from terminated memory.
    const std::size_t take = text.size() - i < 4 ? text.size() - i : 4;
    std::memcpy(ch, text.data() + i, take);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ch);
    const std::size_t n = utf8_char_length(p);
    // A byte that starts no character, and a zero-width one, are drawn as "?" in a cell.
    cells += n == 0 ? 1 : utf8_char_cells(p, n) == 2 ? 2 : 1;
    i += n == 0 ? 1 : n;
  }
  return cells;
}

void out_fit_from(std::size_t start, int max_cells) {
  if (start > g_out.len || max_cells < 1) return;
  // Walks the text once: escape sequences take no cell; cut is where the mark would go.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(g_out.bytes);
  std::size_t i = start, cut = start;
  int cells = 0;
  while (i < g_out.len) {
    // After ESC '[' the loop skips to the final byte in 0x40..0x7e; the ++i below then steps past
    // it, or past the one byte after a bare ESC.
    if (b[i] == 0x1b) {
      ++i;
      if (i < g_out.len && b[i] == '[') {
        ++i;
        while (i < g_out.len && !(b[i] >= 0x40 && b[i] <= 0x7e)) ++i;
      }
      ++i;
      continue;
    }
    char ch[5] = {};
    const std::size_t take = g_out.len - i < 4 ? g_out.len - i : 4;
    std::memcpy(ch, g_out.bytes + i, take);
    const std::size_t n = utf8_char_length(reinterpret_cast<const unsigned char*>(ch));
    const std::size_t step = n == 0 ? 1 : n;
    const int w = n == 0 ? 1 : utf8_char_cells(reinterpret_cast<const unsigned char*>(ch), n) == 2 ? 2 : 1;
    // cut follows the last character that still leaves one cell for the mark: with max_cells 5,
    // four cells stay, the fifth and sixth force the cut, and "…" makes five.
    if (cells + w <= max_cells - 1) cut = i + step;
    cells += w;
    if (cells > max_cells) {
      g_out.len = cut;
      // The reset closes any colour left open, since escapes after cut are dropped.
      out_append("…\x1b[0m");
      return;
    }
    i += step;
  }
}
