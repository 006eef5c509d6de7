// Runs zr-ods-host on a scenario as a separate process, for the benchmarks that
// measure a whole job as a user runs it.
#ifndef ZR_BENCH_HOSTPROCESS_H_
#define ZR_BENCH_HOSTPROCESS_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// The host's exit status (-1 when it could not be run or did not exit);
// `usage` receives its resource use (CPU times, peak resident memory). Its
// output goes to `logPath`.
inline int RunHostProcess(const std::string& scenario, const std::string& work, const std::string& logPath,
                          struct rusage* usage) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execl(ZR_HOST_PROGRAM, ZR_HOST_PROGRAM, "run", scenario.c_str(), "--work", work.c_str(), "--lib",
          ZR_SYSTEM_LIBRARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (wait4(pid, &status, 0, usage) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif  // ZR_BENCH_HOSTPROCESS_H_
