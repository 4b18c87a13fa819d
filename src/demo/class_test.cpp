// The demo's long job: ClassTest's counting loop, which asks once per turn whether its timeout has
// cancelled it.
#include "demo/class_test.h"

#include "demo/demo_jobs.h"
#include "threadmanager/concurrency/cancellation.h"

namespace {

// Makes the compiler compute `value` without storing it: the empty asm statement claims to
// read it from a register, so the work that produced it can be neither dropped nor hoisted.
inline void keep(int value) { asm volatile("" : : "r"(value)); }

}  // namespace

void ClassTest::longComputation(std::string label, int limit, int /*spareA*/, int /*spareB*/) {
  for (int k = 1; k < limit; ++k) {
    keep(limit / k);  // the turn's work
    if (Concurrency::is_task_cancellation_requested()) {
      writeLine(label + " -- Cancelled (timeout)");
      Concurrency::cancel_current_task();
    }
  }
  writeLine(label + " -- " + std::to_string(limit));
}
