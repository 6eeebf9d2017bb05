// SPDX-License-Identifier: MIT
#include "platform/runtime/thread_group.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

namespace workers {
namespace {

[[noreturn]] void ThreadFailed(const char* what) {
  std::string line = std::string(program_invocation_short_name) + ": a helper thread failed: " + what + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(255);
}

template <typename Body>
void Guarded(const Body& body) {
  try {
    body();
  } catch (const std::exception& e) {
    ThreadFailed(e.what());
  } catch (...) {
    ThreadFailed("an unknown exception");
  }
}

}  // namespace

unsigned ThreadGroup::Start(unsigned count, const std::function<void(unsigned)>& body) {
  unsigned started = 0;
  for (; started < count; ++started) {
    try {
      threads_.emplace_back([body, k = started] { Guarded([&] { body(k); }); });
    } catch (const std::system_error&) {
      break;  // the host starts no more threads now: fewer do the work
    }
  }
  return started;
}

void ThreadGroup::Join() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

unsigned StartDetached(unsigned count, void (*body)()) {
  unsigned started = 0;
  for (; started < count; ++started) {
    try {
      std::thread([body] { Guarded(body); }).detach();
    } catch (const std::system_error&) {
      break;
    }
  }
  return started;
}

}  // namespace workers
