// Hostile terminal input: arbitrary bytes, cut at arbitrary points, arriving at arbitrary
// (rising) times, through the input decoder into the mouse model and the click test.
// Checked: no crash, mouse reports name only the three known buttons, nothing stays
// pending once its time has long passed, and the click test's wait for the release ends
// when the reports run out instead of looping.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "terminal/input_decoder.h"
#include "devices/mouse.h"
#include "terminal/mouse_model.h"

namespace dralvo {
namespace {

[[noreturn]] void Fail(const char* what, long value) {
  std::fprintf(stderr, "invariant broken: %s (%ld)\n", what, value);
  std::abort();
}

struct NoMoreInput {};

// The mouse as the terminal layer serves it, with the reports decoded so far and no more:
// where the real one would wait for the next report, this one has none left.
class ModelMouse final : public Mouse {
 public:
  explicit ModelMouse(MouseModel& model) : model_(model) {}
  void MouseShow(bool) override {}
  int MouseColumn() override { return model_.Column(); }
  int MouseRow() override { return model_.Row(); }
  int MousePressColumn() override { return model_.PressColumn(); }
  int MousePressRow() override { return model_.PressRow(); }
  std::uint16_t MouseButtons() override { return model_.Buttons(); }
  void WaitForMouseChange() override {
    if (!model_.HasQueued()) throw NoMoreInput{};
    model_.Advance();
    ++waits;
  }
  long waits = 0;

 private:
  MouseModel& model_;
};

void Check(const std::vector<InputEvent>& events, MouseModel& model, long& queued) {
  for (const InputEvent& e : events) {
    if (e.kind != InputEvent::Kind::Mouse) continue;
    if (e.buttons & ~0x7u) Fail("unknown mouse buttons", e.buttons);
    model.Queue(e);
    ++queued;
  }
  if (model.Buttons() & ~0x7u) Fail("model holds unknown buttons", model.Buttons());
}

// Milliseconds between chunks, picked to straddle the decoder's two timeouts.
constexpr unsigned long kSteps[16] = {0, 0, 0, 1, 1, 2, 10, 49, 50, 51, 99, 100, 101, 500, 0, 0};

}  // namespace
}  // namespace dralvo

// Each chunk: one operation byte (low four bits: length 0-15; high four: the time step,
// kSteps), then that many bytes for the decoder. Operation bytes with bit 7 set also
// advance the mouse model and run the click test on the status bar's F1 field.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dralvo;
  InputDecoder decoder;
  MouseModel model;
  ModelMouse mouse(model);
  std::vector<InputEvent> events;
  unsigned long now = 0;
  long queued = 0;

  for (std::size_t i = 0; i < size;) {
    const std::uint8_t op = data[i++];
    now += kSteps[op >> 4];
    std::size_t length = op & 0x0F;
    if (length > size - i) length = size - i;
    const int pending = decoder.PendingTimeoutMs(now);
    if (pending < -1 || pending > InputDecoder::kUnfinishedSequenceMs) Fail("pending timeout", pending);
    events.clear();
    if (pending == 0) decoder.Expire(now, events);
    decoder.Feed(std::string_view(reinterpret_cast<const char*>(data + i), length), now, events);
    i += length;
    Check(events, model, queued);

    if (op & 0x80) {
      model.Advance();
      const long before = mouse.waits;
      try {
        MouseClickIn(mouse, 1, 2, 25, 8, 25);
      } catch (const NoMoreInput&) {
        // Still held when the reports ran out: the real wait would go on for the release.
      }
      // Every wait used up a report: the loop cannot go round more often than there are.
      if (mouse.waits - before > queued) Fail("click test waited without reports", mouse.waits - before);
      queued -= mouse.waits - before;
    }
  }

  // Long after the last byte, nothing may stay pending.
  now += 1000;
  events.clear();
  decoder.Expire(now, events);
  Check(events, model, queued);
  if (decoder.PendingTimeoutMs(now) != -1) Fail("still pending", decoder.PendingTimeoutMs(now));
  while (model.HasQueued()) model.Advance();
  return 0;
}
