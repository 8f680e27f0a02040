// The alarm command's recipes (docs/recipes/alarm-*.sh), run by the alarm command as the
// bridge runs them, against local fakes of their receivers: an HTTP server on 127.0.0.1
// that keeps each request, and a sendmail on PATH that keeps the mail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notify/alarm_command.h"
#include "support/files.h"

namespace dralvo::notify {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::TempDir;

const std::string kRecipes = std::string(DRALVO_TESTS_DIR) + "/../docs/recipes/";
// What the line may bring into a sentence, with the degree signs of ours.
const std::string kText =
    "Room 2: 31 \xc2\xb0"
    "C above 28 \xc2\xb0"
    "C \"x\" & y=z + 100% \\x1b";

// One request as the server read it. The head is the request line and the headers without the
// blank line that ends them; the body is what followed that line.
struct Request {
  std::string method, path, head, body;
  // A header's value ("" for none), by its name in any case.
  std::string Header(const std::string& name) const {
    std::istringstream in(head);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      // The first colon must stand right after the name: for "Title" it has to be at index 5. That
      // skips the request line and longer names, and leaves later colons in the value.
      if (colon == std::string::npos || colon != name.size()) continue;
      if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return "";
  }
  // A field of a form body (application/x-www-form-urlencoded), decoded.
  std::string Field(const std::string& name) const {
    std::istringstream in(body);
    for (std::string pair; std::getline(in, pair, '&');) {
      // The body is split at & before decoding, so an encoded & inside a value does not end it.
      // Matching the name together with its = keeps a field whose name merely begins the same from
      // being taken.
      if (!pair.starts_with(name + "=")) continue;
      std::string out;
      for (std::size_t i = name.size() + 1; i < pair.size(); ++i) {
        if (pair[i] == '+') {
          out += ' ';
        } else if (pair[i] == '%' && i + 2 < pair.size()) {
          // "%22" becomes byte 0x22, a double quote; the two digits are skipped here and the
          // loop's own step passes the percent sign. A percent sign with fewer than two characters
          // after it is kept as it is.
          out += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += pair[i];
        }
      }
      return out;
    }
    // Tells a missing field from an empty one, which gives "".
    return "<none>";
  }
};

// An HTTP/1.1 server on 127.0.0.1 that answers every request with `status`, one a
// connection, and keeps them.
class FakeReceiver {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back for Url.
  // The socket is already listening when the constructor returns, so a client can connect at once.
  explicit FakeReceiver(int status = 200) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because Serve uses fd_ from its first step.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeReceiver() {
    // The thread must have ended before the descriptor is closed, or Serve could poll a closed or
    // reused number.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests() {
    // The server thread may be adding a request, so the caller gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop look at stop_ again within 50 ms when no client comes, which
      // keeps the destructor quick.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string data;
      char buffer[4096];
      // The total size to read, unknown until the blank line has arrived. A head of 120 bytes with
      // Content-Length 30 gives 120 + 4 + 30 = 154.
      std::size_t need = std::string::npos;
      while (need == std::string::npos || data.size() < need) {
        pollfd c{client, POLLIN, 0};
        // Ten seconds of silence, a closed connection or a read error ends the reading; what came
        // until then is still kept as a request.
        if (::poll(&c, 1, 10000) <= 0) break;
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // Searches from the start each time, since the blank line may be split between two reads.
        const std::size_t end = data.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          Request r;
          r.head = data.substr(0, end);
          const std::string length = r.Header("Content-Length");
          need = end + 4 + (length.empty() ? 0 : std::stoul(length));
        }
      }
      Request r;
      const std::size_t end = data.find("\r\n\r\n");
      r.head = data.substr(0, end);
      if (end != std::string::npos) r.body = data.substr(end + 4);
      std::istringstream line(r.head);
      line >> r.method >> r.path;
      // The body {} is the two bytes that Content-Length names, and Connection: close tells the
      // client not to send a second request on this connection.
      const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                 " Answer\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      [[maybe_unused]] const ssize_t n = ::write(client, answer.data(), answer.size());
      ::close(client);
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
  }

