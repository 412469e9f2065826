/* Loaded with LD_PRELOAD into the halvo program: every write to a regular
 * file other than the standard streams fails with ENOSPC once the file
 * position has passed a model header, as on a disk that fills up after a
 * model's space was reserved. */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

ssize_t write(int fd, const void *buf, size_t count) {
  struct stat st;
  if (fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) >= 24) {
    errno = ENOSPC;
    return -1;
  }
  return syscall(SYS_write, fd, buf, count);
}
