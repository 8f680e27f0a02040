/*
 * Starts a headless browser as a child process and drives one page in it with JSON messages over
 * two pipes. The constructor makes the pipes and a throwaway profile, starts the browser, attaches
 * to a new page and turns on its events; until that attachment there is no session to send page
 * commands to. Page actions go through Command, which writes a message and then calls Read until
 * the answer with its id comes. Read hands each event it passes to OnEvent, so the load flag, the
 * log, the requests and the socket counts change only while some call is reading.
 */
#include "e2e/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: a browser starting or drawing under a loaded two-core machine.
constexpr auto kCommandTimeout = 30s;

// A directory usually passes the X_OK test too, since there it means permission to search, so
// directories are ruled out separately.
bool Executable(const std::filesystem::path& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0 &&
         !std::filesystem::is_directory(path);
}

// Each character adds six bits to value, and a byte leaves from the top as soon as eight are
// waiting. "TWE=" gives 19, 22 and 4: after the second, 1238 >> 4 is 77, 'M'; after the third, the
// low byte of 79236 >> 2 is 97, 'a'. The two bits left over are dropped. Old high bits shifted out
// of value do no harm, as those bytes are already written.
std::string Base64Decode(std::string_view text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    if (c >= '0' && c <= '9') digit = c - '0' + 52;
    if (c == '+') digit = 62;
    if (c == '/') digit = 63;
    if (digit < 0) continue;  // padding
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// An fd moved above the standard three and the two the browser is given.
int High(int fd) {
  // From 10 up, neither pipe end can be overwritten when the child puts its two on 3 and 4. These
  // descriptors close on exec, while the copies dup2 makes stay open, so of the pipes the browser
  // inherits just those two.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// All of `bytes` to the browser; false once it has gone. SIGPIPE is held back meanwhile:
// dying of it would skip every destructor that stops what the test started.
bool WriteToBrowser(int fd, std::string_view bytes) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  // A write may take only part of the bytes, so the rest is offered again. A gone reader gives
  // EPIPE, which ends the loop with bytes left over, and that remainder is what makes the result
  // false.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  const timespec none{0, 0};
  // The pending signal has to be taken before the old mask returns; unblocked while still pending,
  // it would be delivered then. The zero timeout keeps this from waiting when there is none.
  sigtimedwait(&pipe_signal, nullptr, &none);  // the one a gone browser raised, if any
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return bytes.empty();
}

}  // namespace

std::optional<std::string> Browser::Find() {
  // A path set here is final: if it cannot be run the answer is nothing, with no fallback to PATH.
  // An empty value counts as unset.
  if (const char* chosen = std::getenv("DRALVO_CHROMIUM"); chosen && *chosen) {
    if (Executable(chosen)) return std::string(chosen);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::size_t start = 0;
    while (start <= dirs.size()) {
      // The last entry has no colon, so npos is cut to the length. With "/usr/bin:/bin", 13
      // characters, the entries are 0 to 8 and 9 to 13; start then becomes 14 and the loop ends.
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::filesystem::path candidate =
          std::filesystem::path(dirs.substr(start, end - start)) / name;
      if (Executable(candidate)) return candidate.string();
      start = end + 1;
    }
  }
  return std::nullopt;
}

