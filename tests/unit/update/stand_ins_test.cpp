// The update source's profile parser, and the update agent with its patch program run as the
// service starts them, from a work folder inside a temporary installation.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "UpdateSource.h"
#include "peer_process.h"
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
using velmora::test::ModeOf;
using velmora::test::WriteFile;

// Product key the fixture's registry values are written under.
constexpr char16_t kProductKey[] = u"SOFTWARE\\Halvard\\Halvard Velmora\\CurrentVersion";
// A well-formed lower-case digest of 64 hex characters, used beside size 0 wherever only the
// profile's form matters.
const std::string kDigestOfNothing = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(UpdateSource, ReadsTheProductsSection) {
  const std::string profile =
      "; offered updates\r\n"
      "[193]\nVersion=9.9\n"
      "[ 194 ]\r\n"
      "version = 1.10.2\r\n"
      "File1 = Corvane , 0 , " + kDigestOfNothing + "\r\n"
      "FILE2=BlackList.xml,12," + kDigestOfNothing + "\n"
      "File4=skipped," + "0," + kDigestOfNothing + "\n"
      "Version=7.7\n"
      "[194]\nVersion=8.8\n";
  hvu::SourceEntry entry;
  // Only the first matching section counts: "[ 194 ]" matches despite its spaces, keys match in
  // any case, and values are trimmed. The later "Version=7.7" and the second [194] are ignored, as
  // are [193] and the ';' line.
  ASSERT_EQ(hvu::ParseUpdateSource(profile, 194, entry), hvu::SourceParse::Ok);
  EXPECT_EQ(entry.version.major, 1u);
  EXPECT_EQ(entry.version.minor, 10u);
  EXPECT_EQ(entry.version.build, 2u);
  ASSERT_EQ(entry.files.size(), 2u);  // File3 is missing, so File4 is not read
  EXPECT_EQ(entry.files[0].name, "Corvane");
  EXPECT_EQ(entry.files[1].size, 12u);
  EXPECT_EQ(entry.files[1].sha256, kDigestOfNothing);
}

TEST(UpdateSource, RefusesWhatItCannotTrust) {
  struct Case {
    const char* what;
    std::string profile;
    hvu::SourceParse expected;
  } cases[] = {
      {"no section", "[195]\nVersion=1\n", hvu::SourceParse::NoSection},
      {"empty", "", hvu::SourceParse::NoSection},
      {"no version", "[194]\nFile1=a,0," + kDigestOfNothing, hvu::SourceParse::BadVersion},
      {"four numbers", "[194]\nVersion=1.2.3.4", hvu::SourceParse::BadVersion},
      {"a letter", "[194]\nVersion=1.2a", hvu::SourceParse::BadVersion},
      {"a path", "[194]\nVersion=1\nFile1=../Corvane,0," + kDigestOfNothing, hvu::SourceParse::BadFile},
      {"a folder", "[194]\nVersion=1\nFile1=bin/Corvane,0," + kDigestOfNothing, hvu::SourceParse::BadFile},
      {"a backslash", "[194]\nVersion=1\nFile1=bin\\x,0," + kDigestOfNothing, hvu::SourceParse::BadFile},
      {"dot dot", "[194]\nVersion=1\nFile1=..,0," + kDigestOfNothing, hvu::SourceParse::BadFile},
      {"no size", "[194]\nVersion=1\nFile1=a,," + kDigestOfNothing, hvu::SourceParse::BadFile},
      {"a negative size", "[194]\nVersion=1\nFile1=a,-1," + kDigestOfNothing, hvu::SourceParse::BadFile},
      {"a size past the bound", "[194]\nVersion=1\nFile1=a,268435457," + kDigestOfNothing, hvu::SourceParse::BadFile},
      {"an upper-case digest", "[194]\nVersion=1\nFile1=a,0,E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
       hvu::SourceParse::BadFile},
      {"a short digest", "[194]\nVersion=1\nFile1=a,0,e3b0", hvu::SourceParse::BadFile},
      {"two fields", "[194]\nVersion=1\nFile1=a,0", hvu::SourceParse::BadFile},
  };
  // Every refusal leaves files empty, so no partly read list survives a failed parse.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hvu::SourceEntry entry;
    EXPECT_EQ(hvu::ParseUpdateSource(c.profile, 194, entry), c.expected);
    EXPECT_TRUE(entry.files.empty());
  }
}

