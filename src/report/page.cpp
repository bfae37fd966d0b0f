/*
 * Builds an HTML page in one growing heap buffer. reserve doubles the capacity from 4096 until the
 * text and its terminating NUL fit, page_add formats markup straight into the buffer, and
 * page_text sends outside text through html_escape first. The first failed allocation sets failed;
 * every later add is then dropped, so a caller checks failed once, at the end.
 */
#include "report/page.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "events/utf8.h"

namespace {

// Always keeps room for the NUL after len + more: with len 4000 and more 200 on a 4096 buffer the
// capacity becomes 8192. A failed realloc leaves the old data and capacity in place.
bool reserve(Page* p, std::size_t more) {
  if (p->failed) return false;
  if (p->len + more + 1 <= p->cap) return true;
  std::size_t cap = p->cap ? p->cap : 4096;
  while (cap < p->len + more + 1) cap *= 2;
  char* grown = static_cast<char*>(std::realloc(p->data, cap));
  if (!grown) {
    p->failed = true;
    return false;
  }
  p->data = grown;
  p->cap = cap;
  return true;
}

// The reference that stands for an ASCII character in HTML, or null when it stands for itself.
const char* reference(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

}  // namespace

void page_free(Page* p) {
  std::free(p->data);
  *p = Page{};
}

void page_add(Page* p, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  // This call only measures. It consumes args, so the copy again is what the second call formats;
  // an empty result (0) or a format error (negative) adds nothing.
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (n > 0 && reserve(p, static_cast<std::size_t>(n))) {
    std::vsnprintf(p->data + p->len, p->cap - p->len, fmt, again);
    p->len += static_cast<std::size_t>(n);
  }
  va_end(again);
}

void page_text(Page* p, const char* text) {
  // Each byte of text grows to at most 6 ("&quot;").
  const std::size_t need = std::strlen(text) * 6 + 1;
  // Reserving the worst case up front means html_escape never has to cut this text short.
  if (!reserve(p, need)) return;
  p->len += html_escape(text, p->data + p->len, p->cap - p->len);
}

std::size_t html_escape(const char* text, char* out, std::size_t cap) {
  if (cap == 0) return 0;
  std::size_t n = 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  // One UTF-8 character per step.
  while (*s != 0) {
    const std::size_t len = utf8_char_length(s);
    const char* piece;
    std::size_t piece_len;
    char one[5];
    if (len == 1 && *s == '\n') {
      piece = "\n";  // a line break is text too (a summary in a pre element)
      piece_len = 1;
    } else if (len == 0 || !utf8_printable(s, len) || utf8_bidi_control(s, len)) {
      piece = "?";
      piece_len = 1;
    } else if (len == 1 && reference(*s) != nullptr) {
      piece = reference(*s);
      piece_len = std::strlen(piece);
    } else {
      std::memcpy(one, s, len);
      piece = one;
      piece_len = len;
    }
    // A piece that would leave no room for the NUL ends the walk, so out never ends in half a
    // character or half a reference.
    if (n + piece_len >= cap) break;
    std::memcpy(out + n, piece, piece_len);
    n += piece_len;
    // A byte that starts no well-formed character (length 0) becomes one '?' and is skipped alone,
    // so the text after it is still read.
    s += len == 0 ? 1 : len;
  }
  out[n] = '\0';
  return n;
}
