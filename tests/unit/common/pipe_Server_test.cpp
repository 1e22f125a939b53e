#include "pipe_Server.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pipe_Util.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/event.h"
#include "test_env.h"

namespace {

constexpr char16_t kPipe[] = u"TestServerPipe";

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return bytes;
}

// Writes the message in the given pieces and closes.
void SendPieces(const std::vector<std::string>& pieces, uint32_t pauseMs = 0) {
  CPipeClient client;
  ASSERT_TRUE(client.Open(kPipe)) << platform::GetLastError();
  for (const std::string& piece : pieces) {
    size_t count = piece.size();
    ASSERT_TRUE(client.Send(piece.data(), count));
    EXPECT_EQ(count, piece.size());
    if (pauseMs != 0) platform::Sleep(pauseMs);
  }
}

class PipeServerTest : public ::testing::Test {
 protected:
  velmora::test::ScopedTestEnvironment m_env;
};

TEST_F(PipeServerTest, MessagesOfAnySizeArriveWhole) {
  const size_t sizes[] = {1, 2, 4096, CPipeServer::kBufferBytes - 1, CPipeServer::kBufferBytes,
                          CPipeServer::kBufferBytes + 1, 3 * CPipeServer::kBufferBytes + 17};
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, nullptr));
  for (size_t size : sizes) {
    std::string sent = Pattern(size);
    std::thread client([&] { SendPieces({sent}); });
    std::string received;
    EXPECT_TRUE(server.FetchCmd(received)) << size;
    client.join();
    EXPECT_EQ(received.size(), size);
    EXPECT_TRUE(received == sent) << "content differs for size " << size;
  }
}

TEST_F(PipeServerTest, SeveralWritesMakeOneMessage) {
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, nullptr));
  std::thread client([] { SendPieces({"first ", "second ", "third"}, 20); });
  std::string received;
  EXPECT_TRUE(server.FetchCmd(received));
  client.join();
  EXPECT_EQ(received, "first second third");
}

TEST_F(PipeServerTest, ClientsAreServedOneMessageEachInTurn) {
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, nullptr));
  // Both connect before the server reads anything; the second waits and comes as its own message.
  std::thread first([] { SendPieces({"one"}); });
  first.join();
  std::thread second([] { SendPieces({"two"}); });
  second.join();
  std::string a, b;
  EXPECT_TRUE(server.FetchCmd(a));
  EXPECT_TRUE(server.FetchCmd(b));
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, "two");
}

TEST_F(PipeServerTest, ClientThatWritesNothingGivesAnEmptyMessage) {
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, nullptr));
  std::thread client([] { SendPieces({}); });
  std::string received = "stale";
  EXPECT_TRUE(server.FetchCmd(received));
  client.join();
  EXPECT_EQ(received, "");
}

TEST_F(PipeServerTest, BusyNameIsRetriedThenRefused) {
  CPipeServer holder;
  ASSERT_TRUE(holder.InitialWithEvent(kPipe, nullptr));
  CPipeServer second;
  EXPECT_FALSE(second.InitialWithEvent(kPipe, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_PIPE_BUSY);
  std::string received;
  EXPECT_FALSE(second.FetchCmd(received)) << "a server that never listened must not wait";
}

TEST_F(PipeServerTest, NameFreedByItsServerCanBeTakenAgain) {
  {
    CPipeServer first;
    ASSERT_TRUE(first.InitialWithEvent(kPipe, nullptr));
  }
  CPipeServer second;
  EXPECT_TRUE(second.InitialWithEvent(kPipe, nullptr));
}

TEST_F(PipeServerTest, StopEventEndsAWaitingReceive) {
  std::unique_ptr<platform::Event> stop = platform::Event::Create(true, false);
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, stop.get()));
  auto fetched = std::async(std::launch::async, [&] {
    std::string received;
    return server.FetchCmd(received);
  });
  platform::Sleep(50);
  stop->Set();
  EXPECT_FALSE(fetched.get());
}

