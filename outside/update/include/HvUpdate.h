/* The update library's interface: its entry points, the records that "HvuUpdateEx" takes and
 * the context it is given. Shared by the library, the service that loads it and the update agent.
 * On 64 bits pointers are 8 bytes at natural alignment; the static assertions below fix every
 * offset so that a change of layout fails the build on both sides. */
#ifndef VELMORA_HVUPDATE_H
#define VELMORA_HVUPDATE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's file, loaded by full path from the installation folder. */
#define HVU_LIBRARY_FILE "HvUpdate.so"

/* The system-wide mutex that an update agent holds for its whole run. */
#define HVU_UPDATE_MUTEX_NAME "Global\\KAVOCLIENT_MUTEX"

/* The two loader properties: where the library was loaded from and where updates go. */
#define HVU_PROPERTY_LIBRARY_FOLDER "UpdriftLib_FromLoader"
#define HVU_PROPERTY_UPDATE_FOLDER "UpdriftPath_FromLoader"

/* The profile file that an update source holds, and its companion databases in the folder of
 * the library (or the agent). */
#define HVU_SOURCE_INFO_FILE "ovuinfo.ini"
#define HVU_TRUST_FILE "sigstore.db"
#define HVU_NAME_FILE "namestore.db"

/* Statuses of "HvuUpdateEx". Only HVU_STATUS_SERVER_VERSION (the server's version was read and
 * filled in) means success; every other value is nonzero. */
#define HVU_STATUS_SERVER_VERSION 4u
#define HVU_STATUS_INVALID_ARGUMENT 1u  /* a null record, a count other than 1, no source text */
#define HVU_STATUS_SOURCE_UNREACHABLE 2u /* the folder or the address could not be read */
#define HVU_STATUS_UNTRUSTED_SOURCE 3u  /* the https peer failed verification */
#define HVU_STATUS_BAD_SOURCE 5u        /* the profile does not parse or lacks the product's section */
#define HVU_STATUS_UNSUPPORTED_SOURCE 6u /* neither an absolute folder nor an https:// address */
#define HVU_STATUS_NOT_SUPPORTED 50u    /* an entry point this library does not implement */
/* The service's own answer when the library cannot be loaded; never given by the library. */
#define HVU_STATUS_LIBRARY_UNAVAILABLE 53u

/* A context of "HvuCreateContext": an opaque, pointer-sized value. */
typedef uintptr_t HVU_CONTEXT;

/* major.minor.build; comparisons use the first two. */
typedef struct HVU_VERSION {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
} HVU_VERSION;

/* Where updates come from, and the proxy to reach it. */
typedef struct HVU_SOURCE {
  const char* serverAddress;  /* an absolute folder or an https:// address */
  const void* reserved1[3];
  const char* proxyUserName;  /* the proxy fields only when useProxy is 1 */
  const char* proxyPassword;
  const char* proxyServer;
  uint32_t useProxy;
  uint32_t proxyPort;
  uint32_t reserved2[2];
} HVU_SOURCE;

/* One product's update request; the library fills in the server's version. */
#define HVU_REQUEST_SCRATCH_BYTES 20
#define HVU_REQUEST_RESERVED_BYTES 2360
typedef struct HVU_REQUEST {
  uint32_t kind;           /* 1 */
  uint32_t productId;      /* the product's update id ("OVUID") */
  uint32_t action;         /* 2: read the server's version */
  unsigned char* scratch;  /* HVU_REQUEST_SCRATCH_BYTES, zeroed by the caller */
  HVU_VERSION installed;
  HVU_VERSION server;      /* filled by the library */
  uint32_t languageId;
  uint32_t flags;          /* 1 */
  unsigned char reserved[HVU_REQUEST_RESERVED_BYTES];
} HVU_REQUEST;

/* Progress of an update; answering 0 asks the library to stop. */
typedef int (*HVU_PROGRESS)(uint32_t stage, uint32_t percent, uintptr_t argument);

/* The entry points the service calls. */
typedef int (*HVU_SET_PROPERTY)(const char* name, const char* value);
typedef HVU_CONTEXT (*HVU_CREATE_CONTEXT)(uint32_t flags);
typedef void (*HVU_RELEASE_CONTEXT)(HVU_CONTEXT context);
typedef void (*HVU_MAKE_VERSION_BUILD)(HVU_VERSION* version, const char* text);
typedef void (*HVU_MAKE_VERSION_BUILD_STRING)(uint32_t major, uint32_t minor, uint32_t build, char* buffer,
                                              uint32_t size);
typedef uint32_t (*HVU_UPDATE_EX)(HVU_REQUEST* requests, uint32_t count, HVU_SOURCE* source, uint32_t mode,
                                  HVU_PROGRESS progress, uintptr_t argument, HVU_CONTEXT context);
