// child_rusage: runs a command and writes what it used to a file.
//
//   child_rusage OUT CMD [ARG...]
//
// CMD runs with this program's standard input, output and error; when it ends,
// OUT gets one line "status N user_s U sys_s S maxrss_kb R" and this program exits
// with the command's status (128+signal when a signal ended it).
//
// Why a launcher: a child's peak resident size as wait4 reports it includes what
// the forked process held before it ran exec, which is the parent's own resident
// size. A benchmark driven from an interpreter would never see a peak below the
// interpreter's (tens of MB). Forked from this small program instead, the floor is
// this program's own few hundred KB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: child_rusage OUT CMD [ARG...]\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "child_rusage: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "child_rusage: %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int wstatus = 0;
  rusage ru{};
  while (wait4(pid, &wstatus, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "child_rusage: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  }
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "child_rusage: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  std::fprintf(out, "status %d user_s %.6f sys_s %.6f maxrss_kb %ld\n", status,
               seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss);
  std::fclose(out);
  return status;
}
