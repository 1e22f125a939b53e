// The schedule thread: once a second it runs every job that is due.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kavo_Timer.h"
#include "platform/wait.h"

inline constexpr uint32_t kScheduleTickMs = 1000;

using JobFactory = std::unique_ptr<CTimer> (*)(TimeSource clock);

// The service's jobs, in the order they are created and run.
std::span<const JobFactory> ServiceJobs();

// Creates the jobs in order (a job whose Initial fails is dropped), then ticks until stopEvent is
// signalled: each due job runs, and its settings are reloaded when they changed. The jobs are
// destroyed in order before it returns 0.
int RunSchedule(std::span<const JobFactory> jobs, platform::WaitObject& stopEvent, TimeSource clock);

// Thread body: the service's jobs on the system clock until the service stop event.
int ScheduleThread(void* parameter);
