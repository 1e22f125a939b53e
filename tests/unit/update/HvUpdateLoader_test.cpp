/*
 * Tests the loader of the update library: the status each LoadUpdateLibrary outcome returns, how
 * further loads and ReleaseUpdateLibrary count references, that concurrent load/release pairs end
 * unloaded, what the exported wrappers do when no library can be loaded, version parsing and
 * formatting through the library, and JoinUpdatePath. The fixture's TearDown calls
 * FreeUpdateLibrary, so a test that stops early does not leave a loaded library or references for
 * the next one.
 */
#include "HvUpdateLoader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

namespace {

using velmora::test::ScopedTestEnvironment;

// The staged build folder that holds a loadable HvUpdate.so.
const std::string kDist = VELMORA_DIST_DIR;

// Folders of specially built library variants, each lacking an entry point or refusing a path.
std::string Variant(const char* name) { return std::string(HVUPDATE_VARIANTS) + "/" + name; }

class LoaderTest : public ::testing::Test {
 protected:
  void TearDown() override { FreeUpdateLibrary(); }
  ScopedTestEnvironment env;
};

TEST_F(LoaderTest, AnswersEachStatusOfTheLoad) {
  std::string emptyFolder = env.Root() + "/empty";
  std::filesystem::create_directory(emptyFolder);
  struct Case {
    const char* what;
    std::string folder;
    std::string updatePath;
    uint32_t expected;
  } cases[] = {
      {"the staged library", kDist, "", kUpdLoaded},
      {"with an update path", kDist, env.Root(), kUpdLoaded},
      {"a folder that does not exist", env.Root() + "/missing", "", kUpdBadLibraryFolder},
      {"a file for a folder", kDist + "/HvUpdate.so", "", kUpdBadLibraryFolder},
      {"an update path that does not exist", kDist, env.Root() + "/missing", kUpdBadUpdatePath},
      {"a folder without the library", emptyFolder, "", kUpdLibraryNotLoadable},
      {"a required entry point missing", Variant("missing_entry"), "", kUpdEntryPointMissing},
      {"only HvuClearCacheEx missing", Variant("no_clear_cache"), "", kUpdLoaded},
      {"the library folder refused", Variant("refuse_library"), "", kUpdLibraryFolderRefused},
      {"the update path refused", Variant("refuse_path"), "", kUpdUpdatePathRefused},
      {"a folder past the path limit", std::string(kUpdPathBytes, 'x'), "", kUpdBadLibraryFolder},
  };
  // Each case starts unloaded: a successful load is released once, and a failed one must leave
  // nothing loaded, which the final check confirms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadUpdateLibrary(c.folder.c_str(), c.updatePath.c_str()), c.expected);
    EXPECT_EQ(IsUpdateLibraryLoaded(), c.expected == kUpdLoaded);
    if (c.expected == kUpdLoaded) ReleaseUpdateLibrary();
    EXPECT_FALSE(IsUpdateLibraryLoaded());
  }
}

// With the runtime folder pointing at a plain file, the loader's lock under it cannot be created,
// and the load fails with that status before loading anything.
TEST_F(LoaderTest, TheLoaderLockThatCannotBeCreatedAnswers7) {
  std::string notAFolder = env.Root() + "/file";
  velmora::test::WriteFile(notAFolder, "");
  // The variable is saved and put back so later tests see the original runtime folder.
  std::string saved = ::getenv("VELMORA_RUNTIME_DIR");
  ::setenv("VELMORA_RUNTIME_DIR", notAFolder.c_str(), 1);
  EXPECT_EQ(LoadUpdateLibrary(kDist.c_str(), nullptr), kUpdLoaderLockFailed);
  ::setenv("VELMORA_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_FALSE(IsUpdateLibraryLoaded());
}

// A second folder that holds no library still succeeds, because it only adds a reference to the
// one loaded from kDist; the folder itself is checked first, so a missing one is refused and the
// count stays at 2.
TEST_F(LoaderTest, FurtherLoadsCountReferencesAndStillTestTheFolder) {
  ASSERT_EQ(LoadUpdateLibrary(kDist.c_str(), nullptr), kUpdLoaded);
  // Another folder only adds a reference to the library already loaded ...
  EXPECT_EQ(LoadUpdateLibrary(env.Root().c_str(), nullptr), kUpdLoaded);
  EXPECT_EQ(UpdateLibraryReferences(), 2);
  // ... but a folder that does not exist is refused first.
  EXPECT_EQ(LoadUpdateLibrary((env.Root() + "/missing").c_str(), nullptr), kUpdBadLibraryFolder);
  EXPECT_EQ(UpdateLibraryReferences(), 2);
  ReleaseUpdateLibrary();
  EXPECT_TRUE(IsUpdateLibraryLoaded());
  ReleaseUpdateLibrary();
  EXPECT_FALSE(IsUpdateLibraryLoaded());
  // A release without a load leaves nothing owed: the next load frees on its own release.
  ReleaseUpdateLibrary();
  ASSERT_EQ(LoadUpdateLibrary(kDist.c_str(), nullptr), kUpdLoaded);
  ReleaseUpdateLibrary();
  EXPECT_FALSE(IsUpdateLibraryLoaded());
}

// Eight threads of 25 rounds make 200 load/release pairs; each round also calls into the library
// while holding its reference, and once all are joined the count must be back to 0.
TEST_F(LoaderTest, ThreadsLoadingAndReleasingLeaveItUnloaded) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 25; ++round) {
        if (LoadUpdateLibrary(kDist.c_str(), nullptr) != kUpdLoaded) {
          ++failures;
          continue;
        }
        HVU_VERSION version{};
        UpdMakeVersionBuild(&version, "3.4.5");
        if (version.major != 3 || version.minor != 4 || version.build != 5) ++failures;
        ReleaseUpdateLibrary();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(IsUpdateLibraryLoaded());
  EXPECT_EQ(UpdateLibraryReferences(), 0);
}

