// The patch program: mendtool INSTALL_FOLDER DOWNLOAD_FOLDER installs a complete download through
// mendkit.so from its own folder. Exit code 0; 1 when the installation failed and nothing was
// changed; 64 for bad use; 65 when the library cannot be loaded.
#include <dlfcn.h>

#include <string>

#include "mendkit.h"
#include "platform/identity.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  std::string library = platform::ModuleFolder() + MEND_LIBRARY_FILE;
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return 65;
  auto install = reinterpret_cast<MEND_INSTALL>(::dlsym(handle, MEND_INSTALL_ENTRY));
  int result = install == nullptr ? 65 : install(argv[1], argv[2]);
  ::dlclose(handle);
  return result == 0 ? 0 : 1;
}
