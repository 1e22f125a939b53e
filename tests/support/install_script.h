// Installing the way a user does: scripts/install.sh copies the staged programs (build/dist) into
// a folder and writes the installation's values into the test's hive. A test that includes this
// names the project's folder in VELMORA_SOURCE_DIR.
#pragma once

#include <cstdlib>
#include <string>

#ifndef VELMORA_SOURCE_DIR
#error "VELMORA_SOURCE_DIR must name the project's folder"
#endif

namespace velmora::test {

// The script's exit status; options are its switches ("--no-proxy"), target may hold blanks.
inline int RunInstallScript(const std::string& target, const std::string& options = "") {
  std::string command = "\"" VELMORA_SOURCE_DIR "/scripts/install.sh\" --dist \"" VELMORA_DIST_DIR "\" " + options +
                        " \"" + target + "\" >/dev/null";
  return std::system(command.c_str());
}

}  // namespace velmora::test
