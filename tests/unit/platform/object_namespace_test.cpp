/*
 * Tests how object names become paths under the runtime folder, and the file-backed objects
 * created at those paths. Escaping keeps letters, digits and "-_." and writes other bytes as
 * upper-case %XX; "." and ".." are escaped in full. Prefixes choose the folder: global, session,
 * pipe, device or services. The session folder comes from the environment or the real user ID and
 * is refused when another user owns it. NamedObjectFile tests cover sizing new content, attaching
 * to a live object, taking over a stale file, and a race of creators that must yield one creator.
 */
#include "platform/object_namespace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/pipe.h"
#include "test_env.h"

namespace platform {
namespace {

using velmora::test::ReadFile;
using velmora::test::RunAsNobody;
using velmora::test::ScopedTestEnvironment;

// Escapes bytes, not characters, so a two-byte UTF-8 character becomes two escapes.
TEST(EscapeObjectName, KeepsPlainBytesAndEscapesTheRest) {
  const struct {
    std::string name, escaped;
  } cases[] = {
      {"KAVONamePipe", "KAVONamePipe"},
      {"a-b_c.d09", "a-b_c.d09"},
      {"HV_OVU_///LOADER_1a", "HV_OVU_%2F%2F%2FLOADER_1a"},
      {"two words", "two%20words"},
      {"back\\slash%", "back%5Cslash%25"},
      {"\xC3\xA9", "%C3%A9"},  // UTF-8 bytes, upper-case hex
      {".", "%2E"},            // never the folder itself ...
      {"..", "%2E%2E"},        // ... or its parent
      {"...", "..."},
  };
  // A name made only of dots is escaped only when it is "." or "..", the two names a path would
  // read as folders.
  for (const auto& c : cases) EXPECT_EQ(EscapeObjectName(c.name), c.escaped) << c.name;
}

TEST(ObjectPaths, MapEachKindOfNameUnderTheRuntimeFolder) {
  ScopedTestEnvironment env;
  const std::string rt = env.RuntimeDir();
  // The test environment points the runtime folder into its sandbox.
  EXPECT_EQ(RuntimeDir(), rt);
  const struct {
    std::string path, expected;
  } cases[] = {
      {NamedObjectPath("Global\\KavoRmCallbackMMF"), rt + "/global/KavoRmCallbackMMF"},
      {NamedObjectPath("global\\x y"), rt + "/global/x%20y"},
      {NamedObjectPath("KAVO_SVC_STOP_EVENT"), rt + "/session/test/KAVO_SVC_STOP_EVENT"},
      {NamedObjectPath("Local\\Mine"), rt + "/session/test/Mine"},
      {PipePath("KAVONamePipe"), rt + "/pipe/KAVONamePipe"},
      {PipePath("\\\\.\\pipe\\KAVOCln_5"), rt + "/pipe/KAVOCln_5"},
      {DevicePath("\\\\.\\HVPassthru"), rt + "/device/HVPassthru"},
      {DevicePath("\\\\.\\Global\\HVPassthru"), rt + "/device/HVPassthru"},
      {ServiceStatusPath("Corvane"), rt + "/services/Corvane"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path, c.expected);
}

TEST(ObjectPaths, CreateFoldersOpenToEveryUser) {
  ScopedTestEnvironment env;
  // Asking for a path creates the folders as a side effect.
  ASSERT_FALSE(NamedObjectPath("Global\\x").empty());
  for (const std::string& folder : {env.RuntimeDir(), env.RuntimeDir() + "/global"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    // Sticky and writable by all (01777): any user can add objects, but only the owner can remove
    // them.
    EXPECT_EQ(info.st_mode & 07777, 01777u) << folder;
  }
}

// Objects of the local namespace are their creator's alone; global ones stay open to all.
TEST(ObjectPaths, AnotherUserCannotSetLocalObjectsButReachesGlobalOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  ScopedTestEnvironment env;
  // Lets the second user reach into the sandbox at all, so the refusals below come from the
  // object's own permissions.
  ASSERT_EQ(::chmod(env.Root().c_str(), 0755), 0);
  std::unique_ptr<Event> local = Event::CreateNamed("KAVO_SVC_STOP_EVENT", true, false);
  std::unique_ptr<Event> global = Event::CreateNamed("Global\\Shared", true, false);
  ASSERT_TRUE(local && global);
  const std::string localPath = NamedObjectPath("KAVO_SVC_STOP_EVENT");
  struct stat info {};
  ASSERT_EQ(::stat(localPath.c_str(), &info), 0);
  // A session object is readable and writable only by its owner (0600), and its folder is 0700.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(localPath.substr(0, localPath.rfind('/')).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const std::string peer = VELMORA_TEST_BIN_DIR "/platform_object_peer";
  // Both a raw shell write and the peer's Set through the object API are refused for the second
  // user.
  EXPECT_NE(RunAsNobody("sh -c 'printf 1 > " + localPath + "'"), 0);
  EXPECT_NE(RunAsNobody(peer + " event-set KAVO_SVC_STOP_EVENT"), 0);
  EXPECT_FALSE(local->TestSignalled()) << "another user set this user's stop event";
  EXPECT_EQ(RunAsNobody(peer + " event-set Global\\\\Shared"), 0);
  EXPECT_TRUE(global->TestSignalled());
  std::unique_ptr<FileMapping> block = FileMapping::Create("Global\\Block", 1064);
  ASSERT_TRUE(block);
  EXPECT_EQ(RunAsNobody(peer + " mapping-read Global\\\\Block"), 0);
  std::unique_ptr<PipeListener> pipe = PipeListener::Create("OpenPipe", true);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(RunAsNobody(peer + " pipe-send OpenPipe TEST_SYNC"), 0);
  std::unique_ptr<PipeConnection> client = pipe->Accept();
  ASSERT_TRUE(client);
  char text[16] = "";
  // Nine bytes: "TEST_SYNC" without a terminator. The zeroed buffer supplies the terminator for
  // EXPECT_STREQ.
  EXPECT_EQ(client->Read(text, sizeof text), 9);
  EXPECT_STREQ(text, "TEST_SYNC");
}

TEST(ObjectPaths, SessionFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  ScopedTestEnvironment env;
  const std::string folder = env.RuntimeDir() + "/session/test";
  // Creates the runtime folder first, so the session folders can be made by hand below.
  ASSERT_FALSE(NamedObjectPath("Global\\x").empty());
  ASSERT_EQ(::mkdir((env.RuntimeDir() + "/session").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  // Hands the session folder to another user, which path resolution must refuse rather than use.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(NamedObjectPath("KAVO_SVC_STOP_EVENT"), "");
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Creation fails as well, because it needs the path.
  EXPECT_EQ(Event::CreateNamed("KAVO_SVC_STOP_EVENT", true, false), nullptr);
}

TEST(ObjectPaths, SessionDefaultsToTheRealUser) {
  ScopedTestEnvironment env;
  ::unsetenv("VELMORA_SESSION");
  // Without the variable, the session folder is named by the real user ID.
  EXPECT_EQ(NamedObjectPath("E"), env.RuntimeDir() + "/session/" + std::to_string(::getuid()) + "/E");
}

TEST(ObjectPaths, RefuseEmptyAndOverlongNames) {
  ScopedTestEnvironment env;
  // A prefix with nothing after it leaves an empty name.
  EXPECT_EQ(NamedObjectPath("Global\\"), "");
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Each space escapes to three bytes, "%20", so 200 spaces make 600 bytes, over the length limit.
  EXPECT_EQ(PipePath(std::string(200, ' ')), "");  // 600 bytes once escaped
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST(ObjectPaths, ReportAFolderThatCannotBeMade) {
  ScopedTestEnvironment env;
  velmora::test::WriteFile(env.Root() + "/file", "x");
  ::setenv("VELMORA_RUNTIME_DIR", (env.Root() + "/file/rt").c_str(), 1);
  EXPECT_EQ(NamedObjectPath("E"), "");
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
}

class NamedObjectFileTest : public ::testing::Test {
 protected:
  ScopedTestEnvironment env;
  // Initialised after env because of member order, so the path falls inside the sandbox.
  std::string path = NamedObjectPath("Global\\obj");
};

TEST_F(NamedObjectFileTest, NewObjectGetsItsContentPaddedOrCut) {
  {
    // Content shorter than the size is padded with zero bytes; content longer than it is cut.
    auto padded = NamedObjectFile::Create(path, 4, "ab");
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(path), std::string("ab\0\0", 4));
  }
  // The padded object was released at the end of the scope above, so this create takes over the
  // file and rewrites it.
  auto cut = NamedObjectFile::Create(path, 2, "wxyz");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(ReadFile(path), "wx");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Object files are readable and writable by every user (0666).
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(NamedObjectFileTest, SecondCreateAttachesToTheLiveObjectUntouched) {
  auto first = NamedObjectFile::Create(path, 3, "one");
  ASSERT_NE(first, nullptr);
  auto second = NamedObjectFile::Create(path, 5, "other");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The attaching create leaves the first creator's content and size untouched.
  EXPECT_EQ(ReadFile(path), "one");
  EXPECT_TRUE(NamedObjectFile::IsLive(path));
}

TEST_F(NamedObjectFileTest, ObjectWithoutHoldersIsAbsentAndTakenOverAfresh) {
  EXPECT_EQ(NamedObjectFile::Open(path, false), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The returned handle is dropped at once, leaving a file with no holder.
  NamedObjectFile::Create(path, 3, "old");  // released at once: the file stays, stale
  EXPECT_FALSE(NamedObjectFile::IsLive(path));
  // A stale file is not found by Open, whatever the second argument.
  EXPECT_EQ(NamedObjectFile::Open(path, true), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  auto fresh = NamedObjectFile::Create(path, 3, "new");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(path), "new");
  auto opened = NamedObjectFile::Open(path, false);
  ASSERT_NE(opened, nullptr);
  fresh.reset();
  // The opener alone keeps it alive.
  EXPECT_TRUE(NamedObjectFile::IsLive(path));
}

TEST_F(NamedObjectFileTest, ConcurrentCreatorsMakeExactlyOneObject) {
  // Pre-existing stale file: every creator first has to decide whether to take it over or attach.
  NamedObjectFile::Create(path, 1, "s");  // a stale file to fight over
  constexpr int kCreators = 8;
  std::atomic<int> made{0}, attached{0};
  // Each handle is kept until the end, so the first object stays live and every later creator has
  // to attach rather than take over again.
  std::vector<std::unique_ptr<NamedObjectFile>> holders(kCreators);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      holders[i] = NamedObjectFile::Create(path, 1, std::string(1, static_cast<char>('a' + i)));
      if (!holders[i]) return;
      (GetLastError() == ERROR_SUCCESS ? made : attached)++;
    });
  }
  for (auto& thread : threads) thread.join();
  // Exactly one thread sees ERROR_SUCCESS; all others get ERROR_ALREADY_EXISTS.
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(attached.load(), kCreators - 1);
}

}  // namespace
}  // namespace platform
