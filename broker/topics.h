// The bridge's topics under a prefix and what each message holds. Documented for users in
// dralvo-bridge(1); the monitor on a broker reads the same forms back.
//
//   PREFIX/frame               every frame as received, not retained: "KIND MS HEX SEQ"
//   PREFIX/last/channel/N      the last frame of channel N (0-8), retained, same form
//   PREFIX/last/meter          the last power frame, retained, same form
//   PREFIX/channel/N           channel N decoded, JSON, retained
//   PREFIX/meter               the meter decoded, JSON, retained
//   PREFIX/log                 the controller's log lines as text, not retained
//   PREFIX/status              online, serial-lost, or offline (the bridge's last will)
//   PREFIX/screen              the monitor's screen as the bridge draws it, JSON, retained:
//                              the whole screen, with its run and seq, renewed within 5 s
//                              of a change (screens/screen_encoding.h, core/screen_stream.h)
//   PREFIX/screen/delta        the cells changed since the screen message of seq - 1 of the
//                              same run, JSON, not retained, QoS 1 (ScreenDeltaJson)
//   PREFIX/history/N           with --history: channel N's (0-8) last 24 h in five-minute
//   PREFIX/history/meter       steps, JSON, retained, renewed every five minutes
//                              (history/trend_query.h)
//   PREFIX/history/N/week      the same for the last 7 days in hour steps, renewed
//   PREFIX/history/meter/week  every hour
//   PREFIX/journal             with --history: the last 100 alarm events, a JSON array,
//                              retained (history/bridge_history.h)
//   PREFIX/bridge              the bridge's description, JSON, retained: what makes PREFIX a
//                              dralvo controller, and who publishes there
//                              (broker/bridge_description.h)
//   PREFIX/bridge/probe        empty, not retained: the mark a bridge's look at its prefix
//                              before it starts waits for (broker/prefix_probe.h)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devices/frame_source.h"
#include "protocol/frame.h"
#include "protocol/text.h"

namespace dralvo::broker {

// Longer messages on a frame topic are not ours: ignored before they are looked at.
// Shorter ones with more than kFrameCapacity bytes are cut to that, as on the line.
inline constexpr std::size_t kMaxFramePayload = 4096;

inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusSerialLost = "serial-lost";
inline constexpr std::string_view kStatusOffline = "offline";

struct Topics {
  explicit Topics(const std::string& prefix);
  std::string frame, log, status, meter, last_meter;
  std::string last_all;                  // PREFIX/last/#, what a monitor subscribes to
  std::string screen;
  std::string screen_delta;              // PREFIX/screen/delta
  std::string bridge;                    // PREFIX/bridge, the description
  std::string LastChannel(int n) const;  // PREFIX/last/channel/N
  std::string Channel(int n) const;      // PREFIX/channel/N
  std::string prefix;
};

// The retained slot a decoded frame keeps up to date: its channel (0-8) for a channel frame
// that is shown, kMeterSlot for a power frame that is shown, nothing for every other frame.
std::optional<int> RetainedSlot(const Frame& frame);
// The retained frame topic and the JSON topic of a slot.
std::string LastFrameTopic(const Topics& topics, int slot);
std::string DecodedTopic(const Topics& topics, int slot);
// PREFIX/history/N for a channel, PREFIX/history/meter for kMeterSlot (its week: the same
// and "/week"); PREFIX/journal.
std::string HistoryTopic(const Topics& topics, int slot);
std::string JournalTopic(const Topics& topics);
// The slot a topic of PREFIX/last/... names, or nothing for any other topic.
std::optional<int> SlotOfLastTopic(const Topics& topics, std::string_view topic);

// "KIND MS HEX SEQ": the kind, the wall-clock time of the first byte in ms since the epoch,
// the bytes as lower-case hex, and the frame's number in the bridge's run (1 for the first
// frame it read, one more for each after it, whether it reached the broker or not), by which
// a reader counts the frames lost on the way. "CH 1766400000123 43480300... 42". Without a
// sequence, the form "KIND MS HEX" of bridges before it.
std::string EncodeFramePayload(std::string_view bytes, std::int64_t arrival_ms,
                               std::optional<std::uint64_t> sequence = std::nullopt);
// The frame a payload of either form holds, or nothing for anything malformed: an unknown
// or wrong kind, a bad time, odd or bad hex, a sequence that is not a decimal number, a
// payload longer than kMaxFramePayload. Bytes past kFrameCapacity are dropped, as on the
// line.
std::optional<ReceivedFrame> DecodeFramePayload(std::string_view payload);
// The sequence of a payload that DecodeFramePayload takes; nothing for the form without one
// and for anything malformed.
std::optional<std::uint64_t> FramePayloadSequence(std::string_view payload);

// The decoded values of a shown channel or power frame as one JSON object, every field of
// the catalogue (protocol/catalogue.h) the frame holds and last "stale", whether the slot's
// values are older than their limit; names, units and types in dralvo-bridge(1), each
// field always of one type: integers as integers, the meter's values as decimals with the
// screen's decimals, states as true or false (null for a byte that is no state), every word
// with its byte beside it as NAME_code. Empty for any other frame.
std::string DecodedJson(const Frame& frame, bool stale);
// What "schema" holds in every decoded object; raised when a field changes its meaning or
// type, not when one is added.
inline constexpr int kJsonSchema = 1;

// A log frame as the log topic's text: the one escape for outside bytes (Printable).
inline std::string LogText(std::string_view bytes) { return Printable(bytes); }

}  // namespace dralvo::broker
