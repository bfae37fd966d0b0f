#pragma once
// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800..U+DFFF) and
// nothing above U+10FFFF. Every text the program writes for a reader (events, screens) keeps only
// such characters.
#include <cstddef>
#include <cstring>

// Bytes of the well-formed character that starts at p (1 for ASCII, the NUL included; 2 to 4
// otherwise), or 0 when the bytes there are not one. Reads no byte past the first that breaks
// the form, so a NUL-terminated text is never overrun.
inline std::size_t utf8_char_length(const unsigned char* p) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // below is overlong
    if (c == 0xED) high = 0x9F;  // above are the surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;   // below is overlong
    if (c == 0xF4) high = 0x8F;  // above is past U+10FFFF
  } else {
    return 0;  // continuation bytes, C0, C1 (overlong) and F5..FF
  }
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return n;
}

// A well-formed character of n bytes at p that a terminal draws: not a C0 or C1 control
// character and not DEL.
inline bool utf8_printable(const unsigned char* p, std::size_t n) {
  if (n == 1) return p[0] >= 0x20 && p[0] != 0x7F;
  return !(n == 2 && p[0] == 0xC2 && p[1] <= 0x9F);
}

// The bytes of text that fit in max_bytes without cutting a character in half (a byte that starts
// no well-formed character counts as one).
inline int utf8_fit(const char* text, int max_bytes) {
  int n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (p[n] != '\0') {
    const std::size_t len = utf8_char_length(p + n);
    const int step = len == 0 ? 1 : static_cast<int>(len);
    if (n + step > max_bytes) break;
    n += step;
  }
  return n;
}

// The bidirectional embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069): they
// reorder the text that follows them, so a host name could show another figure than it holds.
inline bool utf8_bidi_control(const unsigned char* p, std::size_t n) {
  return n == 3 && p[0] == 0xE2 && ((p[1] == 0x80 && p[2] >= 0xAA && p[2] <= 0xAE) || (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9));
}

// Copies text into out (always NUL-terminated, cut to size − 1 bytes, never inside a code point)
// with every control character (below 0x20, 0x7f, U+0080..U+009F, the bidirectional controls)
// and every byte that is not well-formed UTF-8 (RFC 3629) replaced by '?', so text from outside
// cannot act on the terminal.
inline void copy_printable(char* out, std::size_t size, const char* text) {
  if (size == 0) return;
  std::size_t n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0 && n + 1 < size) {
    const std::size_t len = utf8_char_length(p);
    if (len == 0 || !utf8_printable(p, len) || utf8_bidi_control(p, len)) {
      out[n++] = '?';
      p += len == 0 ? 1 : len;
      continue;
    }
    if (n + len >= size) break;  // never a partial code point
    std::memcpy(out + n, p, len);
    n += len;
    p += len;
  }
  out[n] = '\0';
}

// The code point of the well-formed character of n bytes at p.
inline unsigned utf8_code_point(const unsigned char* p, std::size_t n) {
  if (n <= 1) return p[0];
  unsigned cp = p[0] & (0xFFu >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3Fu);
  return cp;
}

// Terminal cells of the well-formed printable character of n bytes at p: 2 for East Asian wide
// and fullwidth characters (CJK, Hangul, fullwidth forms, emoji), 0 for combining marks and
// zero-width characters, 1 for the rest.
inline int utf8_char_cells(const unsigned char* p, std::size_t n) {
  if (n <= 1) return 1;
  const unsigned cp = utf8_code_point(p, n);
  struct Range {
    unsigned lo, hi;
  };
  static constexpr Range kZero[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
      {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
      {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
      {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
      {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
      {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
      {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
      {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
      {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
      {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
      {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
      {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF},
      {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
      {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
      {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
      {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
      {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
      {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
      {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
      {0x30000, 0x3FFFD},
  };
  for (const Range& r : kZero)
    if (cp >= r.lo && cp <= r.hi) return 0;
  for (const Range& r : kWide)
    if (cp >= r.lo && cp <= r.hi) return 2;
  return 1;
}

// As copy_printable, and every character that takes no cell of its own (a combining mark, a
// zero-width space or joiner, a direction mark) is replaced by '?' too: in a name that labels a
// row it would shift the columns, or make two different names look alike.
inline void copy_visible(char* out, std::size_t size, const char* text) {
  copy_printable(out, size, text);
  std::size_t n = 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  for (std::size_t i = 0; p[i] != 0;) {
    const std::size_t len = utf8_char_length(p + i);
    if (len > 1 && utf8_char_cells(p + i, len) == 0) {
      p[n++] = '?';
    } else {
      std::memmove(p + n, p + i, len == 0 ? 1 : len);
      n += len == 0 ? 1 : len;
    }
    i += len == 0 ? 1 : len;
  }
  p[n] = 0;
}
