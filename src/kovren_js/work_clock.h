// WorkClock: the clock of the times outstanding work records when it is
// made (for kovren-js/diagnostics' ages): the monotonic clock as of the
// kernel's last tick (CLOCK_MONOTONIC_COARSE). Reading it costs a few
// nanoseconds where a precise read costs some twenty, on paths that make a
// task or a call; its resolution (a few milliseconds) is plenty for ages
// that matter when they reach seconds. Steady: never goes back.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace kovren_js {

struct WorkClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<WorkClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1000000000 +
                               ts.tv_nsec));
  }
};

}  // namespace kovren_js
