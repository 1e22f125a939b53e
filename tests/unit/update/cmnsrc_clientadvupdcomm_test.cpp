/*
 * Tests the client side of the advanced update: CUpdateGuard's wait on the named update mutex
 * against another process, copying the agent's module files into the installation's Temp folder
 * and starting the agent there, and CheckOVULatestVersion, which reads the source address from the
 * registry, reads the source's profile through the update library and compares the offered version
 * with the installed one. Each test runs in a ScopedTestEnvironment, and VersionCheckTest holds
 * its own library reference so the check's loads and releases can be counted.
 */
#include "cmnsrc_clientadvupdcomm.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "HvUpdateLoader.h"
#include "kavo_RegData.h"
#include "peer_process.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/text.h"
#include "registry_values.h"
#include "test_env.h"
#include "update_test_support.h"

namespace {

namespace fs = std::filesystem;
using velmora::test::PutDword;
using velmora::test::PutText;
using velmora::test::ReadFile;
using velmora::test::ScopedTestEnvironment;
using velmora::test::ModeOf;
using velmora::test::WriteFile;

const std::string kDist = VELMORA_DIST_DIR;

// ---- the update guard ----

TEST(UpdateGuard, ReportsAnotherAgentWithoutTakingTheMutex) {
  // While no process has ever created the mutex, the wait fails outright instead of creating and
  // owning it.
  ScopedTestEnvironment env;
  {
    CUpdateGuard guard;
    EXPECT_EQ(guard.CatchGuard(), platform::WAIT_FAILED);  // no agent has ever created it
    EXPECT_FALSE(guard.Owned());
  }
  // The peer process creates and holds the mutex, and prints "owned" once it does.
  velmora::test::PeerProcess agent("platform_object_peer", {"mutex-hold", HVU_UPDATE_MUTEX_NAME});
  ASSERT_EQ(agent.ReadLine(), "owned");
  {
    CUpdateGuard guard;
    EXPECT_EQ(guard.CatchGuard(), platform::WAIT_TIMEOUT);
    EXPECT_FALSE(guard.Owned());
    // Releasing a guard that never took the mutex must not free the peer's hold, as the next
    // guard's timeout shows.
    guard.ReleaseGuard();
  }
  // The peer still owns it after the guard closed its handle.
  CUpdateGuard again;
  EXPECT_EQ(again.CatchGuard(), platform::WAIT_TIMEOUT);
  // Closing the peer's input lets it release the mutex and exit with 0.
  agent.CloseInput();
  EXPECT_EQ(agent.Wait(), 0);
}

TEST(UpdateGuard, OwnsAFreeMutexUntilItEnds) {
  ScopedTestEnvironment env;
  // Created without taking ownership, so the guard can take it and this handle can then probe it.
  auto existing = platform::NamedMutex::Create(HVU_UPDATE_MUTEX_NAME, false);
  ASSERT_TRUE(existing);
  {
    CUpdateGuard guard;
    EXPECT_EQ(guard.CatchGuard(), platform::WAIT_OBJECT_0);
    EXPECT_TRUE(guard.Owned());
    // A zero wait times out while the guard owns the mutex and succeeds once the guard is gone, so
    // the guard's end releases it.
    EXPECT_EQ(existing->Wait(0), platform::WAIT_TIMEOUT);
  }
  EXPECT_EQ(existing->Wait(0), platform::WAIT_OBJECT_0);
  existing->Release();
}

// ---- copying the agent and starting it ----

class ManualUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = env.Root() + "/install";
    fs::create_directory(m_folder);
    // Only the module files present in the build are copied; a missing one shows up when the copy
    // under test fails.
    for (const char* name : kOVUModuleFiles) {
      if (fs::exists(kDist + "/" + name)) fs::copy_file(kDist + "/" + name, m_folder + "/" + name);
    }
    // Their own issues stage these two; any file of the name serves here.
    WriteFile(m_folder + "/CorvaneUI", "#!/bin/sh\n");
    fs::permissions(m_folder + "/CorvaneUI", static_cast<fs::perms>(0750));
    WriteFile(m_folder + "/SrvCtl.so", "library");
    fs::permissions(m_folder + "/SrvCtl.so", static_cast<fs::perms>(0640));
    velmora::test::PutProductKey(kProductKeyPath);
    ASSERT_EQ(g_RegData.Initial(), 0u);
    // The product key written above must initialise the registration data with language 0.
    ASSERT_EQ(g_RegData.GetLanguageID(), 0u);
  }

  std::u16string Folder() const { return platform::Utf8ToUtf16(m_folder); }
  // With no name, this gives the Temp folder itself, with a trailing slash.
  std::string Temp(const char* name = "") const { return m_folder + "/Temp/" + name; }

  ScopedTestEnvironment env;
  std::string m_folder;
};