// Lower-case hex via %02x matches the form the parser accepts, so offered digests compare equal to
// the agent's.
std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += platform::StringFormatA("%02x", digest[i]);
  return hex;
}

class AgentTest : public ::testing::Test {
 protected:
  // Stages the agent and its companion files in Temp, the way the service copies them there, plus
  // an old service binary with mode 0750 so the test can check that the mode survives replacement.
  void SetUp() override {
    m_install = env.Root() + "/install/";
    m_source = env.Root() + "/source/";
    fs::create_directories(m_install + "Temp");
    fs::create_directories(m_source);
    for (const char* name : {"updrunner", "mendtool", "mendkit.so", "namestore.db", "sigstore.db", "updprefs.ini"}) {
      fs::copy_file(std::string(VELMORA_DIST_DIR) + "/" + name, m_install + "Temp/" + name);
    }
    WriteFile(m_install + "Corvane", "old service");
    fs::permissions(m_install + "Corvane", static_cast<fs::perms>(0750));
    velmora::test::PutProductKey(kProductKey);
    // The source path ends in a slash, and the agent reads ovuinfo.ini from it.
    PutText(kProductKey, u"OVUSource", platform::Utf8ToUtf16(m_source));
  }

  // Offers files (name, content) as version 2.0 of product 194.
  void Offer(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string profile = "[194]\nVersion=2.0\n";
    // Files are numbered from 1 with no gaps, since the parser stops at the first missing number.
    // Each entry carries the real size and digest of its content, so only a deliberate change
    // fails the check.
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& [name, content] = files[i];
      WriteFile(m_source + name, content);
      profile += "File" + std::to_string(i + 1) + "=" + name + "," + std::to_string(content.size()) + "," +
                 Sha256(content) + "\n";
    }
    WriteFile(m_source + "ovuinfo.ini", profile);
  }

  pid_t StartAgent() {
    // The same arguments the service passes, as the launcher test's log shows.
    return velmora::test::LaunchProgram(m_install + "Temp/updrunner", "Temp 1 Download 0");
  }

  int RunAgent() { return Wait(StartAgent()); }

  static int Wait(pid_t pid) {
    int status = 0;
    // Gives -1 when waitpid fails or the agent did not exit normally, otherwise its exit code.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  velmora::test::ScopedTestEnvironment env;
  std::string m_install, m_source;
};

// The files land in Download first and then replace those in the installation, the replaced
// service is kept as Corvane.bak with its mode, and the log ends with "downloaded 2" and "result
// 0".
TEST_F(AgentTest, DownloadsANewerVersionAndInstallsItKeepingTheOldFiles) {
  Offer({{"Corvane", "new service"}, {"BlackList.xml", "<list/>"}});
  ASSERT_EQ(RunAgent(), 0);
  EXPECT_EQ(ReadFile(m_install + "Download/Corvane"), "new service");
  EXPECT_EQ(ReadFile(m_install + "Corvane"), "new service");
  EXPECT_EQ(ModeOf(m_install + "Corvane"), 0750u);
  EXPECT_EQ(ReadFile(m_install + "Corvane.bak"), "old service");
  EXPECT_EQ(ReadFile(m_install + "BlackList.xml"), "<list/>");
  EXPECT_EQ(ReadFile(m_install + "Temp/updrunner.log"),
            "\"" + m_install + "Temp/updrunner\" Temp 1 Download 0\ndownloaded 2\nresult 0\n");

  // The same version again is up to date.
  ASSERT_EQ(RunAgent(), 0);
  // With the installed Version equal to the offered 2.0, the next run logs "up to date".
  PutText(kProductKey, u"Version", u"2.0");
  ASSERT_EQ(RunAgent(), 0);
  EXPECT_NE(ReadFile(m_install + "Temp/updrunner.log").find("up to date"), std::string::npos);
}

