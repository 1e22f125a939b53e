/*
 * Tests how commands are routed and run. A command's text before its first tab is its name, and
 * its prefix picks one of kCommandQueueCount queues. FetchCmdThread reads UTF-16 bytes from the
 * pipe and queues each command. A ProcessCmdThread for each queue takes commands in order,
 * coordinated through g_hQueueEvents and g_CommandQueueLock. CommandThreadsTest creates the global
 * events fresh for each test and tears down in a fixed order: stop, join, then clear and release.
 */
#include "kavo_ProcessCmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "KAVOcl_Common.h"
#include "kavo_FetchCmd.h"
#include "platform/pipe.h"
#include "test_env.h"

namespace {

using velmora::test::ScopedTestEnvironment;
using velmora::test::WaitUntil;

// OVU_, SETTING_ and LOG_ go to queues 0, 1 and 2, and everything else goes to 3. The underscore
// is part of the prefix, lower case does not match, and OVU_SETTING_X shows that the leading
// prefix decides.
TEST(CommandQueues, ThePrefixChoosesTheQueueCaseSensitively) {
  const struct {
    std::u16string command;
    int queue;
  } cases[] = {
      {u"OVU_DO_SEND\t1", 0},          {u"SETTING_GET_ALERTME\t77", 1}, {u"LOG_GET_INFECTED_COUNT", 2},
      {u"TEST_SYNC\t5", 3},            {u"setting_get_alertme\t5", 3},  {u"SETTING", 3},
      {u"LOG", 3},                     {u"", 3},                        {u"OVU_SETTING_X", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandQueueIndex(c.command), c.queue) << std::string(c.command.begin(), c.command.end());
  EXPECT_EQ(CommandName(u"TEST_SYNC\t5\tx"), u"TEST_SYNC");
  EXPECT_EQ(CommandName(u"END_SERVER"), u"END_SERVER") << "a name without a tab is the whole text";
}

TEST(CommandQueues, ReceivedBytesEndAtTheSendersTerminator) {
  using namespace std::string_literals;
  // Bytes are read as little-endian UTF-16 up to the first zero character, so the X after it is
  // dropped.
  EXPECT_EQ(CommandFromBytes("T\0E\0\0\0X\0"s), u"TE");
  EXPECT_EQ(CommandFromBytes("T\0E\0X"s), u"TE") << "an odd last byte is no character";
  EXPECT_EQ(CommandFromBytes("T\0E\0"s), u"TE") << "no terminator: all of it";
  EXPECT_EQ(CommandFromBytes(""), u"");
}

// Rows are grouped by queue in the queues' order, each name fits its field and is there once.
TEST(CommandTable, RowsAreGroupedByQueueAndNamesAreUnique) {
  std::set<std::u16string> names;
  int previousQueue = 0;
  for (const CommandEntry& entry : CommandTable()) {
    std::u16string name = entry.name;
    EXPECT_LT(name.size(), kCommandNameChars);
    EXPECT_TRUE(names.insert(name).second) << "twice: " << std::string(name.begin(), name.end());
    EXPECT_NE(entry.handler, nullptr);
    int queue = CommandQueueIndex(name);
    // Non-decreasing queue indexes keep each queue's rows together.
    EXPECT_GE(queue, previousQueue) << std::string(name.begin(), name.end());
    previousQueue = queue;
  }
  // Commands from the SETTING_, LOG_ and catch-all queues must be present.
  for (const char16_t* name : {u"SETTING_GET_ALERTME", u"LOG_GET_PER_PAGE_RECORDS", u"TEST_SYNC", u"UNLOAD"}) {
    EXPECT_TRUE(names.contains(name));
  }
}

// The command threads on this process's own events, without the rest of the service.
class CommandThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chdir(env.Root().c_str()), 0);
    g_hSvcStopEvent = platform::Event::Create(true, false);
    g_hFetchCommandThreadReady = platform::Event::Create(true, false);
    for (auto& queueEvent : g_hQueueEvents) queueEvent = platform::Event::Create(true, false);
  }
  void TearDown() override {
    // The stop event must be set before the join, or threads waiting on it would not return.
    g_hSvcStopEvent->Set();
    for (std::thread& thread : threads) thread.join();
    for (auto& queue : g_CommandQueues) queue.clear();
    for (auto& queueEvent : g_hQueueEvents) queueEvent.reset();
    g_hFetchCommandThreadReady.reset();
    g_hSvcStopEvent.reset();
  }

  // Reads a queue's length under the same lock the threads use.
  size_t Queued(int index) {
    std::lock_guard<std::mutex> lock(g_CommandQueueLock);
    return g_CommandQueues[index].size();
  }

  ScopedTestEnvironment env;
  std::vector<std::thread> threads;
};