// An older updprefs.ini is overwritten, no dot-named temporary file may remain, and the entry
// count must equal the module list, so nothing extra is copied. Modes are kept, as 0750 for
// CorvaneUI shows.
TEST_F(ManualUpdateTest, CopiesTheNineFilesWithTheirModesOverOlderCopies) {
  fs::create_directory(Temp());
  WriteFile(Temp("updprefs.ini"), "older copy");
  ASSERT_TRUE(CopyOVUModuleFile(Folder()));
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(Temp())) {
    ++entries;
    EXPECT_EQ(entry.path().filename().string().front() == '.', false) << "a temporary file stayed behind";
  }
  EXPECT_EQ(entries, std::size(kOVUModuleFiles));
  for (const char* name : kOVUModuleFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(Temp(name)), ReadFile(m_folder + "/" + name));
    EXPECT_EQ(ModeOf(Temp(name)), ModeOf(m_folder + "/" + name));
  }
  EXPECT_EQ(ModeOf(Temp("CorvaneUI")), 0750u);
}

TEST_F(ManualUpdateTest, StopsAtAMissingFileAndKeepsOlderCopiesOfAFailedOne) {
  fs::remove(m_folder + "/mendkit.so");
  // The copy stops at the first failure: mendtool, earlier in the list, is copied, but mendkit.so
  // and HvUpdate.so after it are not.
  EXPECT_FALSE(CopyOVUModuleFile(Folder()));
  EXPECT_TRUE(fs::exists(Temp("mendtool")));
  EXPECT_FALSE(fs::exists(Temp("mendkit.so")));
  EXPECT_FALSE(fs::exists(Temp("HvUpdate.so")));

  // A source that fails while it is read leaves the older copy whole.
  WriteFile(Temp("mendkit.so"), "older copy");
  // A folder in place of the source makes it fail while read; the older copy stays whole, so the
  // destination is not written before the source was read in full.
  fs::create_directory(m_folder + "/mendkit.so");
  EXPECT_FALSE(CopyOVUModuleFile(Folder()));
  EXPECT_EQ(ReadFile(Temp("mendkit.so")), "older copy");
  for (const auto& entry : fs::directory_iterator(Temp())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "a temporary file stayed behind";
  }
}

TEST_F(ManualUpdateTest, APathPastItsLimitFailsInsteadOfNamingAnotherFile) {
  // Folder plus kOVUCopyPathChars more characters exceeds the path buffer, and both functions
  // refuse instead of cutting the path short.
  std::u16string longFolder = Folder() + u"/" + std::u16string(kOVUCopyPathChars, u'x');
  EXPECT_FALSE(CopyOVUModuleFile(longFolder));
  EXPECT_FALSE(LaunchUpdater(longFolder));
}

TEST_F(ManualUpdateTest, StartsTheAgentFromTempWithTheDownloadCommandLine) {
  ASSERT_TRUE(CopyOVUModuleFile(Folder()));
  ASSERT_TRUE(LaunchUpdater(Folder()));
  // Without "OVUSource" the agent logs its command line and ends with its "no source" result.
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return ReadFile(Temp("updrunner.log")).find("result") != std::string::npos; }));
  // The log shows the agent was started from Temp, with its quoted path followed by the "Temp 1
  // Download 0" arguments.
  EXPECT_EQ(ReadFile(Temp("updrunner.log")), "\"" + m_folder + "/Temp/updrunner\" Temp 1 Download 0\nresult 3\n");

  fs::remove(Temp("updrunner"));
  // Once the copied agent is gone, the launch reports failure.
  EXPECT_FALSE(LaunchUpdater(Folder()));
}

// ---- the version check ----

class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_library = env.Root() + "/library";
    m_source = env.Root() + "/source";
    fs::create_directory(m_library);
    fs::create_directory(m_source);
    fs::copy_file(kDist + "/HvUpdate.so", m_library + "/HvUpdate.so");
    velmora::test::PutProductKey(kProductKeyPath);
    ASSERT_EQ(g_RegData.Initial(), 0u);
    // The check's own loads then only add references to this one.
    ASSERT_EQ(LoadUpdateLibrary(m_library.c_str(), nullptr), kUpdLoaded);
  }
  void TearDown() override { FreeUpdateLibrary(); }

  // Writes the profile the source folder offers, replacing any earlier one.
  void Offer(const std::string& profile) { WriteFile(m_source + "/ovuinfo.ini", profile); }

  ScopedTestEnvironment env;
  std::string m_library, m_source;
};