TEST_F(AgentTest, RefusesUnlistedNamesAndFilesThatDoNotMatch) {
  Offer({{"Corvane", "new service"}, {"evil.sh", "rm -rf"}});
  // An unlisted name refuses the whole offer with 4 before anything is downloaded, even the listed
  // Corvane.
  EXPECT_EQ(RunAgent(), 4);
  EXPECT_FALSE(fs::exists(m_install + "Download/Corvane"));

  Offer({{"Corvane", "new service"}});
  WriteFile(m_source + "Corvane", "tampered service");  // same size, other digest
  // The same size with another digest gives 5; the installed file stays as it was, and Download is
  // left absent or empty.
  EXPECT_EQ(RunAgent(), 5);
  EXPECT_EQ(ReadFile(m_install + "Corvane"), "old service");
  EXPECT_TRUE(!fs::exists(m_install + "Download") || fs::is_empty(m_install + "Download"));
}

TEST_F(AgentTest, AFailedInstallPutsTheReplacedFilesBack) {
  Offer({{"Corvane", "new service"}, {"BlackList.xml", "<list/>"}});
  WriteFile(m_install + "BlackList.xml", "old list");
  // The old list cannot be set aside, after the service was already replaced.
  fs::create_directories(m_install + "BlackList.xml.bak/in-the-way");
  EXPECT_EQ(RunAgent(), 6);
  EXPECT_EQ(ReadFile(m_install + "Corvane"), "old service");
  EXPECT_EQ(ModeOf(m_install + "Corvane"), 0750u);
  EXPECT_EQ(ReadFile(m_install + "BlackList.xml"), "old list");
  EXPECT_FALSE(fs::exists(m_install + "Corvane.bak"));
  EXPECT_FALSE(fs::exists(m_install + ".Corvane.new"));
}

TEST_F(AgentTest, WaitsForTheUpdateMutexAndHoldsItForItsRun) {
  Offer({{"Corvane", "new service"}});
  pid_t agent;
  {
    velmora::test::PeerProcess holder("platform_object_peer", {"mutex-hold", HVU_UPDATE_MUTEX_NAME});
    ASSERT_EQ(holder.ReadLine(), "owned");
    agent = StartAgent();
    ASSERT_TRUE(velmora::test::WaitUntil([&] { return !ReadFile(m_install + "Temp/updrunner.log").empty(); }));
    // WNOHANG returning 0 means the agent is still running: it has logged its start but waits on
    // the mutex, and has downloaded nothing.
    EXPECT_EQ(::waitpid(agent, nullptr, WNOHANG), 0) << "the agent went on without the mutex";
    EXPECT_FALSE(fs::exists(m_install + "Download/Corvane"));
    // Ending the holder frees the mutex, and the agent then completes the install.
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
  }
  EXPECT_EQ(Wait(agent), 0);
  EXPECT_EQ(ReadFile(m_install + "Corvane"), "new service");

  // A slow https source keeps the agent, and so the mutex, busy.
  velmora::test::HeldHttpsSource source;
  ASSERT_TRUE(source.Start(env.Root()));
  // Overwrites the staged sigstore.db with the server's certificate, so the agent trusts the held
  // https source.
  fs::copy_file(source.CertificateFile(), m_install + "Temp/sigstore.db", fs::copy_options::overwrite_existing);
  PutText(kProductKey, u"OVUSource", platform::Utf8ToUtf16(source.Address()));
  agent = StartAgent();
  // While the source holds its reply, the agent is stuck mid-run and must still hold the mutex;
  // after Release it finishes and the mutex is free again.
  EXPECT_TRUE(velmora::test::WaitUntil(velmora::test::UpdateMutexHeldElsewhere));
  source.Release();
  EXPECT_EQ(Wait(agent), 0);
  EXPECT_FALSE(velmora::test::UpdateMutexHeldElsewhere());
}

}  // namespace
