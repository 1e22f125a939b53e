// A program folder with its own Config.ini for the backend tests: the settings are loaded from
// it as the service loads them.
#pragma once

#include <filesystem>
#include <string>

#include "AgentConfig.h"
#include "test_env.h"

namespace backend_test {

class AgentSettings {
 public:
  explicit AgentSettings(const velmora::test::ScopedTestEnvironment& env) : m_folder(env.Root() + "/app/") {
    std::filesystem::create_directories(m_folder + kConfigFolderName);
    InitConfig(m_folder);
  }
  // Replaces Config.ini with the client identifier "agent-1", further "Operation" keys and other
  // sections, and loads it.
  void Write(const std::string& operationKeys, const std::string& sections = "") const {
    velmora::test::WriteFile(ConfigFile(), "[Operation]\nGUID=agent-1\n" + operationKeys + sections);
    LoadConfig();
  }
  std::string ConfigFile() const { return m_folder + kConfigFileName; }

 private:
  std::string m_folder;
};

}  // namespace backend_test
