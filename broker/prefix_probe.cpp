/*
 * Takes one look at what the broker has stored under a prefix, over a client that lives only for
 * the call. ReadPrefix gathers the retained messages on that client's network thread while the
 * caller waits under a time limit; HeldByAnother then judges the gathered state.
 */
#include "broker/prefix_probe.h"

#include <condition_variable>
#include <mutex>

#include "broker/mqtt_client.h"
#include "broker/topics.h"

namespace dralvo::broker {

std::optional<PrefixState> ReadPrefix(const BrokerUrl& url, const BrokerAuth& auth,
                                      std::chrono::milliseconds timeout) {
  const Topics topics(url.prefix);
  // Our own message on a topic of ours comes back after every retained message the
  // subscriptions before it brought: then we have them all.
  const std::string echo = topics.bridge + "/probe";
  std::mutex mutex;
  std::condition_variable done_cv;
  PrefixState state;
  bool done = false;
  MqttClient* self = nullptr;
  MqttClient client(
      ClientOptions{.url = url,
                    .auth = auth,
                    .will = std::nullopt,
                    .keepalive_s = 5,
                    .client_id = {},  // a session of its own, gone with it
                    .session_expiry_s = 0,
                    .will_delay_s = 0},
      MqttClient::Callbacks{
          .connected =
              [&] {
                self->Subscribe({topics.status, topics.bridge, topics.last_all, echo});
                self->Publish(echo, "", false, 1);
              },
          .disconnected = {},
          .message =
              [&](std::string_view topic, std::string_view payload, bool retained) {
                std::lock_guard lock(mutex);
                // Tested ahead of the retained flag: the echo is published unretained, so the next
                // branch would drop it and the wait would run to its timeout.
                if (topic == echo) {
                  done = true;
                  done_cv.notify_all();
                } else if (!retained || done) {
                  return;
                } else if (topic == topics.status) {
                  state.status = std::string(payload);
                } else if (topic == topics.bridge) {
                  state.holder = ParseDescription(payload);
                } else if (SlotOfLastTopic(topics, topic)) {
                  if (auto frame = DecodeFramePayload(payload)) {
                    state.last_frames.push_back(std::move(*frame));
                  }
                }
              },
          .link = {},
          .confirmed = {},
          .refused = {},
      });
  // Set before Start, because the connected callback uses it on the network thread.
  self = &client;
  client.Start();
  std::unique_lock lock(mutex);
  const bool answered = done_cv.wait_for(lock, timeout, [&] { return done; });
  // Released before Stop, which waits for the network thread: a message callback there may be
  // waiting for this mutex.
  lock.unlock();
  client.Stop();
  // No echo in time gives nullopt, even if some messages came; an empty prefix gives an empty
  // state instead.
  if (!answered) return std::nullopt;
  return state;
}

std::optional<BridgeIdentity> HeldByAnother(const PrefixState& state, const BridgeIdentity& us) {
  // Any other status, or none, leaves the prefix free, whatever description is still stored.
  if (state.status != kStatusOnline && state.status != kStatusSerialLost) return std::nullopt;
  if (!state.holder || state.holder->SameBridge(us)) return std::nullopt;
  return state.holder;
}

}  // namespace dralvo::broker
