#include "isolation/cpuset.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "isolation/guardian.h"
#include "isolation/host_safety.h"
#include "machine/paths.h"
#include "machine/topology.h"
#include "run/config.h"

namespace {

constexpr const char* kRestName = "tallyfox_rest";

// Formed before anything is moved; the cleanup reads them from signal handlers.
char g_rest_path[320];
char g_root_tasks[320];
char g_rest_tasks[340];
char g_rest_cpus[340];
char g_rest_mems[340];
int g_moved_count;     // tasks this run moved into the rest cpuset
int g_not_moved_count; // tasks that stayed on the bench CPUs though they are no kernel threads

// Writes "<id>\n" with one write; async-signal-safe (no stdio).
bool write_id(int fd, int id) {
  char buf[16];
  int n = 0;
  char digits[12];
  int k = 0;
  unsigned v = id < 0 ? 0u : static_cast<unsigned>(id);
  do {
    digits[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && k < 11);
  while (k > 0) buf[n++] = digits[--k];
  buf[n++] = '\n';
  return write(fd, buf, static_cast<size_t>(n)) > 0;
}

// Moves every task listed in from_tasks into to_tasks, one write per id. Returns how many ids
// were written, -1 when either file cannot be opened. Async-signal-safe.
int move_listed_tasks(const char* from_tasks, const char* to_tasks) {
  const int in = open(from_tasks, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  const int out = open(to_tasks, O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    close(in);
    return -1;
  }
  int moved = 0;
  char buf[4096];
  long id = 0;
  bool digits = false;
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c >= '0' && c <= '9') {
        if (id < 100000000) id = id * 10 + (c - '0');
        digits = true;
      } else {
        if (digits && c == '\n' && write_id(out, static_cast<int>(id))) ++moved;
        id = 0;
        digits = false;
      }
    }
  }
  if (digits && write_id(out, static_cast<int>(id))) ++moved;
  close(out);
  close(in);
  return moved;
}

// The rest cpuset's paths, formed from its directory.
struct RestPaths {
  char dir[320];
  char root_tasks[320];
  char tasks[340];
  char cpus[340];
  char mems[340];
};

bool form_rest_paths(RestPaths& p) {
  if (make_path(p.root_tasks, sizeof p.root_tasks, "%s/tasks", CPUSET_ROOT) < 0) return false;
  if (make_path(p.dir, sizeof p.dir, "%s/%s", CPUSET_ROOT, kRestName) < 0) return false;
  std::snprintf(p.tasks, sizeof p.tasks, "%s/tasks", p.dir);
  std::snprintf(p.cpus, sizeof p.cpus, "%s/cpuset.cpus", p.dir);
  std::snprintf(p.mems, sizeof p.mems, "%s/cpuset.mems", p.dir);
  return true;
}

// Every task still in the rest cpuset goes back to the root, then the directory goes. The kernel
// refuses to unlink a cpuset's control files (harmless); a plain-directory copy of the hierarchy
// needs them gone before rmdir. Returns the ids written back (-1: none could be read) and sets
// `removed`. Async-signal-safe.
int undo_rest(const char* dir, const char* rest_tasks, const char* root_tasks, const char* cpus,
              const char* mems, bool* removed) {
  const int moved = move_listed_tasks(rest_tasks, root_tasks);
  unlink(rest_tasks);
  unlink(cpus);
  unlink(mems);
  const bool gone = rmdir(dir) == 0 || errno == ENOENT;
  if (removed) *removed = gone;
  return moved;
}

// Fails with a fixed reason; after the directory exists, undoes what was done so far.
int fail(char* msg, std::size_t size, bool release, const char* reason) {
  std::snprintf(msg, size, "%s", reason);
  if (release) release_isolation();
  return -1;
}

bool in_list(const int* list, int n, int cpu) {
  for (int i = 0; i < n; ++i)
    if (list[i] == cpu) return true;
  return false;
}

// The control files of a cpuset always exist; O_CREAT only matters for a plain-directory copy
// of the hierarchy (the test trees), where it stands in for the kernel creating them.
bool write_text(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const ssize_t n = write(fd, text, std::strlen(text));
  close(fd);
  return n >= 0;
}

// The first child cpuset of the root, if any; the rest cpuset of an earlier run does not count.
bool find_nested(char* found, std::size_t size) {
  char root[320];
  if (make_path(root, sizeof root, "%s", CPUSET_ROOT) < 0) return false;
  DIR* d = opendir(root);
  if (!d) return false;
  bool nested = false;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::strcmp(e->d_name, kRestName) == 0) continue;
    char p[640];
    struct stat st {};
    std::snprintf(p, sizeof p, "%s/%s/cpuset.cpus", root, e->d_name);
    if (stat(p, &st) == 0) {
      std::snprintf(found, size, "%s", e->d_name);
      nested = true;
      break;
    }
  }
  closedir(d);
  return nested;
}

