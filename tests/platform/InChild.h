// Runs a piece of a test in a child process that an alarm ends when it
// hangs, as another user when asked: a read that would block for ever fails
// the test instead of holding it, and permissions that root passes by apply.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// `body`'s result as the child's exit status (0 to 255), or minus the signal
// that ended the child; run as user and group `uid` when it is not 0 and the
// tests run as root (any other user meets permissions already).
inline int InChild(uid_t uid, const std::function<int()>& body, unsigned seconds = 60) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    if (uid != 0 && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
      _exit(255);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}
