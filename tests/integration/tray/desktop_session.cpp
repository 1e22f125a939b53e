/*
 * Starts and reaps the helper processes of a tray test and builds its desktop from them: an Xvfb
 * display that reports its own number through a pipe, a dbus-daemon listening on a socket in a
 * given folder, and xdotool and import queries run through a shell with DISPLAY set. A
 * ChildProcess owns one pid, hands it over on a move and stops it when it goes, with SIGTERM first
 * and, after five seconds, SIGKILL. An XvfbDisplay keeps an empty name when the server reports no
 * number, and its Ready checks for that before RunOn is used.
 */
#include "desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "test_env.h"

// The parent's whole environment is copied into each child, with the extra entries laid over it.
extern char** environ;

namespace velmora::test {
namespace {

// The descriptor number that Xvfb is given after -displayfd, and also the one where Spawn places
// passFd in the child.
constexpr int kPassedFd = 3;

// fork and exec; passFd (when not -1) becomes descriptor 3 of the child.
pid_t Spawn(const std::vector<std::string>& words, const std::vector<std::pair<std::string, std::string>>& environment,
            int passFd = -1) {
  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    bool replaced = false;
    // An inherited entry is dropped when its name is also in environment, so the value given here
    // replaces it rather than appearing twice; with PATH in both, only the given PATH is kept.
    for (const auto& [name, value] : environment) replaced = replaced || text.rfind(name + "=", 0) == 0;
    if (!replaced) envStrings.push_back(text);
  }
  for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  // argv and envp point into words and envStrings, which stay alive until the child has called
  // exec.
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  for (std::string& text : envStrings) envp.push_back(text.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  // Everything is built before the fork, so the child only moves a descriptor and calls exec, and
  // ends with 127 if exec fails.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The copy made by dup2 does not carry the close-on-exec flag, so the pipe's write end stays
    // open across exec as descriptor 3 while the original descriptor closes.
    if (passFd >= 0) ::dup2(passFd, kPassedFd);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Empty lines are dropped, so empty output gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child already held is stopped first, so it is never left unreaped.
    Stop();
    m_pid = std::exchange(other.m_pid, -1);
  }
  return *this;
}

// waitpid with WNOHANG answers 0 only while the child lives; once it has ended, this call reaps it
// and answers false.
bool ChildProcess::Running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

int ChildProcess::WaitForExit(uint32_t patienceMs) {
  if (m_pid <= 0) return -1;
  int status = 0;
  // Polls rather than blocking, so the wait is bounded by patienceMs; on timeout the child is
  // killed and reaped.
  bool ended = WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, patienceMs);
  if (!ended) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
  }
  // The pid is cleared in either case, so no later call signals or waits on a pid that may have
  // been reused.
  m_pid = -1;
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Signal(int signal) const {
  if (m_pid > 0) ::kill(m_pid, signal);
}

void ChildProcess::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  if (WaitForExit(5000) == -1 && m_pid > 0) m_pid = -1;
}

ChildProcess Start(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return ChildProcess(Spawn(words, environment));
}

XvfbDisplay::XvfbDisplay() {
  int fds[2];
  // Close-on-exec keeps the pipe out of the child except as the descriptor 3 that Spawn makes from
  // it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  m_server = ChildProcess(Spawn({"Xvfb", "-displayfd", std::to_string(kPassedFd), "-screen", "0", "640x480x24",
                                 "-nolisten", "tcp", "-noreset"},
                                {}, fds[1]));
  ::close(fds[1]);
  // The parent closed its write end just before this, so read sees end-of-file if Xvfb ends
  // without writing a number.
  std::string number;
  pollfd readable{fds[0], POLLIN, 0};
  // Reads until a newline arrives; each poll waits at most ten seconds.
  while (number.find('\n') == std::string::npos && ::poll(&readable, 1, 10000) > 0) {
    char buffer[16];
    ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  // A server that writes "42\n" gives the name ":42".
  if (number.find('\n') != std::string::npos) m_name = ":" + number.substr(0, number.find('\n'));
}

std::string RunOn(const XvfbDisplay& display, const std::string& commandLine) {
  // Standard error is discarded, so the output holds only the lines a caller parses.
  std::string full = "DISPLAY=" + display.Name() + " " + commandLine + " 2>/dev/null";
  std::string output;
  if (FILE* pipe = ::popen(full.c_str(), "r")) {
    char buffer[512];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
  }
  return output;
}

std::vector<std::string> WindowsOfClass(const XvfbDisplay& display, const std::string& windowClass) {
  // The ^ and $ anchors make xdotool's pattern match the whole class and not a part of it.
  return Lines(RunOn(display, "xdotool search --class '^" + windowClass + "$'"));
}

bool WaitForWindow(const XvfbDisplay& display, const std::string& windowClass, bool present, uint32_t patienceMs) {
  // With present true this holds once the list is not empty; with present false, once it is empty.
  return WaitUntil([&] { return WindowsOfClass(display, windowClass).empty() != present; }, patienceMs);
}

std::vector<std::string> VisibleWindowsNamed(const XvfbDisplay& display, const std::string& title) {
  return Lines(RunOn(display, "xdotool search --onlyvisible --name '^" + title + "$'"));
}

void Screenshot(const XvfbDisplay& display, const std::string& name) {
  std::string folder = std::string(VELMORA_TEST_BIN_DIR) + "/tray-screens";
  std::filesystem::create_directories(folder);
  RunOn(display, "import -window root '" + folder + "/" + name + ".png'");
}

PrivateBus::PrivateBus(const std::string& folder)
    : m_socket(folder + "/bus"), m_address("unix:path=" + m_socket) {
  m_daemon = Start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + m_address});
}

bool PrivateBus::Ready() const {
  // The socket file appears only once the daemon listens, so the test waits up to ten seconds for
  // it.
  return WaitUntil([&] { return std::filesystem::exists(m_socket); }, 10000);
}

}  // namespace velmora::test
