// platform/threads.cpp - how many threads a run uses, the same on every system.
#include <cstdlib>

#include "platform/os.h"

namespace os {

uint32_t chooseWorkerThreads(const char* setting, uint32_t processors) {
  if (setting && *setting) {
    uint32_t n = 0;
    const char* c = setting;
    for (; *c >= '0' && *c <= '9' && n <= maxWorkerThreads; ++c) n = n * 10 + uint32_t(*c - '0');
    // Anything but a plain number in range is ignored rather than guessed at.
    if (*c == 0 && n >= 1 && n <= maxWorkerThreads) return n;
  }
  if (processors == 0) processors = 1;
  return processors < defaultThreadCap ? processors : defaultThreadCap;
}

uint32_t workerThreads() {
  return chooseWorkerThreads(std::getenv("SNAPSHOT_THREADS"), usableProcessors());
}

}  // namespace os
