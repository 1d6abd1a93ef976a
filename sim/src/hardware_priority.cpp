/*
 * Moves the calling thread to the lowest real-time FIFO priority, reporting whether the system
 * allowed it, and back to ordinary scheduling; forked children start without the real-time policy.
 */
#include "ecc608_sim/hardware_priority.hpp"

#include <sched.h>

namespace ecc608_sim {

bool answer_like_hardware() {
  sched_param param{};
  param.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
  // pid 0 is the calling thread alone.
  return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

void answer_like_a_program() {
  if (::sched_getscheduler(0) == SCHED_OTHER) return;
  const sched_param param{};
  (void)::sched_setscheduler(0, SCHED_OTHER, &param);
}

}  // namespace ecc608_sim