// Ids sorted, for lookups; null (and n 0) when the list is empty or memory is short.
struct IdSet {
  int* ids;
  int n;
};

int compare_ids(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

// Every id listed in a tasks file, sorted, however many there are.
IdSet read_id_set(const char* tasks) {
  IdSet s{nullptr, 0};
  std::FILE* f = std::fopen(tasks, "re");
  if (!f) return s;
  int cap = 0;
  char line[32];
  while (std::fgets(line, sizeof line, f)) {
    const long id = std::strtol(line, nullptr, 10);
    if (id <= 0) continue;
    if (s.n == cap) {
      cap = cap ? cap * 2 : 4096;
      int* grown = static_cast<int*>(std::realloc(s.ids, sizeof(int) * static_cast<std::size_t>(cap)));
      if (!grown) break;
      s.ids = grown;
    }
    s.ids[s.n++] = static_cast<int>(id);
  }
  std::fclose(f);
  if (s.n > 0) std::qsort(s.ids, static_cast<std::size_t>(s.n), sizeof(int), compare_ids);
  return s;
}

bool in_set(const IdSet& s, int id) {
  return s.n > 0 && std::bsearch(&id, s.ids, static_cast<std::size_t>(s.n), sizeof(int), compare_ids) != nullptr;
}

// One pass over the root cpuset's task list: every task not yet in the rest cpuset (nor this
// process, nor init) is written into it. Counts the tasks moved and those refused for a reason
// other than being a kernel thread (EINVAL: it cannot leave its CPUs) or gone (ESRCH). Returns
// false when a list cannot be opened. With count_only nothing is written: every task that would be
// moved counts as refused (the tasks still appearing after the last pass).
bool move_pass(const char* root_tasks, const char* rest_tasks, long self, int* moved, int* refused,
               bool count_only = false) {
  *moved = *refused = 0;
  const IdSet already = read_id_set(rest_tasks);
  std::FILE* list = std::fopen(root_tasks, "re");
  const int out = open(rest_tasks, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const bool opened = list != nullptr && out >= 0;
  char line[32];
  while (opened && std::fgets(line, sizeof line, list)) {
    const long id = std::strtol(line, nullptr, 10);
    if (id < 2 || id == self || in_set(already, static_cast<int>(id))) continue;
    if (count_only)
      ++*refused;
    else if (write_id(out, static_cast<int>(id)))
      ++*moved;
    else if (errno != EINVAL && errno != ESRCH)
      ++*refused;
  }
  if (out >= 0) close(out);
  if (list) std::fclose(list);
  std::free(already.ids);
  return opened;
}

}  // namespace

int isolation_not_moved() { return g_not_moved_count; }

bool isolation_active() { return g_rest_path[0] != '\0'; }

int isolate_rest(const int* bench, int n, char* msg, std::size_t msg_size) {
  char path[320];
  struct stat st {};
  if (make_path(path, sizeof path, "%s/cpuset.cpus", CPUSET_ROOT) < 0 || stat(path, &st) != 0)
    return fail(msg, msg_size, false, "no cgroup-v1 cpuset at /sys/fs/cgroup/cpuset");
  char nested[256];
  if (find_nested(nested, sizeof nested)) {
    std::snprintf(msg, msg_size, "cpuset hierarchy is not flat (found '%s')", nested);
    return -1;
  }
  if (!g_config.accept_risk) {
    if (const char* reason = check_host_safety()) {
      std::snprintf(msg, msg_size, "%s (use --i-accept-the-risk to override)", reason);
      return -1;
    }
  }

  char rest_list[256] = "";
  std::size_t len = 0;
  for (int i = 0; i < g_machine.ncpu; ++i) {
    const int cpu = g_machine.cpu_ids[i];
    if (in_list(bench, n, cpu)) continue;
    char item[16];
    const int w = std::snprintf(item, sizeof item, "%s%d", len ? "," : "", cpu);
    if (w < 0 || len + static_cast<std::size_t>(w) > 255) continue;
    std::memcpy(rest_list + len, item, static_cast<std::size_t>(w) + 1);
    len += static_cast<std::size_t>(w);
  }
  if (g_machine.ncpu < 1 || len == 0)
    return fail(msg, msg_size, false, "every cpu is a bench cpu — nowhere to move anything");

  char root_tasks[320];
  make_path(root_tasks, sizeof root_tasks, "%s/tasks", CPUSET_ROOT);
  make_path(g_rest_path, sizeof g_rest_path, "%s/%s", CPUSET_ROOT, kRestName);
  std::snprintf(g_rest_tasks, sizeof g_rest_tasks, "%s/tasks", g_rest_path);
  std::snprintf(g_rest_cpus, sizeof g_rest_cpus, "%s/cpuset.cpus", g_rest_path);
  std::snprintf(g_rest_mems, sizeof g_rest_mems, "%s/cpuset.mems", g_rest_path);
  if (mkdir(g_rest_path, 0755) != 0) {
    if (errno != EEXIST) {
      const int saved = errno;
      std::snprintf(msg, msg_size, "mkdir %s: %s", g_rest_path, std::strerror(saved));
      g_rest_path[0] = '\0';
      return -1;
    }
    // A crashed run left its rest cpuset behind: give its tasks their CPUs back first.
    move_listed_tasks(g_rest_tasks, root_tasks);
  }

  char mems[256] = "";
  make_path(path, sizeof path, "%s/cpuset.mems", CPUSET_ROOT);
  read_small_file(path, mems, sizeof mems);

  if (!write_text(g_rest_cpus, rest_list)) return fail(msg, msg_size, true, "cannot set cpuset.cpus (need root)");
  write_text(g_rest_mems, mems[0] ? mems : "0");

  std::snprintf(g_root_tasks, sizeof g_root_tasks, "%s", root_tasks);
  // Before the first task moves: a process of its own that gives the tasks back should this one
  // die, stay stopped or overrun its deadline.
  char why[128];
  if (start_guardian(why, sizeof why) != 0) {
    std::snprintf(msg, msg_size, "cannot start the guardian process: %s", why);
    release_isolation();
    return -1;
  }
  // Every task, however many: the list is read in full and read again for tasks that appeared
  // meanwhile, until a pass finds none to move (a busy server forks while this runs).
  const long self = static_cast<long>(getpid());
  g_moved_count = g_not_moved_count = 0;
  int moved = 0, refused = 0;
  for (int pass = 0; pass < MOVE_PASSES; ++pass) {
    if (!move_pass(g_root_tasks, g_rest_tasks, self, &moved, &refused))
      return fail(msg, msg_size, true, "cannot read the root cpuset task list or open our tasks file");
    g_moved_count += moved;
    g_not_moved_count = refused;
    if (moved == 0) return 0;
  }
  // Tasks kept appearing through every pass: those there now stay on the bench CPUs, and count.
  int appeared = 0;
  if (move_pass(g_root_tasks, g_rest_tasks, self, &moved, &appeared, true)) g_not_moved_count += appeared;
  return 0;
}

int undo_rest_group() {
  if (g_rest_path[0] == '\0' || g_root_tasks[0] == '\0') return -1;
  bool removed = false;
  const int moved = undo_rest(g_rest_path, g_rest_tasks, g_root_tasks, g_rest_cpus, g_rest_mems, &removed);
  return removed ? (moved < 0 ? 0 : moved) : -1;
}

int repair_leftover_rest(char* msg, std::size_t msg_size) {
  msg[0] = '\0';
  RestPaths p{};
  struct stat st {};
  if (!form_rest_paths(p) || stat(p.dir, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  bool removed = false;
  const int moved = undo_rest(p.dir, p.tasks, p.root_tasks, p.cpus, p.mems, &removed);
  const int n = moved < 0 ? 0 : moved;
  if (removed)
    std::snprintf(msg, msg_size,
                  "cpuset %s of a run that is no longer running was left behind: moved its %d task%s back and "
                  "removed it",
                  kRestName, n, n == 1 ? "" : "s");
  else
    std::snprintf(msg, msg_size,
                  "cpuset %s of a run that is no longer running was left behind: moved %d task%s back but cannot "
                  "remove it (%s)",
                  kRestName, n, n == 1 ? "" : "s", std::strerror(errno));
  return removed ? 1 : -1;
}

void release_isolation() {
  g_moved_count = 0;
  // Every task in the rest cpuset goes back, those moved and the children they forked there, so
  // the directory can go and no task stays confined.
  if (g_rest_path[0] != '\0') undo_rest(g_rest_path, g_rest_tasks, g_root_tasks, g_rest_cpus, g_rest_mems, nullptr);
  guardian_done();
  g_rest_path[0] = '\0';
}
