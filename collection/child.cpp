// SPDX-License-Identifier: MIT
#include "collection/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace collection {
namespace {

constexpr int Defaulted[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// In the vfork child: only system calls, and a way out with the reason.
[[noreturn]] void Fail(volatile int* reason) {
  *reason = errno != 0 ? errno : ECHILD;
  ::_exit(127);
}

bool OpenOn(const char* path, int flags, int target) {
  const int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool moved = ::dup2(fd, target) >= 0;
  ::close(fd);
  return moved;
}

}  // namespace

void DieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

pid_t StartChild(const ChildStart& start, int& error) {
  sigset_t all, kept;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &kept);
  const pid_t parent = ::getpid();
  volatile int reason = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal : Defaulted) ::sigaction(signal, &defaults, nullptr);
    DieWithParent(parent);
    ::sigprocmask(SIG_SETMASK, start.mask ? start.mask : &kept, nullptr);
    const bool errorOpen = start.stderrFd >= 0
                               ? ::dup2(start.stderrFd, STDERR_FILENO) >= 0
                               : OpenOn(start.stderrFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, STDERR_FILENO);
    if (!OpenOn("/dev/null", O_RDONLY, STDIN_FILENO) || !OpenOn("/dev/null", O_WRONLY, STDOUT_FILENO) || !errorOpen ||
        ::chdir(start.folder) != 0)
      Fail(&reason);
    ::execve(start.program, start.argv, start.envp);
    Fail(&reason);
  }
  const int startError = errno;
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  if (pid < 0) {
    error = startError;
    return -1;
  }
  if (reason != 0) {  // the child has ended already: vfork returns after its exec or its end
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = reason;
    return -1;
  }
  return pid;
}

}  // namespace collection
