// A self-signed certificate for a server on this computer (names "localhost" and 127.0.0.1),
// with its private key, written as PEM files.
#pragma once

#include <string>

// false when the key or certificate cannot be made or a file cannot be written. The key file
// is readable by its owner only.
bool MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile, int validDays);
