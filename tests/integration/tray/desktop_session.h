// The desktop pieces of a tray test: an X display of its own (Xvfb), a notification area
// (trayer), a private message bus, and look-ups of windows by xdotool.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// A process the test started, ended (SIGTERM, then SIGKILL) and reaped when it goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : m_pid(pid) {}
  ~ChildProcess() { Stop(); }
  ChildProcess(ChildProcess&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t Pid() const { return m_pid; }
  bool Running() const;
  // Exit code, or -1 when it did not end within patienceMs (it is then killed) or ended by a signal.
  int WaitForExit(uint32_t patienceMs = 30000);
  void Signal(int signal) const;
  void Stop();

 private:
  pid_t m_pid = -1;
};

// Starts program with the words of arguments (argv[0] is the program), extra environment added.
ChildProcess Start(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::pair<std::string, std::string>>& environment = {});

// An Xvfb display of the test's own, numbered by the server itself (-displayfd).
class XvfbDisplay {
 public:
  XvfbDisplay();
  const std::string& Name() const { return m_name; }
  bool Ready() const { return !m_name.empty(); }

 private:
  ChildProcess m_server;
  std::string m_name;
};

// Runs a shell command line with DISPLAY set to display; answers its standard output.
std::string RunOn(const XvfbDisplay& display, const std::string& commandLine);

// The windows whose WM_CLASS matches windowClass exactly (xdotool), mapped or not.
std::vector<std::string> WindowsOfClass(const XvfbDisplay& display, const std::string& windowClass);
// Waits (bounded) until a window of the class exists or, with present false, until none does.
bool WaitForWindow(const XvfbDisplay& display, const std::string& windowClass, bool present = true,
                   uint32_t patienceMs = 15000);
// Visible windows with this title.
std::vector<std::string> VisibleWindowsNamed(const XvfbDisplay& display, const std::string& title);

// Keeps a picture of the whole screen as <build>/tests/tray-screens/<name>.png.
void Screenshot(const XvfbDisplay& display, const std::string& name);

// A private message bus (dbus-daemon with the session configuration) at a socket in folder.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& folder);
  const std::string& Address() const { return m_address; }
  bool Ready() const;

 private:
  std::string m_socket;
  std::string m_address;
  ChildProcess m_daemon;
};

}  // namespace velmora::test
