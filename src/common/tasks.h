// Background tasks: "start a background task" anywhere in the agent is Go().
// Each task runs on a thread of its own, anything it throws is caught and
// logged, and shutdown (or a test) can wait until every task has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace vantrel {

void Go(std::function<void()> task);

// Number of tasks started by Go that have not returned yet.
size_t RunningTasks();

// Blocks until no task runs or the timeout passes; true when none runs.
bool WaitForTasks(std::chrono::milliseconds timeout);

}  // namespace vantrel