TEST_F(PipeServerTest, StopEventEndsAReceiveInTheMiddleOfAMessage) {
  std::unique_ptr<platform::Event> stop = platform::Event::Create(true, false);
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, stop.get()));
  CPipeClient client;
  ASSERT_TRUE(client.Open(kPipe));
  size_t count = 4;
  ASSERT_TRUE(client.Send("part", count));
  auto fetched = std::async(std::launch::async, [&] {
    std::string received;
    bool ok = server.FetchCmd(received);
    return std::make_pair(ok, received);
  });
  platform::Sleep(50);
  stop->Set();
  auto [ok, received] = fetched.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(received, "") << "a failed receive hands over nothing";
}

TEST_F(PipeServerTest, ReplyLimitEndsAReceiveThatGetsNoAnswer) {
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithTimer(kPipe, 1));
  std::string received;
  EXPECT_FALSE(server.FetchCmd(received));
}

TEST_F(PipeServerTest, ReplyLimitAppliesToEachWaitNotTheWholeMessage) {
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithTimer(kPipe, 2));
  // Four pieces 700 ms apart take longer than the limit in all, but no single wait does.
  std::thread client([] { SendPieces({"a", "b", "c", "d"}, 700); });
  std::string received;
  EXPECT_TRUE(server.FetchCmd(received));
  client.join();
  EXPECT_EQ(received, "abcd");
}

// Any local user may connect; what one client sends is bounded, and the server goes on serving.
TEST_F(PipeServerTest, MessageOverTheLimitIsDroppedAndTheNextIsServed) {
  constexpr size_t kLimit = 1000;
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, nullptr));
  server.SetMessageLimit(kLimit);
  struct Case {
    size_t size;
    bool kept;
  } cases[] = {{kLimit, true}, {kLimit + 1, false}, {CPipeServer::kBufferBytes * 3, false}};
  for (const Case& c : cases) {
    auto fetched = std::async(std::launch::async, [&] {
      std::string received;
      server.FetchCmd(received);
      return received;
    });
    {
      // Written (or cut off by the server) and closed before the next client connects.
      CPipeClient pipe;
      ASSERT_TRUE(pipe.Open(kPipe));
      std::string bytes = Pattern(c.size);
      size_t count = bytes.size();
      pipe.Send(bytes.data(), count);  // fails once the server has closed the connection
    }
    if (c.kept) {
      EXPECT_EQ(fetched.get().size(), c.size);
      fetched = std::async(std::launch::async, [&] {
        std::string received;
        server.FetchCmd(received);
        return received;
      });
    }
    SendPieces({"next"});
    EXPECT_EQ(fetched.get(), "next") << "a message of " << c.size << " bytes must be dropped";
  }
}

// The bound on unfinished messages counts what is held now, not what has passed through.
TEST_F(PipeServerTest, MessagesUnderTheLimitKeepArrivingWhateverTheirTotal) {
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, nullptr));
  server.SetMessageLimit(1000);
  for (int i = 0; i < 10; ++i) {
    std::thread client([] { SendPieces({Pattern(900)}); });
    std::string received;
    EXPECT_TRUE(server.FetchCmd(received));
    client.join();
    EXPECT_EQ(received.size(), 900u) << "message " << i;
  }
}

TEST_F(PipeServerTest, SilentAndHeldClientsDoNotKeepOthersWaiting) {
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, nullptr));
  auto fetched = std::async(std::launch::async, [&] {
    std::string received;
    server.FetchCmd(received);
    return received;
  });
  // One client that never writes, a hundred that hold half a message, then one that writes.
  std::vector<std::unique_ptr<CPipeClient>> held;
  for (int i = 0; i <= 100; ++i) {
    held.push_back(std::make_unique<CPipeClient>());
    ASSERT_TRUE(held.back()->Open(kPipe)) << i << " err " << platform::GetLastError();
    size_t count = 4;
    if (i > 0) {
      ASSERT_TRUE(held.back()->Send("half", count));
    }
  }
  SendPieces({"record"});
  EXPECT_EQ(fetched.get(), "record");
}

