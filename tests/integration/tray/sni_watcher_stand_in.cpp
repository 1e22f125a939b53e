// A StatusNotifier watcher on a test's private session bus: it owns
// "org.kde.StatusNotifierWatcher", says that a host is there, and appends "<sender> <argument>"
// to the record file for every item that registers. Ends on SIGTERM.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>

namespace {

// Path taken from argv[1] in main before the bus is opened, so every handler below writes to a set
// path.
const char* g_recordFile = nullptr;
// Written only by the SIGTERM handler and read by the loop in main; volatile sig_atomic_t is the
// type a signal handler may set.
volatile std::sig_atomic_t g_stop = 0;

// Appends one line per call, "<unique bus name of the caller> <argument>", so a test learns which
// connection registered and with what path or name; if the file cannot be opened the line is lost
// but the call is still answered.
int OnRegisterItem(sd_bus_message* message, void*, sd_bus_error*) {
  const char* item = nullptr;
  int read = sd_bus_message_read(message, "s", &item);
  if (read < 0) return read;
  if (FILE* record = std::fopen(g_recordFile, "a")) {
    std::fprintf(record, "%s %s\n", sd_bus_message_get_sender(message), item);
    std::fclose(record);
  }
  return sd_bus_reply_method_return(message, "");
}

int OnRegisterHost(sd_bus_message* message, void*, sd_bus_error*) { return sd_bus_reply_method_return(message, ""); }

// The three getters report fixed values: a host is always there, protocol version 0, and an empty
// item list (an array appended with count 0).
int HostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}

int ProtocolVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int RegisteredItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 0);
}

const sd_bus_vtable kWatcher[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", OnRegisterItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", OnRegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", HostRegistered, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ProtocolVersion", "i", ProtocolVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", RegisteredItems, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_recordFile = argv[1];
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kWatcher,
                               nullptr) < 0 ||
      sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0) < 0) {
    sd_bus_flush_close_unref(bus);
    return 1;
  }
  while (!g_stop) {
    int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) break;
    // Nothing was pending: wait at most 200000 µs (0.2 s) for traffic, so a SIGTERM on an idle bus
    // is seen within that time.
    if (processed == 0) sd_bus_wait(bus, 200000);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
