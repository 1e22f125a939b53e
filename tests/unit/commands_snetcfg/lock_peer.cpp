// lock_peer PATH: takes a POSIX write lock on the whole file (created when missing), prints
// "locked" and holds it until its input ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  int fd = ::open(argv[1], O_RDWR | O_CREAT, 0644);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  if (fd < 0 || ::fcntl(fd, F_SETLK, &range) != 0) return 2;
  std::printf("locked\n");
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
