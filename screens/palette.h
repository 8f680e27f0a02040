// The screen's colours in one place: the PC colour numbers by name (foreground 0-15,
// background 0-7), and the colours each part of the screen is drawn in.
#pragma once

namespace dralvo::palette {

inline constexpr int kBlack = 0, kBlue = 1, kCyan = 3, kRed = 4, kLightGrey = 7;
inline constexpr int kLightRed = 12, kLightMagenta = 13, kYellow = 14, kWhite = 15;

// The main screen: box, titles, labels and values white on blue, the channel headers
// ("CH:", #0 to #8) yellow, the log window light grey on black.
inline constexpr int kScreenForeground = kWhite, kScreenBackground = kBlue;
inline constexpr int kHeaderForeground = kYellow;
inline constexpr int kLogForeground = kLightGrey, kLogBackground = kBlack;

// A value whose last frame is too old: its text on black, the section's blue gone from
// behind it, so that it stands apart from the live values yet reads as well as they do in
// every common terminal's palette (dark grey, the PC's own choice, is near black in many:
// 1.2:1 on blue). One the controller reports as an error, or outside the farm's limits:
// white on red. Both at once: light red on black. Each of these pairs is used for nothing
// else, so that a terminal without colours can show them by their pair: dim, and the
// alarms in reverse.
inline constexpr int kStaleForeground = kWhite, kStaleBackground = kBlack;
inline constexpr int kStaleAlarmForeground = kLightRed;
inline constexpr int kAlarmBackground = kRed;
// An alarm nobody has acknowledged yet: yellow on red, blinking (kBlinkBit) where the
// terminal can blink; stale, light red on black, blinking.
inline constexpr int kUnacknowledgedForeground = kYellow;

// The status bar on row 25: black on light grey, the key names red.
inline constexpr int kBarForeground = kBlack, kBarBackground = kLightGrey;
inline constexpr int kKeyNameForeground = kRed;

// The help screen: a cyan box with white text over a black shadow.
inline constexpr int kHelpForeground = kWhite, kHelpBackground = kCyan;
inline constexpr int kShadowBackground = kBlack;

// The trend screen: light grey on black, its title and bar as the status bar; the mean
// yellow over the cyan min-to-max band, the limits light magenta; the alarms in the alarm
// pair and the silences in the stale pair, so a terminal without colours shows them as it
// shows the main screen's (reverse, dim).
inline constexpr int kTrendForeground = kLightGrey, kTrendBackground = kBlack;
inline constexpr int kTrendMeanForeground = kYellow, kTrendBandForeground = kCyan;
inline constexpr int kTrendLimitForeground = kLightMagenta;

// What the screen is cleared to when the monitor ends.
inline constexpr int kEndForeground = kLightGrey, kEndBackground = kBlack;

}  // namespace dralvo::palette
