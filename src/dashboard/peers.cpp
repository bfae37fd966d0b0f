#include "dashboard/peers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/paths.h"

PeerResult g_peers[MAX_PEERS];
int g_peer_count;

bool parse_peer_line(const char* line, PeerResult* out) {
  const char* tab = std::strchr(line, '\t');
  if (tab == nullptr) return false;
  char number[PEER_LINE_BYTES];
  const std::size_t n = static_cast<std::size_t>(tab - line);
  if (n >= sizeof number) return false;
  std::memcpy(number, line, n);
  number[n] = '\0';
  const double value = std::strtod(number, nullptr);
  if (!(value > 0.0) || !std::isfinite(value)) return false;
  const char* label = tab + 1;
  std::size_t len = std::strcspn(label, "\r\n");
  if (len == 0) return false;
  if (len > PEER_NAME_BYTES - 1) len = PEER_NAME_BYTES - 1;
  out->value = value;
  std::memcpy(out->name, label, len);
  out->name[len] = '\0';
  return true;
}

namespace {

// Whether the label holds the model as whole words: "Alpha 77" is not named by "Alpha 7700".
bool label_names(const char* label, const char* model) {
  if (model == nullptr || model[0] == '\0') return false;
  const std::size_t len = std::strlen(model);
  for (const char* at = std::strstr(label, model); at != nullptr; at = std::strstr(at + 1, model)) {
    const char after = at[len];
    if ((at == label || at[-1] == ' ' || at[-1] == '\t') &&
        (after == '\0' || after == ' ' || after == '\t' || after == '\r' || after == '\n'))
      return true;
  }
  return false;
}

}  // namespace

void load_peer_results(const char* model) {
  g_peer_count = 0;
  char path[ROOTED_PATH_MAX];
  if (make_path(path, sizeof path, "%s", PEER_FILE) < 0) return;
  // Non-blocking, and regular files only: a FIFO or a device at the path must not hang the run.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  std::FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    close(fd);
    return;
  }
  PeerResult rows[PEER_SCAN_ROWS];
  bool names_model[PEER_SCAN_ROWS];
  int count = 0;
  char line[PEER_LINE_BYTES];
  while (count < PEER_SCAN_ROWS && std::fgets(line, sizeof line, f) != nullptr) {
    if (!parse_peer_line(line, &rows[count])) continue;
    // The whole label, not the cut one, is searched: a long model outlives the cut.
    names_model[count] = label_names(std::strchr(line, '\t') + 1, model);
    ++count;
  }
  std::fclose(f);
  bool keep[PEER_SCAN_ROWS] = {};
  int kept = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < count && kept < MAX_PEERS; ++i)
      if (!keep[i] && names_model[i] == (pass == 0)) keep[i] = true, ++kept;
  for (int i = 0; i < count; ++i)
    if (keep[i]) g_peers[g_peer_count++] = rows[i];
}
