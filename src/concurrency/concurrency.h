#pragma once

// The whole task-library layer: tasks and continuations on a shared thread pool, cooperative
// cancellation, delays and timeouts, and timer message blocks.
#include "concurrency/cancellation.h"      // IWYU pragma: export
#include "concurrency/coroutine.h"         // IWYU pragma: export
#include "concurrency/delay.h"             // IWYU pragma: export
#include "concurrency/exceptions.h"        // IWYU pragma: export
#include "concurrency/fork.h"              // IWYU pragma: export
#include "concurrency/message_blocks.h"    // IWYU pragma: export
#include "concurrency/scheduling_group.h"  // IWYU pragma: export
#include "concurrency/task.h"              // IWYU pragma: export
