// SPDX-License-Identifier: MIT
#pragma once
// Starting a scanner process that never outlives zentrova-collection.
//
// A scanner left running after its collection run was killed (kill -9,
// the job engine cancelling a block) would go on reading the collection
// and writing into a private folder nobody removes. Each child asks the
// kernel for SIGKILL when its parent ends (PR_SET_PDEATHSIG) before it runs
// any program, and checks that the parent did not end before it asked.
//
// The parent-death signal follows the thread that started the child: a
// caller that starts scanners on threads of its own keeps those threads
// until its scanners have ended.
//
// The start is a vfork and execve: the child borrows this process's memory
// until the program runs, so starting many small items costs no copy of
// it, as posix_spawn would, which cannot set the parent-death signal.
// Every signal is blocked across the start, so no handler of this process
// runs in the borrowed memory; the child sets the handled signals back to
// their defaults.

#include <signal.h>
#include <sys/types.h>

namespace collection {

/// What a scanner is started with.
struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* stderrFile;          ///< created (0600, no links followed) for its standard error, when stderrFd < 0
  const char* folder;              ///< its working folder
  int stderrFd = -1;               ///< else its standard error: this descriptor (a pipe's end)
  const sigset_t* mask = nullptr;  ///< the signal mask it runs with; null: the calling thread's
};

/// Starts the program with standard input and output on /dev/null, the
/// standard error file or descriptor, in the folder, with SIGINT, SIGTERM, SIGHUP and
/// SIGPIPE at their defaults and the parent-death signal set. Returns its
/// pid, or -1 with the reason in error (errno values: EAGAIN when no
/// process can be started now, else why the file, the folder or the program
/// failed).
pid_t StartChild(const ChildStart& start, int& error);

/// In a child made by fork: the parent-death signal, and an end at once when
/// the parent (whose pid was parent) has already gone.
void DieWithParent(pid_t parent);

}  // namespace collection
