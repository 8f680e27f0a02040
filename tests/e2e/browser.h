// Headless Chromium for the page's tests, driven through its DevTools protocol on a pair of
// pipes (--remote-debugging-pipe: JSON messages, each ended by a NUL byte), one page at a
// time. No port, no download, no extra program: Debian's chromium and the JSON parser the
// tests already use. Every command and every wait is bounded; the destructor ends the
// browser and every process it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dralvo::e2e {

class Browser {
 public:
  // The browser to run: $DRALVO_CHROMIUM, else chromium (or chromium-browser) on PATH;
  // nothing when there is none.
  static std::optional<std::string> Find();

  explicit Browser(const std::string& executable);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The viewport in CSS pixels; `mobile`: as a phone has it (the page's viewport meta
  // honoured).
  void SetViewport(int width, int height, bool mobile = false);
  // Loads `url` and waits for its load event.
  void Navigate(const std::string& url);
  // The value of `expression` in the page, a promise awaited; throws std::runtime_error with
  // what the page threw.
  nlohmann::json Evaluate(const std::string& expression);
  // Evaluates `expression` until it is true, or `timeout` passes; false then.
  bool WaitFor(const std::string& expression,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The pointer moves to (`x`, `y`), in CSS pixels from the viewport's top left.
  void MouseMove(double x, double y);
  // The page's DevTools metrics (Performance.getMetrics) by name: TaskDuration and
  // ScriptDuration, the main thread's busy and script seconds since the page opened, ...
  std::map<std::string, double> Metrics();
  // A click of the left button at (`x`, `y`), pressed and released there.
  void Click(double x, double y);
  // A PNG of what the viewport shows.
  void Screenshot(const std::filesystem::path& png);
  // What the page wrote to its console and the exceptions it threw, for failure messages.
  const std::string& Log() const { return log_; }
  // Every URL the page has asked for since the browser started: its files, its web sockets.
  const std::vector<std::string>& Requests() const { return requests_; }
  // The web socket frames the page has received so far and their payloads' bytes (as
  // far as the events were read: each command reads those that came before its answer).
  struct SocketCount {
    std::uint64_t frames = 0, bytes = 0;
  };
  SocketCount SocketReceived() const { return socket_in_; }

 private:
  // Ends the browser and its process group and removes its profile: the destructor's work,
  // done also when the constructor throws once the browser runs.
  void Close();
  // Sends a command (to the page's session unless `to_browser`) and waits for its answer;
  // throws std::runtime_error for an error answer, a browser that ended, or no answer.
  nlohmann::json Command(const std::string& method, nlohmann::json params,
                         bool to_browser = false);
  // Reads one message within `deadline`, handles it if it is an event; nothing if none came.
  std::optional<nlohmann::json> Read(std::chrono::steady_clock::time_point deadline);
  void OnEvent(const nlohmann::json& message);

  pid_t pid_ = -1;
  int to_browser_ = -1;    // the browser reads its commands here (its fd 3)
  int from_browser_ = -1;  // and writes answers and events here (its fd 4)
  std::filesystem::path profile_;
  std::string pending_;  // bytes read past the last whole message
  std::string session_;
  int next_id_ = 1;
  bool loaded_ = false;
  bool metrics_on_ = false;
  std::string log_;
  std::vector<std::string> requests_;
  SocketCount socket_in_;
};

}  // namespace dralvo::e2e
