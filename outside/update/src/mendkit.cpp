#include "mendkit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "UpdateSource.h"

namespace {

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Copies source to target with mode; answers 0 or errno, leaving no partial target.
int CopyFile(const std::string& source, const std::string& target, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return error;
  }
  int error = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || ::write(out, buffer, static_cast<size_t>(n)) != n) {
      error = errno != 0 ? errno : EIO;
      break;
    }
  }
  if (error == 0 && (::fchmod(out, mode) != 0 || ::fsync(out) != 0)) error = errno;
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(target.c_str());
  return error;
}

struct Step {
  std::string name;
  bool hadOld = false;
  bool replaced = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int MendInstall(const char* installFolder,
                                                                   const char* downloadFolder) {
  std::string install = WithSlash(installFolder);
  std::string download = WithSlash(downloadFolder);
  std::vector<Step> steps;
  std::ifstream manifest(download + "update.lst");
  for (std::string name; std::getline(manifest, name);) {
    if (!hvu::IsPlainFileName(name)) return EINVAL;
    steps.push_back({name});
  }
  if (steps.empty()) return ENOENT;

  // Stage every new file beside its target first, so that the swap below cannot fail on a copy.
  int error = 0;
  for (Step& step : steps) {
    // A replaced file keeps its mode; a new one takes the download's.
    struct stat existing {};
    step.hadOld = ::stat((install + step.name).c_str(), &existing) == 0;
    if (!step.hadOld && ::stat((download + step.name).c_str(), &existing) != 0) {
      error = errno;
      break;
    }
    mode_t mode = existing.st_mode & 07777;
    error = CopyFile(download + step.name, install + "." + step.name + ".new", mode);
    if (error != 0) break;
  }
  for (size_t i = 0; error == 0 && i < steps.size(); ++i) {
    Step& step = steps[i];
    std::string target = install + step.name;
    if (step.hadOld && ::rename(target.c_str(), (target + ".bak").c_str()) != 0) error = errno;
    if (error == 0 && ::rename((install + "." + step.name + ".new").c_str(), target.c_str()) != 0) {
      error = errno;
      if (step.hadOld) ::rename((target + ".bak").c_str(), target.c_str());
    }
    step.replaced = error == 0;
  }
  if (error != 0) {
    for (const Step& step : steps) {
      std::string target = install + step.name;
      if (step.replaced) {
        if (step.hadOld) {
          ::rename((target + ".bak").c_str(), target.c_str());
        } else {
          ::unlink(target.c_str());
        }
      }
      ::unlink((install + "." + step.name + ".new").c_str());
    }
  }
  return error;
}