Browser::Browser(const std::string& executable) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "dralvo-browser-XXXXXX").string();
  // mkdtemp writes the name it chose over the X's, so pattern holds the real directory afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  profile_ = pattern;
  int commands[2], answers[2];
  if (::pipe(commands) != 0 || ::pipe(answers) != 0) throw std::runtime_error("pipe");
  const int child_in = High(commands[0]), child_out = High(answers[1]);
  to_browser_ = High(commands[1]);
  from_browser_ = High(answers[0]);

  // With --remote-debugging-pipe the browser reads commands on descriptor 3 and writes on 4, which
  // is why the child places its pipe ends there.
  std::vector<std::string> args{executable,
                                "--headless",
                                "--remote-debugging-pipe",
                                "--user-data-dir=" + profile_.string(),
                                // Nothing of its own on the network: this machine has none.
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-quic",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-gpu",
                                "--disable-dev-shm-usage",
                                "--disable-extensions",
                                "--hide-scrollbars",
                                "--mute-audio",
                                "--password-store=basic",
                                "about:blank"};
  // Chromium refuses to start as root with its sandbox; only then is it turned off.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  // These pointers lead into the strings of args, so args must not change from here on. They and
  // the log path are prepared before the fork, leaving the child only plain system calls to make.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string chatter = (profile_ / "browser.log").string();

  // Both processes set the child's group, so it exists whichever runs first, and a later kill of
  // -pid_ reaches the group.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // A group of its own, so that every process it starts ends with it.
    ::setpgid(0, 0);
    ::dup2(child_in, 3);
    ::dup2(child_out, 4);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    const int log = ::open(chatter.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(child_in);
  ::close(child_out);

  // The parent has closed its copies of the child's ends, so a browser that fails to start or dies
  // shows up in Read as end of file.
  try {
    const json target = Command("Target.createTarget", {{"url", "about:blank"}}, true);
    // The flattened form lets page commands travel on the same pipe, told apart by a sessionId in
    // the message.
    const json attached = Command("Target.attachToTarget",
                                  {{"targetId", target.at("targetId")}, {"flatten", true}}, true);
    session_ = attached.at("sessionId").get<std::string>();
    Command("Page.enable", json::object());
    Command("Runtime.enable", json::object());
    Command("Network.enable", json::object());
  } catch (...) {
    Close();  // no destructor runs for an object never made
    throw;
  }
}

Browser::~Browser() { Close(); }