TEST_F(PipeServerTest, ClientSilentPastTheIdleLimitIsClosed) {
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, nullptr));
  server.SetIdleLimit(100);
  auto fetched = std::async(std::launch::async, [&] {
    std::string received;
    server.FetchCmd(received);
    return received;
  });
  std::unique_ptr<platform::PipeConnection> silent = platform::PipeConnection::Connect("TestServerPipe");
  ASSERT_TRUE(silent);
  size_t written = 0;
  ASSERT_TRUE(silent->Write("unfinished", 10, &written));
  char byte = 0;
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return silent->Read(&byte, 1) == 0; }, 10000))
      << "the server should close a client that stays silent";
  SendPieces({"after"});
  EXPECT_EQ(fetched.get(), "after") << "the unfinished message is dropped, not handed over";
}

// Makes every accept of the calling thread fail with EMFILE, as it does once the process is out
// of descriptors. (Lowering the descriptor limit itself would starve the sanitizers' own checks.)
bool FailAcceptsOnThisThread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Out of descriptors, taking a client fails; the receive waits and tries again instead of
// answering an empty message at once (and a loop around it spinning), and the user object still
// ends it.
TEST_F(PipeServerTest, FailedAcceptIsRetriedNotReportedAsAMessage) {
  std::unique_ptr<platform::Event> stop = platform::Event::Create(true, false);
  CPipeServer server;
  ASSERT_TRUE(server.InitialWithEvent(kPipe, stop.get()));
  SendPieces({"waiting"});
  std::atomic<bool> done{false};
  bool filtered = false, ok = true;
  std::thread fetcher([&] {
    filtered = FailAcceptsOnThisThread();
    std::string received;
    ok = server.FetchCmd(received);
    done = true;
  });
  platform::Sleep(300);
  const bool returnedEarly = done;
  stop->Set();
  fetcher.join();
  ASSERT_TRUE(filtered);
  EXPECT_FALSE(returnedEarly) << "a failed accept ended the receive";
  EXPECT_FALSE(ok) << "the stop event ends the receive";
}

TEST(PipeClient, MissingServerIsFileNotFound) {
  velmora::test::ScopedTestEnvironment env;
  CPipeClient client;
  EXPECT_FALSE(client.Open(u"NobodyListensHere"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  size_t count = 1;
  EXPECT_FALSE(client.Send("x", count));
  EXPECT_EQ(count, 0u);
}

TEST(PipeSendAndRecv, ReplyPipeListensBeforeTheRequestLeaves) {
  velmora::test::ScopedTestEnvironment env;
  CPipeServer service;
  ASSERT_TRUE(service.InitialWithEvent(kPipe, nullptr));
  const std::u16string request = u"REQ";
  CPipeServer reply;
  ASSERT_TRUE(PipeSendAndRecvW(request.c_str(), (request.size() + 1) * 2, u"ReplyPipe", kPipe, reply, 5));
  std::string received;
  ASSERT_TRUE(service.FetchCmd(received));
  EXPECT_EQ(received, std::string("R\0E\0Q\0\0\0", 8));
  // The request is in; the reply pipe was already there to answer on.
  CPipeClient answer;
  ASSERT_TRUE(answer.Open(u"ReplyPipe"));
  size_t count = 3;
  ASSERT_TRUE(answer.Send("ok!", count));
  answer.Close();
  std::string replied;
  EXPECT_TRUE(reply.FetchCmd(replied));
  EXPECT_EQ(replied, "ok!");
}

TEST(PipeSendAndRecv, FailsWhenTheServerIsAbsent) {
  velmora::test::ScopedTestEnvironment env;
  CPipeServer reply;
  EXPECT_FALSE(PipeSendAndRecvW(u"X", 4, u"ReplyPipe", u"AbsentServer", reply, 5));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
}

}  // namespace
