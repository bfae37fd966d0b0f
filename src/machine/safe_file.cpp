#include "machine/safe_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The checks, with the target's status when it exists (st_mode 0 when it does not).
int check_target(const char* path, struct stat* found, char* err, std::size_t cap) {
  struct stat& st = *found;
  st = {};
  if (lstat(path, &st) != 0) {
    st.st_mode = 0;
    if (errno == ENOENT) return 0;
    std::snprintf(err, cap, "%s: %s", path, std::strerror(errno));
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    std::snprintf(err, cap, "%s: a symbolic link, not written through", path);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    std::snprintf(err, cap, "%s: not a regular file", path);
    return -1;
  }
  if (st.st_uid != geteuid()) {
    std::snprintf(err, cap, "%s: owned by another user (uid %u), not replaced", path, static_cast<unsigned>(st.st_uid));
    return -1;
  }
  return 0;
}
}  // namespace

int safe_target_check(const char* path, char* err, std::size_t cap) {
  struct stat st{};
  return check_target(path, &st, err, cap);
}

bool safe_target_or_say(const char* label, const char* path) {
  char why[4200];
  if (safe_target_check(path, why, sizeof why) == 0) return true;
  for (char* c = why; *c; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
  std::fprintf(stderr, "tallyfox: %s %s\n", label, why);
  return false;
}

int safe_file_open(SafeFile* f, const char* path, char* err, std::size_t cap) {
  f->out = nullptr;
  f->temp[0] = '\0';
  if (std::snprintf(f->path, sizeof f->path, "%s", path) >= static_cast<int>(sizeof f->path) ||
      std::snprintf(f->temp, sizeof f->temp, "%s.XXXXXX", path) >= static_cast<int>(sizeof f->temp)) {
    std::snprintf(err, cap, "%s: path too long", path);
    f->temp[0] = '\0';
    return -1;
  }
  struct stat target{};
  if (check_target(path, &target, err, cap) != 0) {
    f->temp[0] = '\0';
    return -1;
  }
  // mkstemp creates a new file (O_EXCL: never an existing entry, never through a link).
  const int fd = mkostemp(f->temp, O_CLOEXEC);
  if (fd < 0) {
    std::snprintf(err, cap, "%s: %s", path, std::strerror(errno));
    f->temp[0] = '\0';
    return -1;
  }
  // The permissions of the file it replaces (the one checked, never a special bit), else those a
  // new file gets under this process's umask: a private page stays private.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, target.st_mode != 0 ? (target.st_mode & 0777) : (0666 & ~mask));
  f->out = fdopen(fd, "w");
  if (!f->out) {
    std::snprintf(err, cap, "%s: %s", path, std::strerror(errno));
    close(fd);
    safe_file_abort(f);
    return -1;
  }
  return 0;
}

int safe_file_commit(SafeFile* f, char* err, std::size_t cap) {
  if (!f->out) {
    std::snprintf(err, cap, "%s: not open", f->path);
    return -1;
  }
  const bool written = std::fflush(f->out) == 0 && !std::ferror(f->out);
  const int saved = errno;
  const bool closed = std::fclose(f->out) == 0;
  f->out = nullptr;
  if (!written || !closed) {
    std::snprintf(err, cap, "%s: %s", f->path, std::strerror(written ? errno : saved));
    safe_file_abort(f);
    return -1;
  }
  // The target may have changed since the open: checked again just before the rename, which
  // replaces whatever entry is there without following it.
  if (safe_target_check(f->path, err, cap) != 0) {
    safe_file_abort(f);
    return -1;
  }
  if (rename(f->temp, f->path) != 0) {
    std::snprintf(err, cap, "%s: %s", f->path, std::strerror(errno));
    safe_file_abort(f);
    return -1;
  }
  f->temp[0] = '\0';
  return 0;
}

void safe_file_abort(SafeFile* f) {
  if (f->out) std::fclose(f->out);
  f->out = nullptr;
  if (f->temp[0]) unlink(f->temp);
  f->temp[0] = '\0';
}