  int status_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

AlarmFacts Raised() {
  return AlarmFacts{"raised",
                    "2",
                    "temperature_high",
                    "31",
                    "28",
                    "2027-01-03T10:00:00.000Z",
                    kText,
                    "temperature_high@2"};
}

// The recipe run once for `facts` by the alarm command, with `settings` before it (as in
// on_alarm), to its end; its counts.
AlarmCommand::Counts RunRecipe(const std::string& settings, const std::string& recipe,
                               const std::string& path, AlarmFacts facts = Raised()) {
  AlarmCommand::Options o;
  // The settings are NAME=value words in front of sh, so they reach the recipe as environment
  // variables.
  o.command = settings + " sh " + kRecipes + recipe;
  o.prefix = "farm/hall1";
  // This PATH decides which programs the recipe finds; the mail test puts its own sendmail first
  // in it.
  o.environment = std::vector<std::string>{"PATH=" + path};
  o.timeout = 30s;
  std::vector<std::string> journal;
  std::mutex mutex;
  // The callback holds references to journal and mutex, which are declared before command and so
  // outlive it. The lock allows for lines that come from another thread.
  o.journal = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    journal.emplace_back(line);
  };
  AlarmCommand command(std::move(o));
  command.Run(std::move(facts));
  // Ten seconds longer than the command's own timeout, so a recipe that hangs has time to be ended
  // by the command before the test gives up.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  for (;;) {
    const AlarmCommand::Counts c = command.counts();
    // A run that has started and is no longer running is over; a failure also ends the wait,
    // whatever the other counts say.
    if ((c.run == 1 && c.running == 0) || c.failed > 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the recipe did not end";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Stopped before the journal is printed and the final counts are read.
  command.Stop();
  std::lock_guard lock(mutex);
  for (const std::string& line : journal) std::cerr << "journal: " << line << "\n";
  return command.counts();
}

TEST(AlarmRecipes, HomeAssistantGetsTheEventAsItsWebhooksForm) {
  FakeReceiver ha;
  const auto counts = RunRecipe("HA_WEBHOOK_URL=" + ha.Url() + "/api/webhook/dralvo-alarm",
                                "alarm-home-assistant.sh", "/usr/bin:/bin");
  EXPECT_EQ(counts.failed, 0u);
  const std::vector<Request> got = ha.Requests();
  // An assertion, not an expectation, because the lines below index got[0].
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/webhook/dralvo-alarm");
  EXPECT_EQ(got[0].Field("event"), "raised");
  // The text holds a quote, &, =, +, % and a backslash, so equality shows that the recipe encodes
  // it: a bare & would end the field right after "x", and a bare + would come back as a space.
  EXPECT_EQ(got[0].Field("text"), kText);
  EXPECT_EQ(got[0].Field("kind"), "temperature_high");
  EXPECT_EQ(got[0].Field("channel"), "2");
  EXPECT_EQ(got[0].Field("value"), "31");
  EXPECT_EQ(got[0].Field("limit"), "28");
  EXPECT_EQ(got[0].Field("time"), "2027-01-03T10:00:00.000Z");
  EXPECT_EQ(got[0].Field("prefix"), "farm/hall1");
}

TEST(AlarmRecipes, NtfyGetsThePushOnItsTopicAndARefusalIsAFailure) {
  FakeReceiver ntfy;
  TempDir dir("dralvo-ntfy");
  const std::string auth = dir.path() + "/auth";
  // The file holds a whole header line, unlike Gotify's, which holds just the token. Its newline
  // must not end up in the value.
  std::ofstream(auth) << "Authorization: Bearer tk_secret\n";
  EXPECT_EQ(RunRecipe("NTFY_URL=" + ntfy.Url() + "/farm-hall1 NTFY_AUTH_FILE=" + auth,
                      "alarm-ntfy.sh", "/usr/bin:/bin")
                .failed,
            0u);
  const std::vector<Request> got = ntfy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/farm-hall1");
  // The push is the plain text itself and not a form, so the whole body is compared.
  EXPECT_EQ(got[0].body, kText);
  EXPECT_EQ(got[0].Header("Title"), "farm/hall1: raised");
  EXPECT_EQ(got[0].Header("Priority"), "high");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tk_secret");

  // The server answers 403, which must make the recipe fail, and the command count it, although
  // the request did arrive. The single request below also shows that the recipe does not try
  // again.
  FakeReceiver refusing(403);
  EXPECT_EQ(
      RunRecipe("NTFY_URL=" + refusing.Url() + "/farm-hall1", "alarm-ntfy.sh", "/usr/bin:/bin")
          .failed,
      1u);
  EXPECT_EQ(refusing.Requests().size(), 1u);
}

TEST(AlarmRecipes, GotifyGetsTheMessageWithTheTokenFromItsFile) {
  FakeReceiver gotify;
  TempDir dir("dralvo-gotify");
  const std::string token = dir.path() + "/token";
  std::ofstream(token) << "AbCdEf.123\n";
  // Another event than the default, so the title follows the event; its priority is 4.
  AlarmFacts cleared = Raised();
  cleared.event = "cleared";
  EXPECT_EQ(RunRecipe("GOTIFY_URL=" + gotify.Url() + " GOTIFY_TOKEN_FILE=" + token,
                      "alarm-gotify.sh", "/usr/bin:/bin", cleared)
                .failed,
            0u);
  const std::vector<Request> got = gotify.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/message");
  EXPECT_EQ(got[0].Header("X-Gotify-Key"), "AbCdEf.123");
  EXPECT_EQ(got[0].Field("title"), "farm/hall1: cleared");
  EXPECT_EQ(got[0].Field("message"), kText);
  EXPECT_EQ(got[0].Field("priority"), "4");
}

TEST(AlarmRecipes, MailGoesThroughTheSystemsSendmailToItsAddress) {
  TempDir dir("dralvo-mail");
  std::filesystem::create_directory(dir.path() + "/bin");
  const std::string sendmail = dir.path() + "/bin/sendmail";
  // The script writes its arguments one to a line into args and its standard input into mail. The
  // temporary stream closes at the end of this statement, so the script is complete on disk before
  // it is run.
  std::ofstream(sendmail) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << dir.path()
                          << "/args\"\ncat > \"" << dir.path() << "/mail\"\n";
  // Without the execute permission the shell could not run it as a command found on PATH.
  std::filesystem::permissions(sendmail, std::filesystem::perms::owner_all);
  EXPECT_EQ(
      RunRecipe("MAIL_TO=farm@example.org", "alarm-mail.sh", dir.path() + "/bin:/usr/bin:/bin")
          .failed,
      0u);
  std::ifstream args_in(dir.path() + "/args"), mail_in(dir.path() + "/mail");
  std::stringstream args, mail;
  args << args_in.rdbuf();
  mail << mail_in.rdbuf();
  // With -oi a line holding a single dot does not end the mail, and -- ends the options, so the
  // address cannot be taken for one.
  EXPECT_EQ(args.str(), "-oi\n--\nfarm@example.org\n");
  EXPECT_TRUE(mail.str().starts_with("To: farm@example.org\nSubject: farm/hall1: " + kText +
                                     "\nMIME-Version: 1.0\n"))
      << mail.str();
  // The leading blank line is the end of the headers, so this finds the text in the body and not
  // in the subject.
  EXPECT_NE(mail.str().find("\n\n" + kText +
                            "\n\nevent raised, temperature_high on channel 2, "
                            "value 31, limit 28, at 2027-01-03T10:00:00.000Z\n"),
            std::string::npos)
      << mail.str();
}

}  // namespace
}  // namespace dralvo::notify
