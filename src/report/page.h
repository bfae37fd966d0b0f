#pragma once
// The text of an HTML page as it is written: markup added as it is, and every text from outside
// (a CPU model, a host name, a reason) through one escaper, so that it shows as text and never
// acts as markup.
#include <cstddef>

struct Page {
  char* data;
  std::size_t len;
  std::size_t cap;
  bool failed;  // out of memory: what was written is kept, nothing more is added
};

void page_free(Page* p);
// Markup, formatted as printf does.
void page_add(Page* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Text, escaped for HTML (in element content and in quoted attribute values alike).
void page_text(Page* p, const char* text);

// Writes text escaped for HTML into out (always NUL-terminated, cut before a character that does
// not fit): & < > " ' as character references, every control character but the line feed,
// every bidirectional control and every byte that is not well-formed UTF-8 as '?'. Returns the
// bytes written.
std::size_t html_escape(const char* text, char* out, std::size_t cap);
