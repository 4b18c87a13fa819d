#pragma once

// The whole task-library layer: tasks and continuations on a shared thread pool, cooperative
// cancellation, delays and timeouts, and timer message blocks.
#include "threadmanager/concurrency/cancellation.h"      // IWYU pragma: export
#include "threadmanager/concurrency/coroutine.h"         // IWYU pragma: export
#include "threadmanager/concurrency/delay.h"             // IWYU pragma: export
#include "threadmanager/concurrency/exceptions.h"        // IWYU pragma: export
#include "threadmanager/concurrency/fork.h"              // IWYU pragma: export
#include "threadmanager/concurrency/message_blocks.h"    // IWYU pragma: export
#include "threadmanager/concurrency/scheduling_group.h"  // IWYU pragma: export
#include "threadmanager/concurrency/spin_wait.h"         // IWYU pragma: export
#include "threadmanager/concurrency/task.h"              // IWYU pragma: export
