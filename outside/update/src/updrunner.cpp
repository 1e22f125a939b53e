// The update agent: updrunner WORKFOLDER LANG ACTION FLAG, started from the installation's work
// folder. It takes the update mutex (waiting up to 60 s, since the service that started it may
// still hold it) and keeps it for its whole run. "Download" fetches what the update source lists
// as newer than the installed version into the installation's "Download" folder and then has
// mendtool install it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "SourceFetch.h"
#include "UpdateSource.h"
#include "platform/identity.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Registry key from which the update source (OVUSource), the installed Version and the product id
// (OVUID) are read.
constexpr char kProductKey[] = "SOFTWARE\\Halvard\\Halvard Velmora\\CurrentVersion";
constexpr char kLogFile[] = "updrunner.log";
constexpr char kPrefsFile[] = "updprefs.ini";
constexpr char kPatchProgram[] = "mendtool";
constexpr char kDownloadFolder[] = "Download";
// How long main waits for a mutex that another process already holds before it gives up with
// kMutexBusy.
constexpr uint32_t kMutexPatienceMs = 60000;
// Product id passed to ParseUpdateSource when the registry has no OVUID value of type REG_DWORD.
constexpr uint32_t kDefaultProductId = 194;

// Exit codes, also logged.
enum Result : int {
  kDone = 0,
  kBadArguments = 1,
  kMutexBusy = 2,
  kNoSource = 3,
  kSourceFailed = 4,
  kDownloadFailed = 5,
  kInstallFailed = 6,
};

// Folder of this program, set first in main and joined directly to file names, so it must end with
// the separator.
std::string g_programFolder;

// Opens the log in append mode for each line, so every logged line is flushed and closed before
// the next step runs.
void Log(const std::string& line) {
  std::ofstream log(g_programFolder + kLogFile, std::ios::app);
  log << line << '\n';
}

// A missing key, a failed query, a value that is not REG_SZ, or an empty string all yield
// fallback. The size passed is one less than the buffer, so the zero-filled last byte always ends
// the text.
std::string RegistryText(const char* name, const std::string& fallback) {
  platform::RegKey key;
  if (platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE, kProductKey, 0, platform::KEY_READ, &key) != 0) {
    return fallback;
  }
  char buffer[1024] = {};
  uint32_t size = sizeof buffer - 1;
  uint32_t type = 0;
  if (platform::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer), &size) != 0 ||
      type != platform::REG_SZ || buffer[0] == '\0') {
    return fallback;
  }
  return buffer;
}

// Answers fallback unless the value exists and is a REG_DWORD; the value is read straight into a
// 32-bit integer.
uint32_t RegistryNumber(const char* name, uint32_t fallback) {
  platform::RegKey key;
  uint32_t value = 0, size = sizeof value, type = 0;
  if (platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE, kProductKey, 0, platform::KEY_READ, &key) != 0 ||
      platform::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size) != 0 ||
      type != platform::REG_DWORD) {
    return fallback;
  }
  return value;
}

// The names the agent may write, one a line.
std::set<std::string> AllowedNames() {
  // Trailing CR and spaces are trimmed, and lines starting with '#' or failing IsPlainFileName are
  // skipped. A missing name file gives an empty set, so Download then refuses every listed file.
  std::set<std::string> names;
  std::ifstream store(g_programFolder + HVU_NAME_FILE);
  for (std::string line; std::getline(store, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line.front() != '#' && hvu::IsPlainFileName(line)) names.insert(line);
  }
  return names;
}

// Lower-case hex of the SHA-256 digest, two characters per byte (64 in all), compared with the
// hash listed in the update source.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += platform::StringFormatA("%02x", digest[i]);
  return hex;
}

