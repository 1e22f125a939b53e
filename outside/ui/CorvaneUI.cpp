// CorvaneUI stand-in: the product's user-interface program as far as the tray and the service
// rely on it. Without arguments it is the console; with "/ballon" it is the botted-alert window.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KAVOcl_Common.h"
#include "RMCallbackBlock.h"
#include "dl_DebugLog.h"
#include "platform/desktop.h"
#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/text.h"

namespace {

constexpr char kConsoleClass[] = "HALVARD_BOT_ALERT_AGENT_UI";
constexpr char kBottedClass[] = "HALVARD_BOT_ALERT_AGENT_BOTTED";
// Titles of their own: the tray's message boxes carry the product's name as theirs.
constexpr char kConsoleTitle[] = "Velmora Console";
constexpr char kAlertTitle[] = "Velmora Alert";
constexpr uint32_t kReplyLimitSeconds = 2;
constexpr uint32_t kRefreshMs = 1000;
constexpr char kNoAnswer[] = "no answer";

// The block as it stands now; the mapping is opened anew each time, so a restarted service shows.
bool ReadBlock(RMCallbackBlock& block) {
  // The mapping must be at least as large as the block, so the copy never reads past the mapping's
  // size.
  auto mapping = platform::FileMapping::Open(platform::FILE_MAP_READ, kRMCallbackBlockName);
  if (!mapping || mapping->Size() < sizeof block) return false;
  auto view = mapping->Map(platform::FILE_MAP_READ);
  if (!view) return false;
  std::memcpy(&block, view->Data(), sizeof block);
  // The last character is forced to null so that the later UTF-8 conversion ends inside the array
  // even when the writer left no terminator.
  block.ConflictProduct[kConflictProductChars - 1] = u'\0';
  return true;
}

// One request to the service: the reply's fields, or nothing when it did not answer in time.
bool Ask(CCmdProtocol& request, int32_t requestId, std::u16string& reply) {
  // A nonzero result from Call counts as no answer.
  return KAVOClient(kReplyLimitSeconds).Call(request, requestId, reply) == 0;
}

std::string AskTestSync() {
  int32_t id = MakeRequestId();
  CCmdProtocol request;
  request.Add(u"TEST_SYNC").AddInt(id);
  std::u16string reply;
  // Only the fact of a reply counts; its fields are ignored.
  return Ask(request, id, reply) ? "up" : kNoAnswer;
}

// The AlertMe value, or -1 when the service did not answer.
int AskAlertMe() {
  int32_t id = MakeRequestId();
  CCmdProtocol request;
  request.Add(u"SETTING_GET_ALERTME").AddInt(id);
  std::u16string reply;
  if (!Ask(request, id, reply)) return -1;
  CCmdProtocol answer(reply.c_str(), -1);
  uint32_t status = 0, value = 0;
  // The reply's fields are read as a status, then the value. A nonzero status is shown the same as
  // no answer.
  answer.NextULong(status).NextULong(value);
  return status == 0 ? static_cast<int>(value) : -1;
}

void SetAlertMe(bool on) {
  int32_t id = MakeRequestId();
  CCmdProtocol request;
  request.Add(u"SETTING_SET_ALERTME").AddInt(id).AddUInt(on ? 1 : 0);
  std::u16string reply;
  // The reply is ignored here; the AskAlertMe in the same round reads back the stored value.
  Ask(request, id, reply);
}

std::string AskLogPage() {
  int32_t id = MakeRequestId();
  CCmdProtocol request;
  request.Add(u"LOG_GET_PER_PAGE_RECORDS").AddInt(id).AddInt(1).AddInt(10);
  std::u16string reply;
  if (!Ask(request, id, reply)) return kNoAnswer;
  CCmdProtocol answer(reply.c_str(), -1);
  uint32_t status = 0, total = 0;
  int32_t rows = 0;
  answer.NextULong(status);
  // A nonzero status leaves the other fields unread.
  if (status != 0) return "failed";
  answer.NextULong(total).NextInt(rows);
  std::string text = std::to_string(total) + " events";
  // The loop stops at the stated row count or when the fields run out, whichever comes first. Each
  // row is a time, a description and a type, shown as time, type, description.
  for (int32_t row = 0; row < rows && answer.HasMoreFields(); ++row) {
    uint32_t time = 0, type = 0;
    std::u16string description;
    answer.NextULong(time).NextString(description).NextULong(type);
    text += "\n" + std::to_string(time) + "  " + std::to_string(type) + "  " + platform::Utf16ToUtf8(description);
  }
  return text;
}

// AddRow puts the name in column 0 and an empty left-aligned value label in column 1, and returns
// the value label.
GtkWidget* AddRow(GtkWidget* grid, int row, const char* name) {
  gtk_grid_attach(GTK_GRID(grid), gtk_label_new(name), 0, row, 1, 1);
  GtkWidget* value = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(value), 0);
  gtk_grid_attach(GTK_GRID(grid), value, 1, row, 1, 1);
  return value;
}