// Major and minor are compared as numbers: 1.10 is newer than 1.9. The build is ignored, since
// 1.2.7 is not needed over 1.2 and 1.0.5 not over 1.0.0.1. Without a Version value it behaves here
// like 1.0: 1.1 is needed, 1.0.9 is not.
TEST_F(VersionCheckTest, ComparesMajorAndMinorAsNumbers) {
  PutText(kProductKeyPath, u"OVUSource", platform::Utf8ToUtf16(m_source));
  struct Case {
    const char16_t* installed;  // null: no "Version" value
    const char* offered;
    uint32_t needed;
    const char16_t* text;
  } cases[] = {
      {u"1.9", "1.10", 1, u"1.10.0"},  {u"1.2", "1.3", 1, u"1.3.0"},   {u"1.2", "1.2.7", 0, u"1.2.7"},
      {u"2.0", "1.9", 0, u"1.9.0"},    {u"1.0.0.1", "1.0.5", 0, u"1.0.5"}, {nullptr, "1.1", 1, u"1.1.0"},
      {nullptr, "1.0.9", 0, u"1.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    if (c.installed != nullptr) {
      PutText(kProductKeyPath, u"Version", c.installed);
    } else {
      platform::RegKey key;
      ASSERT_EQ(platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, kProductKeyPath, 0, platform::KEY_ALL_ACCESS, &key), 0u);
      // Deleting the value gives the case where no installed version is recorded.
      platform::RegDeleteValueW(key, u"Version");
    }
    Offer(std::string("[194]\nVersion=") + c.offered + "\n");
    std::u16string server;
    uint32_t needed = 7;
    // The offered text always comes back with three fields, as "1.10" gives "1.10.0".
    EXPECT_EQ(CheckOVULatestVersion(server, needed), 0);
    EXPECT_EQ(needed, c.needed);
    EXPECT_EQ(server, c.text);
  }
  // Back to the single reference from SetUp, so each check released what it loaded.
  EXPECT_EQ(UpdateLibraryReferences(), 1);
}

// A missing OVUSource gives -1, a folder without a profile gives SOURCE_UNREACHABLE, an OVUID of
// 195 with only a [194] section gives BAD_SOURCE, and ftp gives UNSUPPORTED_SOURCE. None of them
// touches the outputs.
TEST_F(VersionCheckTest, FailuresLeaveTheOutputsAlone) {
  std::u16string server = u"unchanged";
  uint32_t needed = 7;
  EXPECT_EQ(CheckOVULatestVersion(server, needed), -1);  // no "OVUSource"
  PutText(kProductKeyPath, u"OVUSource", platform::Utf8ToUtf16(m_source));
  EXPECT_EQ(CheckOVULatestVersion(server, needed), static_cast<int32_t>(HVU_STATUS_SOURCE_UNREACHABLE));
  Offer("[194]\nVersion=2.0\n");
  PutDword(kProductKeyPath, u"OVUID", 195);
  EXPECT_EQ(CheckOVULatestVersion(server, needed), static_cast<int32_t>(HVU_STATUS_BAD_SOURCE));
  PutText(kProductKeyPath, u"OVUSource", u"ftp://127.0.0.1/updates");
  EXPECT_EQ(CheckOVULatestVersion(server, needed), static_cast<int32_t>(HVU_STATUS_UNSUPPORTED_SOURCE));
  // An address longer than its conversion buffer is not cut into another one.
  PutText(kProductKeyPath, u"OVUSource", u"/" + std::u16string(600, u'x'));
  EXPECT_EQ(CheckOVULatestVersion(server, needed), -1);
  EXPECT_EQ(server, u"unchanged");
  EXPECT_EQ(needed, 7u);

  // With the library freed and the current folder empty, the check's own load finds nothing.
  FreeUpdateLibrary();
  fs::path saved = fs::current_path();
  fs::current_path(env.Root());
  PutText(kProductKeyPath, u"OVUSource", platform::Utf8ToUtf16(m_source));
  EXPECT_EQ(CheckOVULatestVersion(server, needed), static_cast<int32_t>(HVU_STATUS_LIBRARY_UNAVAILABLE));
  fs::current_path(saved);
}

TEST_F(VersionCheckTest, AnHttpsSourceIsReadOnlyWhenItsPeerIsTrusted) {
  velmora::test::TlsEchoServer server;
  ASSERT_TRUE(server.Start(env.Root(), [](httplib::SSLServer& https) {
    https.Get("/updates/ovuinfo.ini", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("[194]\r\nVersion = 3.1\r\n", "text/plain");
    });
  }));
  PutText(kProductKeyPath, u"OVUSource",
          platform::Utf8ToUtf16("https://127.0.0.1:" + std::to_string(server.Port()) + "/updates"));
  std::u16string text;
  uint32_t needed = 7;
  // Until the server's certificate is in sigstore.db beside the library, the https peer is not
  // trusted and nothing is read.
  EXPECT_EQ(CheckOVULatestVersion(text, needed), static_cast<int32_t>(HVU_STATUS_UNTRUSTED_SOURCE));
  fs::copy_file(server.CertificateFile(), m_library + "/sigstore.db");
  // The CRLF line ends and the spaces around '=' still parse, giving "3.1.0".
  EXPECT_EQ(CheckOVULatestVersion(text, needed), 0);
  EXPECT_EQ(text, u"3.1.0");
  EXPECT_EQ(needed, 1u);
}

}  // namespace