// Writes the file through a temporary name and renames it only when complete.
bool WriteWhole(const std::string& folder, const std::string& name, const std::string& data) {
  // The folder must end with '/'. For example, folder "/opt/app/Download/" and name "a.so" give
  // the temporary file "/opt/app/Download/.a.so.part".
  std::string temporary = folder + "." + name + ".part";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A single write must take all bytes. fsync runs before the rename, so the final name never
  // points at data that is not yet on disk.
  bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  // On any failure the temporary file is deleted and the target name is left as it was.
  if (!written || ::rename(temporary.c_str(), (folder + name).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

int Install(const std::string& installFolder, const std::string& downloadFolder) {
  std::string commandLine = "\"" + g_programFolder + kPatchProgram + "\" \"" + installFolder + "\" \"" +
                            downloadFolder + "\"";
  pid_t pid = -1;
  // Runs mendtool from this program's folder with both folders quoted. A failed launch, a signal,
  // or any non-zero exit (mendtool's 1, 64 or 65) all become kInstallFailed.
  if (platform::LaunchProcess(g_programFolder + kPatchProgram, commandLine, {}, &pid) != 0) return kInstallFailed;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return kInstallFailed;
  return kDone;
}

int Download(const std::string& installFolder) {
  std::string source = RegistryText("OVUSource", "");
  if (source.empty()) return kNoSource;
  HVU_VERSION installed{};
  // The installed version defaults to "1.0.0" when the registry has none, and is parsed with four
  // components.
  hvu::ParseVersion(RegistryText("Version", "1.0.0"), installed, 4);
  hvu::FetchSettings settings;
  settings.trustFile = g_programFolder + HVU_TRUST_FILE;
  std::string profile;
  if (hvu::FetchSourceFile(source, HVU_SOURCE_INFO_FILE, settings, hvu::kMaxProfileBytes, profile) != 0) {
    return kSourceFailed;
  }
  hvu::SourceEntry entry;
  if (hvu::ParseUpdateSource(profile, RegistryNumber("OVUID", kDefaultProductId), entry) != hvu::SourceParse::Ok) {
    return kSourceFailed;
  }
  // A listed version equal to or older than the installed one ends the run with kDone, and nothing
  // is fetched.
  if (hvu::CompareVersions(entry.version, installed) <= 0) {
    Log("up to date");
    return kDone;
  }
  std::set<std::string> allowed = AllowedNames();
  // Every name is checked before anything is fetched, so a refused entry leaves the Download
  // folder untouched.
  for (const hvu::SourceFile& file : entry.files) {
    if (!allowed.contains(file.name)) {
      Log("refused name " + file.name);
      return kSourceFailed;
    }
  }
  std::string downloadFolder = installFolder + kDownloadFolder + "/";
  ::mkdir(downloadFolder.c_str(), 0755);
  std::string manifest;
  for (const hvu::SourceFile& file : entry.files) {
    std::string data;
    // Each fetch is capped at the listed size, then checked against both that size and the listed
    // hash before it is written.
    if (hvu::FetchSourceFile(source, file.name, settings, file.size, data) != 0 || data.size() != file.size ||
        Sha256Hex(data) != file.sha256 || !WriteWhole(downloadFolder, file.name, data)) {
      Log("download failed " + file.name);
      return kDownloadFailed;
    }
    manifest += file.name + "\n";
  }
  // update.lst is written only after every file has been verified and written, so mendtool never
  // sees a list naming incomplete files.
  if (!WriteWhole(downloadFolder, "update.lst", manifest)) return kDownloadFailed;
  Log("downloaded " + std::to_string(entry.files.size()));
  // An [Update] Install=0 entry in updprefs.ini stops after the download; when the entry is
  // absent, it defaults to installing.
  if (platform::GetPrivateProfileIntA("Update", "Install", 1, (g_programFolder + kPrefsFile).c_str()) == 0) {
    return kDone;
  }
  return Install(installFolder, downloadFolder);
}

}  // namespace

int main(int argc, char** argv) {
  g_programFolder = platform::ModuleFolder();
  std::string commandLine = std::string("\"") + argv[0] + "\"";
  for (int i = 1; i < argc; ++i) commandLine += std::string(" ") + argv[i];
  Log(commandLine);
  // At least four arguments are required, but only argv[3], the action, is used.
  if (argc < 4) return kBadArguments;

  // Creates the mutex as its owner. When it already existed, ownership must be won by waiting, or
  // the run stops here.
  auto mutex = platform::NamedMutex::Create(HVU_UPDATE_MUTEX_NAME, true);
  if (!mutex || (platform::GetLastError() == platform::ERROR_ALREADY_EXISTS &&
                 mutex->Wait(kMutexPatienceMs) != platform::WAIT_OBJECT_0)) {
    Log("result " + std::to_string(kMutexBusy));
    return kMutexBusy;
  }
  // The work folder's parent is the installation.
  std::string installFolder = g_programFolder.substr(0, g_programFolder.size() - 1);
  // Drops the trailing '/' and cuts after the last one, e.g. "/opt/app/work/" becomes
  // "/opt/app/work" and then "/opt/app/".
  installFolder = installFolder.substr(0, installFolder.rfind('/') + 1);
  // "Download" is the only action; any other value is answered with kBadArguments.
  int result = std::string(argv[3]) == "Download" ? Download(installFolder) : kBadArguments;
  Log("result " + std::to_string(result));
  mutex->Release();
  return result;
}
