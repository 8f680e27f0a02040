// The value forms' colours read in the common terminals' own default palettes: each
// form's text against its background, as WCAG 2 measures contrast (4.5:1 for text), in the
// sixteen colours of xterm, of rxvt-unicode and of a VTE terminal. (Dark grey on blue, the
// PC's stale form, measured 2.3:1, 1.3:1 and 1.2:1 there.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "screens/palette.h"
#include "terminal/renderer.h"

namespace dralvo {
namespace {

using Rgb = std::array<int, 3>;
struct TerminalPalette {
  const char* name;
  std::array<Rgb, 16> ansi;  // ANSI colours 0-15
};

// Each terminal's default palette as Debian 12's xterm 379, rxvt-unicode 9.30 and sakura
// 3.8 (on VTE 0.70) show it with no resources or profile of their own, read back from
// screenshots of them under Xvfb.
const TerminalPalette kPalettes[] = {
    {"xterm",
     {{{0, 0, 0}, {205, 0, 0}, {0, 205, 0}, {205, 205, 0}, {0, 0, 238}, {205, 0, 205},
       {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
       {92, 92, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255}}}},
    {"urxvt",
     {{{0, 0, 0}, {205, 0, 0}, {0, 205, 0}, {205, 205, 0}, {0, 0, 205}, {205, 0, 205},
       {0, 205, 205}, {229, 229, 229}, {77, 77, 77}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
       {0, 0, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255}}}},
    {"sakura (VTE)",
     {{{0, 0, 0}, {204, 0, 0}, {78, 154, 6}, {196, 160, 0}, {52, 101, 164}, {117, 80, 123},
       {6, 152, 154}, {211, 215, 207}, {85, 87, 83}, {239, 41, 41}, {138, 226, 52},
       {252, 233, 79}, {114, 159, 207}, {173, 127, 168}, {52, 226, 226}, {238, 238, 236}}}},
};

double Luminance(const Rgb& rgb) {
  const auto linear = [](int c) {
    const double s = c / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(rgb[0]) + 0.7152 * linear(rgb[1]) + 0.0722 * linear(rgb[2]);
}

double Contrast(const Rgb& a, const Rgb& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double FormContrast(const TerminalPalette& p, int pc_foreground, int pc_background) {
  return Contrast(p.ansi[static_cast<std::size_t>(AnsiColour(pc_foreground))],
                  p.ansi[static_cast<std::size_t>(AnsiColour(pc_background))]);
}

TEST(FormContrast, EveryValueFormReadsAtLeastFourAndAHalfToOneInEachPalette) {
  struct Form {
    const char* name;
    int fg, bg;
  };
  const Form forms[] = {
      {"live", palette::kScreenForeground, palette::kScreenBackground},
      {"stale", palette::kStaleForeground, palette::kStaleBackground},
      {"alarm", palette::kScreenForeground, palette::kAlarmBackground},
      {"stale alarm", palette::kStaleAlarmForeground, palette::kStaleBackground},
  };
  for (const TerminalPalette& p : kPalettes) {
    for (const Form& f : forms) {
      SCOPED_TRACE(std::string(p.name) + ", " + f.name);
      EXPECT_GE(FormContrast(p, f.fg, f.bg), 4.5);
    }
  }
}

}  // namespace
}  // namespace dralvo