void SetLabel(GtkWidget* label, const std::string& text) { gtk_label_set_text(GTK_LABEL(label), text.c_str()); }

// Without the block, the label says so instead of showing zeros.
std::string BlockField(bool open, long long value) { return open ? std::to_string(value) : "status block not open"; }

// The console: the block's fields, the service's liveness, the alert setting and the first log page.
class Console {
 public:
  Console() {
    m_window = platform::desktop::CreateClassWindow(kConsoleClass, kConsoleTitle, [] { gtk_main_quit(); });
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    int row = 0;
    // The order of these names must match Refresh: the first seven take the block's number fields,
    // index 7 is ConflictProduct and index 8 is the service's answer.
    for (const char* name : {"LastErrorCode", "Command", "UnloadTime", "WebQueryCount", "WebThreatCount", "AlertKind",
                             "Botted", "ConflictProduct", "Service"}) {
      m_values.push_back(AddRow(grid, row++, name));
    }
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new("AlertMe"), 0, row, 1, 1);
    m_alertMe = gtk_switch_new();
    gtk_widget_set_halign(m_alertMe, GTK_ALIGN_START);
    gtk_grid_attach(GTK_GRID(grid), m_alertMe, 1, row++, 1, 1);
    // The handler id is kept so that Show can block it while setting the switch.
    m_toggled = g_signal_connect(m_alertMe, "notify::active", G_CALLBACK(OnToggled), this);
    m_log = AddRow(grid, row, "Log");
    gtk_container_add(GTK_CONTAINER(m_window), grid);
    gtk_widget_show_all(m_window);
    // The first refresh runs at once; the timer then repeats it every kRefreshMs.
    Refresh();
    g_timeout_add(kRefreshMs, [](gpointer self) -> gboolean {
      static_cast<Console*>(self)->Refresh();
      return G_SOURCE_CONTINUE;
    }, this);
  }

  ~Console() {
    // Joining makes sure no worker still uses this object once it is destroyed.
    if (m_worker.joinable()) m_worker.join();
    // Answers the last round posted after the loop ended are shown (and freed) here.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

 private:
  // The worker allocates this on the heap for the main loop. The idle source's destroy callback
  // frees it after Show has run.
  struct Answers {
    Console* console;
    std::string service;
    int alertMe;
    std::string log;
  };

  static void OnToggled(GObject*, GParamSpec*, gpointer self) {
    auto* console = static_cast<Console*>(self);
    // A toggle only records the wish. The next worker round sends it, and -1 means no change is
    // pending.
    console->m_pendingSet = gtk_switch_get_active(GTK_SWITCH(console->m_alertMe)) ? 1 : 0;
  }

  void Refresh() {
    RMCallbackBlock block{};
    bool open = ReadBlock(block);
    long long fields[] = {block.LastErrorCode, block.Command,  block.UnloadTime, block.WebQueryCount,
                          block.WebThreatCount, block.AlertKind, block.Botted};
    for (size_t i = 0; i < std::size(fields); ++i) SetLabel(m_values[i], BlockField(open, fields[i]));
    SetLabel(m_values[7], open ? platform::Utf16ToUtf8(block.ConflictProduct) : "");
    // One round of requests at a time, off the loop: a silent service never freezes the window.
    if (m_busy.exchange(true)) return;
    // The earlier worker has already posted its answers, so this join waits at most for its exit.
    if (m_worker.joinable()) m_worker.join();
    m_worker = std::thread([this] {
      // The pending setting is taken exactly once. A toggle made during this round stays for the
      // next.
      int pending = m_pendingSet.exchange(-1);
      if (pending >= 0) SetAlertMe(pending == 1);
      auto* answers = new Answers{this, AskTestSync(), AskAlertMe(), AskLogPage()};
      g_idle_add_full(G_PRIORITY_DEFAULT, Show, answers, [](gpointer data) { delete static_cast<Answers*>(data); });
    });
  }

  static gboolean Show(gpointer data) {
    auto* answers = static_cast<Answers*>(data);
    Console* console = answers->console;
    SetLabel(console->m_values[8], answers->service);
    // The switch follows the service only when no newer toggle is waiting. The handler is blocked
    // so that this change isn't recorded as a new wish.
    if (answers->alertMe >= 0 && console->m_pendingSet < 0) {
      g_signal_handler_block(console->m_alertMe, console->m_toggled);
      gtk_switch_set_active(GTK_SWITCH(console->m_alertMe), answers->alertMe == 1);
      g_signal_handler_unblock(console->m_alertMe, console->m_toggled);
    }
    // The switch is disabled while the service gives no answer.
    gtk_widget_set_sensitive(console->m_alertMe, answers->alertMe >= 0);
    SetLabel(console->m_log, answers->log);
    console->m_busy = false;
    return G_SOURCE_REMOVE;
  }

  GtkWidget* m_window;
  std::vector<GtkWidget*> m_values;
  GtkWidget* m_alertMe;
  GtkWidget* m_log;
  gulong m_toggled;
  std::atomic<int> m_pendingSet{-1};
  std::atomic<bool> m_busy{false};
  std::thread m_worker;
};