TEST_F(CommandThreadsTest, AMessageLongerThanTheReceiveBufferIsQueuedWhole) {
  threads.emplace_back([] { FetchCmdThread(); });
  ASSERT_EQ(platform::WaitForOne(*g_hFetchCommandThreadReady, 30000), platform::WAIT_OBJECT_0);
  std::u16string command = u"UNKNOWN_LONG\t";
  // Grows the command until its UTF-16 size exceeds the receive buffer by more than 4096 bytes, so
  // a single read cannot hold it.
  for (size_t i = 0; command.size() * 2 <= CPipeServer::kBufferBytes + 4096; ++i) command += char16_t(u'a' + i % 26);
  command += u"\tend";
  ASSERT_EQ(KAVOClient().Send(command), 0);
  // The UNKNOWN_ prefix lands on the catch-all queue 3.
  ASSERT_TRUE(WaitUntil([&] { return Queued(3) == 1; }));
  std::lock_guard<std::mutex> lock(g_CommandQueueLock);
  EXPECT_TRUE(g_CommandQueues[3].front() == command);
  EXPECT_EQ(g_CommandQueues[3].front().size(), command.size());
}

TEST_F(CommandThreadsTest, TheStopEventEndsEveryThreadWithoutRunningQueuedCommands) {
  // A reply pipe that a run TEST_SYNC would connect to.
  std::unique_ptr<platform::PipeListener> reply = platform::PipeListener::Create("KAVOCln_5", false);
  ASSERT_TRUE(reply);
  for (const char16_t* command : {u"OVU_X\t5", u"SETTING_GET_ALERTME\t5", u"LOG_GET_INFECTED_COUNT\t5", u"TEST_SYNC\t5"}) {
    QueueCommand(command);
  }
  // The stop event is set before any processing thread starts, so each thread returns and leaves
  // its command queued.
  g_hSvcStopEvent->Set();
  for (int index = 0; index < kCommandQueueCount; ++index) {
    std::thread thread([index] { ProcessCmdThread(index); });
    thread.join();
    EXPECT_EQ(Queued(index), 1u) << index;
  }
  EXPECT_EQ(reply->Accept(), nullptr) << "no handler ran";
}

TEST_F(CommandThreadsTest, TakingTheLastCommandClearsTheQueueEvent) {
  QueueCommand(u"LOG_A");
  QueueCommand(u"LOG_B");
  EXPECT_EQ(platform::WaitForOne(*g_hQueueEvents[2], 0), platform::WAIT_OBJECT_0);
  std::u16string command;
  ASSERT_TRUE(TakeCommand(2, command));
  EXPECT_EQ(command, u"LOG_A");
  EXPECT_EQ(platform::WaitForOne(*g_hQueueEvents[2], 0), platform::WAIT_OBJECT_0);
  ASSERT_TRUE(TakeCommand(2, command));
  EXPECT_EQ(command, u"LOG_B");
  // The event stays set while commands wait and clears only when the last one is taken; commands
  // come out in the order they were queued.
  EXPECT_EQ(platform::WaitForOne(*g_hQueueEvents[2], 0), platform::WAIT_TIMEOUT);
  EXPECT_FALSE(TakeCommand(2, command));
}

}  // namespace
