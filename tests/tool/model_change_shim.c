/* Loaded with LD_PRELOAD into the halvo program: changes the model at
 * $HALVO_SHIM_MODEL at a known point of a run, where a test could not time
 * the change from outside.
 *   HALVO_SHIM_CUT_ON_MAP=1      cut it to 1000 bytes as soon as it is mapped,
 *                                before the opening reads it for its
 *                                fingerprint;
 *   HALVO_SHIM_REWRITE_ON_STAT=N write the bytes of $HALVO_SHIM_OTHER over it
 *                                in place when the program looks at it
 *                                with stat() or fstat() for the Nth time;
 *   HALVO_SHIM_KEEP_TIMES=1      and put its times back after the rewrite,
 *                                the status change time too as the program
 *                                sees it from then on: a rewrite within one
 *                                tick of a coarse file system clock. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int is_model(const struct stat *st) {
  const char *model = getenv("HALVO_SHIM_MODEL");
  struct stat m;
  return model != NULL && fstatat(AT_FDCWD, model, &m, 0) == 0 && m.st_dev == st->st_dev &&
         m.st_ino == st->st_ino;
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  void *p = (void *)syscall(SYS_mmap, addr, length, prot, flags, fd, offset);
  const char *cut = getenv("HALVO_SHIM_CUT_ON_MAP");
  struct stat st;
  if (p != MAP_FAILED && cut != NULL && fd >= 0 && fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 &&
      is_model(&st))
    (void)!truncate(getenv("HALVO_SHIM_MODEL"), 1000);
  return p;
}

static void rewrite(const char *model) {
  const char *other = getenv("HALVO_SHIM_OTHER");
  const int in = open(other, O_RDONLY), out = open(model, O_WRONLY);
  char buf[65536];
  ssize_t n;
  off_t at = 0;
  while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
    (void)!pwrite(out, buf, (size_t)n, at);
    at += n;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

static int looks = 0;
static int rewritten = 0;
static struct timespec first_ctime;

/* Called with the model's status as stat() or fstat() found it. */
static int look(struct stat *st, int fd, const char *path) {
  const char *model = getenv("HALVO_SHIM_MODEL"), *at = getenv("HALVO_SHIM_REWRITE_ON_STAT");
  if (model == NULL || at == NULL) return 0;
  if (++looks == 1) first_ctime = st->st_ctim;
  if (looks == atoi(at)) {
    rewrite(model);
    const char *keep = getenv("HALVO_SHIM_KEEP_TIMES");
    if (keep != NULL && strcmp(keep, "1") == 0) {
      const struct timespec times[2] = {st->st_atim, st->st_mtim};
      (void)!utimensat(AT_FDCWD, model, times, 0);
      rewritten = 1;
    }
    if (fd >= 0 ? fstatat(fd, "", st, AT_EMPTY_PATH) : fstatat(AT_FDCWD, path, st, 0)) return -1;
  }
  if (rewritten) st->st_ctim = first_ctime;
  return 0;
}

int stat(const char *path, struct stat *st) {
  const char *model = getenv("HALVO_SHIM_MODEL");
  const int r = fstatat(AT_FDCWD, path, st, 0);
  if (r == 0 && model != NULL && strcmp(path, model) == 0) return look(st, -1, path);
  return r;
}

int fstat(int fd, struct stat *st) {
  const int r = fstatat(fd, "", st, AT_EMPTY_PATH);
  if (r == 0 && S_ISREG(st->st_mode) && is_model(st)) return look(st, fd, NULL);
  return r;
}
