/*
 * Runs the same behaviour checks against unnamed and named events, then covers the named events'
 * file form. A named event is a file whose first byte holds the state, '0' or '1'. The named tests
 * check that this byte follows Set and Reset, that a write by another tool or process wakes
 * waiters, and that several threads waiting on one handle all wake. They also check that a second
 * create attaches without applying its own arguments, and that an event whose holders are gone
 * counts as absent. Cross-process cases drive a peer program through command-line verbs and read
 * its printed lines.
 */
#include "platform/event.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "peer_process.h"
#include "platform/clock.h"
#include "platform/object_namespace.h"
#include "test_env.h"

namespace platform {
namespace {

using velmora::test::PeerProcess;
using velmora::test::ReadFile;
using velmora::test::ScopedTestEnvironment;

// The behaviour every event shares, whether it lives in this process or in the file system.
struct EventKind {
  // Used both as the display name in test listings and as the name suffix of each instantiation.
  const char* label;
  // Builds one event from the manual-reset flag and the initial state.
  std::function<std::unique_ptr<Event>(bool manualReset, bool initialState)> make;
};

// Shown in test listings instead of the parameter's raw bytes.
void PrintTo(const EventKind& kind, std::ostream* out) { *out << kind.label; }

class EventBehaviour : public ::testing::TestWithParam<EventKind> {
 protected:
  // A null event records a failure but is still returned, so the caller's own checks decide
  // whether to go on.
  std::unique_ptr<Event> Make(bool manualReset, bool initialState) {
    auto event = GetParam().make(manualReset, initialState);
    EXPECT_NE(event, nullptr);
    return event;
  }
  ScopedTestEnvironment env;
};

TEST_P(EventBehaviour, ManualResetStaysSignalledUntilReset) {
  auto event = Make(true, false);
  EXPECT_EQ(WaitForOne(*event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(event->Set());
  // A second Set on a signalled event must also succeed.
  ASSERT_TRUE(event->Set());
  EXPECT_EQ(WaitForOne(*event, 0), WAIT_OBJECT_0);
  // Waiting does not consume a manual-reset event, so the second zero-timeout wait still succeeds.
  EXPECT_EQ(WaitForOne(*event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(event->Reset());
  EXPECT_EQ(WaitForOne(*event, 0), WAIT_TIMEOUT);
}

TEST_P(EventBehaviour, AutoResetIsConsumedByOneWait) {
  auto event = Make(false, true);
  EXPECT_EQ(WaitForOne(*event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForOne(*event, 0), WAIT_TIMEOUT);
  // Several sets before a wait release one wait, as on Windows.
  event->Set();
  event->Set();
  EXPECT_EQ(WaitForOne(*event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForOne(*event, 0), WAIT_TIMEOUT);
}

TEST_P(EventBehaviour, SetFromAnotherThreadEndsAWait) {
  for (bool manual : {true, false}) {
    auto event = Make(manual, false);
    // The async task may start waiting before or after the Set below. Both orders must end
    // signalled, and for an auto-reset event the set stays pending until that one wait.
    auto waiter = std::async(std::launch::async, [&] { return WaitForOne(*event, 20000); });
    event->Set();
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0) << "manual " << manual;
  }
}

// Gives each named instantiation a fresh name so events from earlier tests are never reopened.
int g_nameCounter = 0;

INSTANTIATE_TEST_SUITE_P(
    Kinds, EventBehaviour,
    ::testing::Values(EventKind{"Unnamed", [](bool m, bool s) { return Event::Create(m, s); }},
                      EventKind{"Named", [](bool m, bool s) {
                                  // The "Global\\" prefix places the event in the global folder of
                                  // the runtime directory.
                                  return Event::CreateNamed("Global\\ev" + std::to_string(++g_nameCounter), m, s);
                                }}),
    [](const auto& info) { return std::string(info.param.label); });

class NamedEventTest : public ::testing::Test {
 protected:
  ScopedTestEnvironment env;
  // Global name, so the file lives in the shared folder that File() points at.
  std::string Name() const { return "Global\\Kavo_Botted_Event"; }
  std::string File() const { return env.RuntimeDir() + "/global/Kavo_Botted_Event"; }
};

TEST_F(NamedEventTest, FileByteZeroCarriesTheState) {
  auto event = Event::CreateNamed(Name(), true, false);
  ASSERT_NE(event, nullptr);
  // Creating with an initial state of false writes '0' as the first byte.
  EXPECT_EQ(ReadFile(File())[0], '0');
  event->Set();
  EXPECT_EQ(ReadFile(File())[0], '1');
  event->Reset();
  EXPECT_EQ(ReadFile(File())[0], '0');
}

TEST_F(NamedEventTest, SecondCreateSharesTheObjectAndIgnoresItsArguments) {
  auto first = Event::CreateNamed(Name(), false, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // manualReset true and initialState true are ignored: the first creator's auto-reset,
  // unsignalled state holds.
  auto second = Event::CreateNamed(Name(), true, true);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForOne(*second, 0), WAIT_TIMEOUT);  // not set by the second create
  second->Set();
  EXPECT_EQ(WaitForOne(*first, 0), WAIT_OBJECT_0);
  // One Set, made through the second handle, was consumed by the wait on the first, which shows
  // both share one auto-reset object.
  EXPECT_EQ(WaitForOne(*second, 0), WAIT_TIMEOUT);  // still auto-reset: the first wait took it
}

TEST_F(NamedEventTest, OpenFindsOnlyALiveEvent) {
  EXPECT_EQ(Event::OpenNamed(Name()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  auto created = Event::CreateNamed(Name(), true, false);
  auto opened = Event::OpenNamed(Name());
  ASSERT_NE(opened, nullptr);
  opened->Set();
  EXPECT_EQ(WaitForOne(*created, 0), WAIT_OBJECT_0);
  // Once both handles are released the event is gone, even though its file may remain.
  created.reset();
  opened.reset();
  EXPECT_EQ(Event::OpenNamed(Name()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Threads of one process share the handle of the service's stop event; one thread's test drains
// the change notification, and a thread that tested just before the set must still wake then,
// not only when its own time-out runs out.
TEST_F(NamedEventTest, SetWakesEveryThreadWaitingOnTheSameHandle) {
  // Ten rounds give the race between polling and Set more chances to show.
  constexpr uint32_t kLongWaitMs = 60000;
  for (int round = 0; round < 10; ++round) {
    auto event = Event::CreateNamed(Name(), true, false);
    ASSERT_NE(event, nullptr);
    std::atomic<bool> set{false};
    std::vector<std::future<uint32_t>> waiters;
    for (int i = 0; i < 3; ++i) {
      // Short waits, as polling threads make them, test the event over and over.
      waiters.push_back(std::async(std::launch::async, [&] {
        // Polls with 1 ms waits until signalled or until the main thread has flagged the set. The
        // long wait after that must still find the manual-reset event signalled, and the 30-second
        // bound below stays far under kLongWaitMs.
        while (WaitForOne(*event, 1) == WAIT_TIMEOUT && !set) {
        }
        return WaitForOne(*event, kLongWaitMs);
      }));
      waiters.push_back(std::async(std::launch::async, [&] { return WaitForOne(*event, kLongWaitMs); }));
    }
    event->Set();
    // Set before the flag, so a thread that sees the flag has a set already made.
    set = true;
    for (auto& waiter : waiters) {
      ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "round " << round;
      EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    }
  }
}

TEST_F(NamedEventTest, ShellWriteOfOneSetsTheEvent) {
  auto event = Event::CreateNamed(Name(), true, false);
  ASSERT_NE(event, nullptr);
  auto waiter = std::async(std::launch::async, [&] { return WaitForOne(*event, 20000); });
  // dd with conv=notrunc overwrites byte 0 with '1' and keeps the rest of the file. The waiter
  // must see a plain external write as a Set.
  std::string command = "printf 1 | dd of='" + File() + "' conv=notrunc status=none";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
}

TEST_F(NamedEventTest, OneSetWakesEveryThreadWaitingOnTheSameHandle) {
  constexpr int kWaiters = 6;
  auto event = Event::CreateNamed(Name(), true, false);
  ASSERT_NE(event, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      if (WaitForOne(*event, INFINITE) == WAIT_OBJECT_0) ++woken;
    }));
  }
  std::string command = "printf 1 | dd of='" + File() + "' conv=notrunc status=none";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Each of the kWaiters threads must be woken by the one external write within ten seconds.
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return woken.load() == kWaiters; }, 10000));
  // Releases waiters that the one write did not reach, so that the test can end.
  while (woken.load() < kWaiters) {
    event->Set();
    Sleep(10);
  }
}

TEST_F(NamedEventTest, SetInThisProcessWakesAWaiterInAnother) {
  auto event = Event::CreateNamed(Name(), false, false);
  PeerProcess peer("platform_object_peer", {"event-wait", Name(), "20000"});
  // The peer prints "waiting" before it blocks, so the Set below cannot come before the peer's
  // wait starts.
  ASSERT_EQ(peer.ReadLine(), "waiting");
  event->Set();
  // The peer prints its wait result, then exits with 0.
  EXPECT_EQ(peer.ReadLine(), "0");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(NamedEventTest, SetInAnotherProcessWakesAWaiterHere) {
  auto event = Event::CreateNamed(Name(), false, false);
  // The auto-reset event stays set until the waiter takes it, so the order of the waiter and the
  // peer does not matter.
  auto waiter = std::async(std::launch::async, [&] { return WaitForOne(*event, 20000); });
  PeerProcess peer("platform_object_peer", {"event-set", Name()});
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
}

TEST_F(NamedEventTest, EventOfAKilledHolderCountsAsAbsent) {
  PeerProcess holder("platform_object_peer", {"event-create", Name(), "1", "1"});
  // The peer's creation flags make the event start signalled, which the attach below observes.
  ASSERT_EQ(holder.ReadLine(), "created 0");
  {
    auto again = Event::CreateNamed(Name(), true, false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForOne(*again, 0), WAIT_OBJECT_0);  // the holder's initial state
  }
  holder.Kill(SIGKILL);
  // A process killed by a signal reports 128 plus the signal number as its status.
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);

  EXPECT_EQ(Event::OpenNamed(Name()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  auto fresh = Event::CreateNamed(Name(), true, false);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Once no holder is alive, a create starts fresh from its own arguments and does not keep the
  // '1' left in the file.
  EXPECT_EQ(WaitForOne(*fresh, 0), WAIT_TIMEOUT);  // initialised anew, not the dead holder's '1'
}

}  // namespace
}  // namespace platform