// Asks the browser to quit, gives it ten seconds, then kills its group. The profile goes last,
// because the browser writes its files there while it runs. The reset pid and descriptors make a
// second call harmless to other processes and files.
void Browser::Close() {
  if (pid_ > 0) {
    WriteToBrowser(to_browser_, json{{"id", next_id_++}, {"method", "Browser.close"}}.dump() + '\0');
    int status = 0;
    const auto deadline = Clock::now() + 10s;
    // Zero means it is still running; its pid, once it has been reaped, or an error ends the wait.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Whatever of its group outlived it.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  to_browser_ = from_browser_ = -1;
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

std::optional<json> Browser::Read(Clock::time_point deadline) {
  for (;;) {
    // Messages already buffered are returned one a call, before the deadline is looked at, so even
    // a call past its deadline yields them.
    if (const std::size_t end = pending_.find('\0'); end != std::string::npos) {
      json message = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      // Text that is not valid JSON is dropped and the next message tried.
      if (message.is_discarded()) continue;
      if (message.contains("method")) OnEvent(message);
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_browser_, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, where the time left is worked out
    // anew.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(from_browser_, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("the browser ended:\n" + log_);
    // A read may end inside a message or hold several; the search for the NUL sorts out both.
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void Browser::OnEvent(const json& message) {
  const std::string method = message.value("method", "");
  const json params = message.value("params", json::object());
  if (method == "Page.loadEventFired") loaded_ = true;
  if (method == "Network.requestWillBeSent") {
    requests_.push_back(params.value("request", json::object()).value("url", ""));
  }
  if (method == "Network.webSocketCreated") requests_.push_back(params.value("url", ""));
  if (method == "Network.webSocketFrameReceived") {
    // Binary frames (MQTT's) come in base64: their size is three quarters of it.
    const json response = params.value("response", json::object());
    const std::string data = response.value("payloadData", "");
    // A text frame counts as the length of its payload string. For a binary one, "TWE=" is 4 / 4 *
    // 3 less one '=', so 2 bytes. Only the last two characters can be padding, and the minimum
    // keeps shorter data within bounds.
    std::size_t bytes = data.size();
    if (response.value("opcode", 1) == 2) {
      bytes = data.size() / 4 * 3 - static_cast<std::size_t>(std::count(
                                        data.end() - std::min<std::size_t>(2, data.size()),
                                        data.end(), '='));
    }
    ++socket_in_.frames;
    socket_in_.bytes += bytes;
  }
  if (method == "Runtime.consoleAPICalled") {
    log_ += "console." + params.value("type", "") + ":";
    for (const json& arg : params.value("args", json::array())) {
      // A value is logged as JSON, so strings appear in quotes; an argument without one, such as
      // an object, is logged by its description.
      log_ += " " + (arg.contains("value") ? arg["value"].dump() : arg.value("description", ""));
    }
    log_ += "\n";
  }
  if (method == "Runtime.exceptionThrown") log_ += "exception: " + params.dump() + "\n";
  if (method == "Log.entryAdded") log_ += "log: " + params.dump() + "\n";
}

json Browser::Command(const std::string& method, json params, bool to_browser) {
  const int id = next_id_++;
  json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!to_browser) message["sessionId"] = session_;
  const std::string text = message.dump() + '\0';
  if (!WriteToBrowser(to_browser_, text)) {
    throw std::runtime_error("cannot write to the browser: it ended\n" + log_);
  }
  const auto deadline = Clock::now() + kCommandTimeout;
  while (const std::optional<json> answer = Read(deadline)) {
    // Events carry no id and read as -1, which no command has, since ids count up from 1. A late
    // answer to a command that timed out is passed over here too.
    if (answer->value("id", -1) != id) continue;
    if (answer->contains("error")) {
      throw std::runtime_error(method + ": " + (*answer)["error"].dump());
    }
    return answer->value("result", json::object());
  }
  throw std::runtime_error(method + ": no answer from the browser in time\n" + log_);
}

void Browser::SetViewport(int width, int height, bool mobile) {
  Command("Emulation.setDeviceMetricsOverride", {{"width", width},
                                                 {"height", height},
                                                 {"deviceScaleFactor", 1},
                                                 {"mobile", mobile}});
}

void Browser::Navigate(const std::string& url) {
  // Cleared before the command, because the load event may be handled while Command still waits
  // for its answer; clearing it afterwards could lose the event and leave the loop below waiting
  // in vain.
  loaded_ = false;
  const json result = Command("Page.navigate", {{"url", url}});
  // A failed load comes as an ordinary answer with errorText, which Command does not treat as an
  // error.
  if (result.contains("errorText")) {
    throw std::runtime_error("cannot load " + url + ": " + result["errorText"].dump());
  }
  const auto deadline = Clock::now() + kCommandTimeout;
  while (!loaded_) {
    if (!Read(deadline)) throw std::runtime_error("no load event for " + url + "\n" + log_);
  }
}

json Browser::Evaluate(const std::string& expression) {
  const json result = Command("Runtime.evaluate", {{"expression", expression},
                                                   {"returnByValue", true},
                                                   {"awaitPromise", true}});
  if (result.contains("exceptionDetails")) {
    const json& details = result["exceptionDetails"];
    throw std::runtime_error(
        "the page threw: " +
        (details.contains("exception") ? details["exception"].value("description", "")
                                       : details.value("text", "")) +
        "\nevaluating: " + expression);
  }
  // An undefined result has no value field and comes back as JSON null.
  return result.at("result").value("value", json());
}

// The expression is evaluated at least once, even with a timeout of zero, and one that throws ends
// the wait with that exception. Between tries Read returns at the first message, so the next try
// may come sooner than 100 ms.
bool Browser::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Evaluate("Boolean(" + expression + ")") == true) return true;
    if (Clock::now() > deadline) return false;
    // Events meanwhile (the console's lines) are taken as they come.
    Read(std::min(deadline, Clock::now() + 100ms));
  }
}

void Browser::MouseMove(double x, double y) {
  Command("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
}

std::map<std::string, double> Browser::Metrics() {
  // Enabled once: enabling again starts the figures from naught.
  if (!metrics_on_) Command("Performance.enable", json::object());
  // Set only once the command has succeeded, so a failed one is tried again at the next call.
  metrics_on_ = true;
  std::map<std::string, double> metrics;
  const json answer = Command("Performance.getMetrics", json::object());  // outlives the loop
  for (const json& m : answer.at("metrics")) {
    metrics[m.at("name").get<std::string>()] = m.at("value").get<double>();
  }
  return metrics;
}

void Browser::Click(double x, double y) {
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    Command("Input.dispatchMouseEvent",
            {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
  }
}

void Browser::Screenshot(const std::filesystem::path& png) {
  const json shot = Command("Page.captureScreenshot", {{"format", "png"}});
  std::filesystem::create_directories(png.parent_path());
  // The stream is a temporary, so the file is closed by the end of this statement.
  std::ofstream(png, std::ios::binary) << Base64Decode(shot.at("data").get<std::string>());
}

}  // namespace dralvo::e2e
