/*
 * MakeSelfSignedCertificate makes a P-256 key and a version 3 certificate with serial 1, a
 * one-minute backdated start, "localhost" as both subject and issuer, and the alternative names.
 * It signs the certificate with SHA-256 and then writes the key and the certificate through
 * OpenForWriting. The OpenSSL objects and files are held by unique_ptr deleters, so each early
 * return frees them.
 */
#include "SelfSignedCertificate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileClose>;

File OpenForWriting(const std::string& path, mode_t mode) {
  // The mode applies only when the file is created, and the umask still trims it. An existing file
  // keeps its permissions but is truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  File file(::fdopen(fd, "w"));
  // When fdopen fails no FILE owns the descriptor, so it is closed here.
  if (!file) ::close(fd);
  return file;
}

bool AddAlternativeNames(X509* certificate) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject, as it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (names == nullptr) return false;
  const bool added = X509_add_ext(certificate, names, -1) == 1;
  // X509_add_ext keeps its own copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(names);
  return added;
}

}  // namespace

bool MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile, int validDays) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> certificate(X509_new());
  if (!key || !certificate) return false;
  // The value 2 means X.509 version 3, the version that can carry the extension added below.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  // A minute back, so that a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
  // For 3650 days this is 3650 × 86400 = 315,360,000 seconds from now.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(validDays) * 24 * 3600);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer name is set to the subject name, which marks the certificate as self-signed.
  X509_set_issuer_name(certificate.get(), name);
  if (!AddAlternativeNames(certificate.get()) || X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
    return false;
  }
  File keyOut = OpenForWriting(keyFile, 0600);
  File certificateOut = OpenForWriting(certificateFile, 0644);
  // Both files are opened before either is written. When only the certificate file fails to open,
  // the key file has still been created, or truncated, by then.
  return keyOut && certificateOut &&
         PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
         PEM_write_X509(certificateOut.get(), certificate.get()) == 1;
}
