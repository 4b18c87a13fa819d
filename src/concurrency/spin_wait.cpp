// spin_for(), the public face of the layer's pause between looks.
#include "threadmanager/concurrency/spin_wait.h"

#include "threadmanager/concurrency/internal/platform.h"

namespace Concurrency {

void spin_for(std::chrono::nanoseconds duration) noexcept { internal::spinFor(duration); }

}  // namespace Concurrency
