// A stand-in for logind on a test's private bus ($DBUS_SYSTEM_BUS_ADDRESS): it owns
// "org.freedesktop.login1" and answers Manager.Reboot, appending "Reboot <interactive>" to the
// record file, or refusing with AccessDenied when started with "refuse". Ends on SIGTERM.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char* g_recordFile = nullptr;
bool g_refuse = false;
volatile std::sig_atomic_t g_stop = 0;

int OnReboot(sd_bus_message* message, void*, sd_bus_error* error) {
  int interactive = 0;
  int read = sd_bus_message_read(message, "b", &interactive);
  if (read < 0) return read;
  if (FILE* record = std::fopen(g_recordFile, "a")) {
    std::fprintf(record, "Reboot %s%s\n", interactive ? "true" : "false", g_refuse ? " refused" : "");
    std::fclose(record);
  }
  if (g_refuse) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Interactive authentication required.");
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Reboot", "b", "", OnReboot, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_recordFile = argv[1];
  g_refuse = argc > 2 && std::strcmp(argv[2], "refuse") == 0;
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kManager,
                               nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    sd_bus_flush_close_unref(bus);
    return 1;
  }
  while (!g_stop) {
    int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) break;
    if (processed == 0) sd_bus_wait(bus, 200000);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