TEST_F(LoaderTest, WrappersWithoutALoadableLibrary) {
  // The wrappers load from the current folder, which holds no library here.
  std::filesystem::path saved = std::filesystem::current_path();
  // The wrappers load from the current folder, so moving into the empty test root makes every one
  // of them find no library.
  std::filesystem::current_path(env.Root());
  HVU_VERSION version{7, 7, 7};
  UpdMakeVersionBuild(&version, "1.2.3");
  // The wrapper zeroes all three fields instead of leaving 7.7.7, so a caller never reads stale
  // numbers.
  EXPECT_EQ(version.major + version.minor + version.build, 0u);
  HVU_REQUEST request{};
  HVU_SOURCE source{};
  EXPECT_EQ(UpdUpdateEx(&request, 1, &source, 2, nullptr, 0, 0), HVU_STATUS_LIBRARY_UNAVAILABLE);
  EXPECT_EQ(UpdCreateContext(0), 0u);
  UpdReleaseContext(0);
  char text[16] = "unchanged";
  UpdMakeVersionBuildString(1, 2, 3, text, sizeof text);
  // Without the library the buffer is not written at all, not even emptied.
  EXPECT_STREQ(text, "unchanged");
  std::filesystem::current_path(saved);
  EXPECT_FALSE(IsUpdateLibraryLoaded());
}

TEST_F(LoaderTest, VersionTextsThroughTheLibrary) {
  ASSERT_EQ(LoadUpdateLibrary(kDist.c_str(), nullptr), kUpdLoaded);
  struct Case {
    const char* text;
    HVU_VERSION expected;
  } cases[] = {
      {"1.10", {1, 10, 0}},       {"2", {2, 0, 0}},          {"4294967295.0.1", {4294967295u, 0, 1}},
      {"1.2.3.4", {1, 2, 3}},     {"1.2.3.4.5", {0, 0, 0}},  {"1..2", {0, 0, 0}},       {"v1.2", {0, 0, 0}},
      {"1.2 ", {0, 0, 0}},        {"4294967296", {0, 0, 0}}, {"", {0, 0, 0}},
      {"-1.2", {0, 0, 0}},
  };
  // Every refused text writes 0.0.0 over the 9.9.9 start, and four numbers keep the first three
  // while five are refused. 4294967295 fits a 32-bit field, but 4294967296 overflows and is
  // refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HVU_VERSION version{9, 9, 9};
    UpdMakeVersionBuild(&version, c.text);
    EXPECT_EQ(version.major, c.expected.major);
    EXPECT_EQ(version.minor, c.expected.minor);
    EXPECT_EQ(version.build, c.expected.build);
  }
  // Eight bytes hold "1.10.0" (6 characters plus the terminator), but not "100.200.300", which
  // needs 12.
  char text[8];
  UpdMakeVersionBuildString(1, 10, 0, text, sizeof text);
  EXPECT_STREQ(text, "1.10.0");
  // A text that does not fit is left empty, never cut into another version.
  UpdMakeVersionBuildString(100, 200, 300, text, sizeof text);
  EXPECT_STREQ(text, "");
  HVU_CONTEXT context = UpdCreateContext(0);
  EXPECT_NE(context, 0u);
  UpdReleaseContext(context);
  ReleaseUpdateLibrary();
}

// Backslashes become slashes, a trailing separator of the folder is not doubled, and only the last
// component of the file is kept ("sub\\dir/HvUpdate.so" adds just "HvUpdate.so"). Size counts the
// terminator: "/a/bc" needs 6 and fits, "/a/bcd" needs 7 and is refused.
TEST(JoinUpdatePath, JoinsWithSlashesAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* folder;
    const char* file;
    size_t size;
    const char* expected;  // null: refused
  } cases[] = {
      {"/opt/velmora", "HvUpdate.so", 1024, "/opt/velmora/HvUpdate.so"},
      {"/opt/velmora/", "HvUpdate.so", 1024, "/opt/velmora/HvUpdate.so"},
      {"/opt/velmora\\", "HvUpdate.so", 1024, "/opt/velmora/HvUpdate.so"},
      {"/opt/velmora", "\\HvUpdate.so", 1024, "/opt/velmora/HvUpdate.so"},
      {"/opt/velmora", "sub\\dir/HvUpdate.so", 1024, "/opt/velmora/HvUpdate.so"},
      {"HTTP://Server\\path", "ovuinfo.ini", 1024, "HTTP://Server/path/ovuinfo.ini"},
      {"https://server/a/", "x", 1024, "https://server/a/x"},
      {"\\\\server\\share", "x", 1024, "//server/share/x"},
      {"", "x", 1024, "/x"},
      {"/a", "bc", 6, "/a/bc"},
      {"/a", "bcd", 6, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " + " + c.file);
    std::string joined = "stale";
    EXPECT_EQ(JoinUpdatePath(c.folder, c.file, c.size, joined), c.expected != nullptr);
    // A refused join clears the output to "" instead of leaving "stale".
    EXPECT_EQ(joined, c.expected != nullptr ? c.expected : "");
  }
}

}  // namespace
