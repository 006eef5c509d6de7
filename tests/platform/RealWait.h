// Waits of a test for an outcome, bounded on the real clock whatever the
// platform clock's scale: a test's verdict must not depend on how fast the
// machine runs it. The bounds are generous; they are reached only when the
// outcome never comes.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/time/ZrTime.h"

namespace realwait {

constexpr int kSeconds = 60;

// Polls `done` until it holds or `seconds` of real time have passed.
inline bool Until(const std::function<bool()>& done, int seconds = kSeconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Takes one count of a platform semaphore or event (anything with a
// `bool wait(unsigned long platformMs)`), waiting up to `seconds` of real
// time: the wait is cut into slices of about 20 real milliseconds.
template <class Waitable>
bool Take(Waitable& w, int seconds = kSeconds) {
  const auto slice = static_cast<unsigned long>(std::max(1.0, 20 * ZrTime::Scale()));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!w.wait(slice)) {
    if (std::chrono::steady_clock::now() >= end) return false;
  }
  return true;
}

}  // namespace realwait