// The botted-alert window: OK resets the botted event; a close message leaves it set.
void ShowBottedAlert() {
  GtkWidget* window = platform::desktop::CreateClassWindow(kBottedClass, kAlertTitle, [] { gtk_main_quit(); });
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  RMCallbackBlock block{};
  bool open = ReadBlock(block);
  std::string text = "This computer has been reported as botted.\nBotted: " + BlockField(open, block.Botted) +
                     "\nAlertKind: " + BlockField(open, block.AlertKind);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(text.c_str()), TRUE, TRUE, 0);
  GtkWidget* ok = gtk_button_new_with_label("OK");
  g_signal_connect(ok, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                     // The named event is opened on each click. When it doesn't exist nothing is
                     // reset, but the window still closes.
                     if (auto event = platform::Event::OpenNamed("Global\\Kavo_Botted_Event")) event->Reset();
                     gtk_main_quit();
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), ok, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform::desktop::Open(&argc, &argv)) {
    std::fprintf(stderr, "CorvaneUI: no display\n");
    return 1;
  }
  // Terminate signals quit the loop, so main returns normally and the console's destructor runs.
  platform::desktop::CloseOnTerminateSignals([] { gtk_main_quit(); });
  // Only an exact "/ballon" as the first argument selects the alert; anything else gives the
  // console.
  bool ballon = argc > 1 && std::strcmp(argv[1], "/ballon") == 0;
  // console is declared before gtk_main, so it is destroyed only after the loop has ended.
  std::unique_ptr<Console> console;
  if (ballon) {
    ShowBottedAlert();
  } else {
    console = std::make_unique<Console>();
  }
  gtk_main();
  return 0;
}
