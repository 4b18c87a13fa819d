#pragma once

// The manager's tables of entered jobs: an entry per job, by id.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "threadmanager/utils/internal/job_control.h"
#include "threadmanager/utils/task.h"

namespace Utils::internal {

// A job as the manager's tables hold it: shared and never changed, so that a worker takes its
// own reference under the manager's lock and makes the Task's copy of the job after letting go
// of it.
using SharedJob = std::shared_ptr<const Job>;

// A table's entry: the job, and whether a worker has started it, so that shutdown reports as
// dropped only the jobs that no worker reports. An entry is read and changed only through its
// table, which the manager's lock guards. A submitted job also has its shared state with the
// handle, and may have a timeout of its own.
struct TableEntry {
  SharedJob job;
  bool started = false;
  std::shared_ptr<JobControl> control = nullptr;                    // null for addTask
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;  // none: the manager's
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;  // or a timeout
};

// Jobs by task id, ascending.
using TaskTable = std::map<std::int32_t, TableEntry>;

}  // namespace Utils::internal
