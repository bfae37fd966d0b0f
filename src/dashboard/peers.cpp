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
  // The first rows that name the model and the first that do not, with their places in the file.
  PeerResult mine[MAX_PEERS], others[MAX_PEERS];
  int mine_at[MAX_PEERS], others_at[MAX_PEERS];
  int n_mine = 0, n_others = 0;
  char line[PEER_LINE_BYTES];
  const bool any_model = model != nullptr && model[0] != '\0';
  for (int row = 0; row < PEER_SCAN_ROWS && n_mine < MAX_PEERS && (any_model || n_others < MAX_PEERS) &&
                    std::fgets(line, sizeof line, f) != nullptr;) {
    PeerResult r;
    if (!parse_peer_line(line, &r)) continue;
    // The whole label, not the cut one, is searched: a long model outlives the cut.
    if (label_names(std::strchr(line, '\t') + 1, model)) {
      mine[n_mine] = r;
      mine_at[n_mine++] = row;
    } else if (n_others < MAX_PEERS) {
      others[n_others] = r;
      others_at[n_others++] = row;
    }
    ++row;
  }
  std::fclose(f);
  // This machine's rows, then others up to three, shown in file order.
  const int take_others = MAX_PEERS - n_mine < n_others ? MAX_PEERS - n_mine : n_others;
  for (int i = 0, j = 0; i < n_mine || j < take_others;) {
    if (j >= take_others || (i < n_mine && mine_at[i] < others_at[j]))
      g_peers[g_peer_count++] = mine[i++];
    else
      g_peers[g_peer_count++] = others[j++];
  }
}
