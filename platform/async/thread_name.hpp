#pragma once

#include <pthread.h>

#include <string>

namespace velka::async {

// Names the calling thread as `top -H`, `ps -L`, /proc and debuggers show
// it, so that a busy or stalled thread can be told apart from the others.
// Linux keeps the first 15 bytes.
inline void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace velka::async
