#pragma once
// Every whole file the program writes (a report page, a peers list) goes through here: never
// through a symbolic link, never into a FIFO, socket or device, never over a file another user
// owns. The text goes to a new file beside the target, made with an unpredictable name and never
// through an existing entry, and is renamed over the target only once complete: a reader sees the
// old file or the new one, never half of either, and a link planted at the path is replaced, not
// followed.
#include <cstddef>
#include <cstdio>

struct SafeFile {
  std::FILE* out;  // write through this; null when not open
  char path[4096];
  char temp[4096];
};

// Checks the target and opens the temporary file. Returns 0, or -1 with the reason in err ("PATH:
// a symbolic link, not written through", "PATH: not a regular file", "PATH: owned by another user
// (uid N), not replaced", or the system's reason).
int safe_file_open(SafeFile* f, const char* path, char* err, std::size_t cap);
// Flushes, checks the target once more and renames the file into place; on any failure the
// temporary file is removed and the target left as it was. Returns 0, or -1 with the reason.
int safe_file_commit(SafeFile* f, char* err, std::size_t cap);
// Removes the temporary file and leaves the target as it was.
void safe_file_abort(SafeFile* f);
// The checks, said in one line on standard error when they refuse ("tallyfox: LABEL REASON",
// control characters shown as '?'): true when path may be written.
bool safe_target_or_say(const char* label, const char* path);
// The checks alone: 0 when path is absent or a regular file this user owns, else -1 with the
// reason. For a file written in place (a stream saved as it grows).
int safe_target_check(const char* path, char* err, std::size_t cap);
