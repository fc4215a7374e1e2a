#include "RunDelayed.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace symbolizer {

namespace {
struct LoopState {
  std::mutex mutex;
  std::condition_variable changed;
  bool fired = false;
  bool stop = false;
  std::shared_ptr<trovex::Timer> timer;
  uint64_t generation = 0;
};

void Arm(const std::shared_ptr<trovex::Clock>& clock, const std::shared_ptr<LoopState>& state,
         std::chrono::nanoseconds delay) {
  std::lock_guard lock(state->mutex);
  uint64_t generation = ++state->generation;
  if (delay.count() <= 0) {
    state->fired = true;
    state->changed.notify_all();
    return;
  }
  std::weak_ptr<LoopState> weak = state;
  state->timer = clock->AfterFunc(delay, [weak, generation] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard inner(s->mutex);
    if (s->generation != generation) return;
    s->fired = true;
    s->changed.notify_all();
  });
}
}  // namespace

Stopper runDelayed(std::shared_ptr<trovex::Clock> clock, std::chrono::nanoseconds initial, Pass pass) {
  auto state = std::make_shared<LoopState>();
  Arm(clock, state, initial);
  auto task = std::make_shared<std::thread>([clock, state, pass = std::move(pass)] {
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->fired || state->stop; });
        if (state->stop) break;
        state->fired = false;
      }
      Arm(clock, state, pass());
    }
    std::lock_guard lock(state->mutex);
    if (state->timer) state->timer->Stop();
  });
  return [state, task] {
    {
      std::lock_guard lock(state->mutex);
      state->stop = true;
      state->changed.notify_all();
    }
    if (task->joinable()) task->join();
  };
}

}  // namespace symbolizer