/* Every other entry point: takes nothing the service relies on. */
typedef uint32_t (*HVU_OTHER_ENTRY)(void);

/* The 45 entry points in binding order. X(name) for each required one, O(name) for the one a
 * library may lack ("HvuClearCacheEx"). */
#define HVU_ENTRY_POINTS(X, O)                                                                           \
  X(HvuGetVersion) X(HvuUpdate) X(HvuDuplicate) X(HvuRollback) X(HvuIsRollbackable) X(HvuGetErrorString) \
  X(HvuSetProperty) X(HvuGetConfig) X(HvuSetConfig) X(HvuGetRollbackInfo) X(HvuGetServer)                \
  X(HvuMakeVersionString) X(HvuMakeVersion) X(HvuClearCache) X(HvuGetPatternVer) X(HvuGetEngineVer)      \
  X(HvuGetPatternVerEx) X(HvuGetEngineVerEx) X(CreateServerIni) X(HvuGetPatchInfo)                       \
  X(SetImpersonateHandle) X(HvuCreateContext) X(HvuReleaseContext) X(HvuMakeVersionBuildString)          \
  X(HvuMakeVersionBuild) X(HvuUpdateEx) X(HvuGetRollbackInfoEx) X(HvuRollbackEx) X(HvuGetPatchInfoEx)    \
  X(HvuSetPropertyEx) X(HvuGetPropertyEx) X(HvuAddTrusted) X(HvuDelTrusted) X(HvuEnumTrustedInfo)        \
  X(HvuDmpTrusted) O(HvuClearCacheEx) X(HvuGetLastError) X(HvuDuplicateEx) X(HvuGetUpdateInfo)           \
  X(HvuGetServerInfo) X(HvuMakeKestoPtnVersion) X(HvuMakeKestoPtnVersionString) X(HvuReloadSetting)      \
  X(HvuGetIncrementalInfo) X(HvuUnpublished)

#ifdef __cplusplus
}
#define HVU_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define HVU_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

HVU_STATIC_ASSERT(sizeof(HVU_VERSION) == 12 && offsetof(HVU_VERSION, minor) == 4 &&
                      offsetof(HVU_VERSION, build) == 8,
                  "version record: three 32-bit fields");

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
HVU_STATIC_ASSERT(sizeof(HVU_CONTEXT) == 8, "context: pointer-sized");

HVU_STATIC_ASSERT(offsetof(HVU_SOURCE, serverAddress) == 0, "source: server address");
HVU_STATIC_ASSERT(offsetof(HVU_SOURCE, reserved1) == 8, "source: reserved pointers");
HVU_STATIC_ASSERT(offsetof(HVU_SOURCE, proxyUserName) == 32, "source: proxy user name");
HVU_STATIC_ASSERT(offsetof(HVU_SOURCE, proxyPassword) == 40, "source: proxy password");
HVU_STATIC_ASSERT(offsetof(HVU_SOURCE, proxyServer) == 48, "source: proxy server");
HVU_STATIC_ASSERT(offsetof(HVU_SOURCE, useProxy) == 56, "source: use-proxy flag");
HVU_STATIC_ASSERT(offsetof(HVU_SOURCE, proxyPort) == 60, "source: proxy port");
HVU_STATIC_ASSERT(offsetof(HVU_SOURCE, reserved2) == 64, "source: reserved words");
HVU_STATIC_ASSERT(sizeof(HVU_SOURCE) == 72, "source: size");

HVU_STATIC_ASSERT(offsetof(HVU_REQUEST, kind) == 0, "request: kind");
HVU_STATIC_ASSERT(offsetof(HVU_REQUEST, productId) == 4, "request: product id");
HVU_STATIC_ASSERT(offsetof(HVU_REQUEST, action) == 8, "request: action");
HVU_STATIC_ASSERT(offsetof(HVU_REQUEST, scratch) == 16, "request: scratch pointer");
HVU_STATIC_ASSERT(offsetof(HVU_REQUEST, installed) == 24, "request: installed version");
HVU_STATIC_ASSERT(offsetof(HVU_REQUEST, server) == 36, "request: server version");
HVU_STATIC_ASSERT(offsetof(HVU_REQUEST, languageId) == 48, "request: language id");
HVU_STATIC_ASSERT(offsetof(HVU_REQUEST, flags) == 52, "request: flags");
HVU_STATIC_ASSERT(offsetof(HVU_REQUEST, reserved) == 56, "request: reserved bytes");
HVU_STATIC_ASSERT(sizeof(HVU_REQUEST) == 2416, "request: size");
#endif

#endif /* VELMORA_HVUPDATE_H */
