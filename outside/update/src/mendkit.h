// The patch library that mendtool loads from its own folder.
#pragma once

extern "C" {
// Installs every file named in DOWNLOAD/update.lst into INSTALL, all or nothing: each old file
// is kept as NAME.bak, and on any failure the files already replaced are put back. Answers 0 or
// an errno value.
typedef int (*MEND_INSTALL)(const char* installFolder, const char* downloadFolder);
}

#define MEND_LIBRARY_FILE "mendkit.so"
#define MEND_INSTALL_ENTRY "MendInstall"
