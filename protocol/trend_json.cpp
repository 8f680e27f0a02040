/*
 * Turns the JSON text of a day's trend into a Trend, or into a short reason why it was refused.
 * ParseTrendJson hands one Reader to a helper for each nested part, and all of them move the same
 * position forward through the text, so values are read strictly in the order they arrive. Each
 * object's callback picks the reader by key, and since unknown keys are refused, nesting cannot go
 * deeper than the form itself. Failure travels up as false while the reason stays in the Reader;
 * the partly filled Trend is then dropped.
 */
#include "protocol/trend_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "protocol/frame.h"

namespace dralvo {
namespace {

// Largest whole number a time may be: what a double still holds exactly, as the page reads it.
constexpr std::int64_t kMaxWhole = (std::int64_t{1} << 53);

// A recursive-descent reader of exactly the trend's form: each method reads one thing or
// fails the whole reading, with the first failure's reason kept.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Failed() const { return !why_.empty(); }
  const std::string& Why() const { return why_; }
  // Returns false so that a reader can fail and return in one statement. Outer readers may call it
  // again on the way up; the innermost reason, set first, stays.
  bool Fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    return false;
  }

  bool AtEnd() {
    Space();
    return at_ == text_.size();
  }

  // An object; `member` reads each member's value by its key, and refuses a key it does
  // not know by returning false. Every key at most once.
  bool Object(const std::function<bool(const std::string&)>& member) {
    // Take skips white space before it compares, so none of the callers here need to.
    if (!Take('{')) return Fail("an object expected");
    std::set<std::string, std::less<>> seen;
    if (Take('}')) return true;
    do {
      std::string key;
      if (!String(key)) return false;
      if (!seen.insert(key).second) return Fail("a key given twice");
      if (!Take(':')) return Fail("a ':' expected");
      // When `member` failed inside a value, its own reason is already set and this one is
      // ignored; it shows only for a key that nobody read.
      if (!member(key)) return Fail("an unknown key");
    } while (Take(','));
    if (!Take('}')) return Fail("a '}' expected");
    return true;
  }

  // An array; `item` reads each item.
  bool Array(const std::function<bool()>& item) {
    if (!Take('[')) return Fail("an array expected");
    if (Take(']')) return true;
    do {
      // Adds no reason of its own, so `item` must have called Fail.
      if (!item()) return false;
    } while (Take(','));
    if (!Take(']')) return Fail("a ']' expected");
    return true;
  }

  // A string of printable ASCII, at most kMaxTrendText bytes once unescaped.
  bool String(std::string& out) {
    if (!Take('"')) return Fail("a string expected");
    out.clear();
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        // Leaves the while loop, not the switch, so a text that ends in a backslash is reported
        // below as a string not ended.
        if (at_ >= text_.size()) break;
        const char e = text_[at_++];
        switch (e) {
          case '"': c = '"'; break;
          case '\\': c = '\\'; break;
          case '/': c = '/'; break;
          case 'u': {
            unsigned code = 0;
            if (text_.size() - at_ < 4) return Fail("a bad escape in a string");
            // from_chars stops at the first character that is not a hex digit, so `end` must be
            // checked too: "004g" would otherwise pass as 4.
            const auto [end, ec] =
                std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
            if (ec != std::errc() || end != text_.data() + at_ + 4) {
              return Fail("a bad escape in a string");
            }
            at_ += 4;
            if (code < 0x20 || code > 0x7e) return Fail("a string not printable ASCII");
            c = static_cast<char>(code);
            break;
          }
          default: return Fail("a string not printable ASCII");  // \n, \t, ...: controls
        }
      } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
        return Fail("a string not printable ASCII");
      }
      out += c;
      // Checked after each byte, so an overlong string is given up at byte 65 and not collected to
      // its end.
      if (out.size() > kMaxTrendText) return Fail("a string too long");
    }
    if (!Take('"')) return Fail("a string not ended");
    return true;
  }

  // A JSON number, finite; nothing for null when `null_ok`.
  bool Number(std::optional<double>& out, bool null_ok) {
    Space();
    // at_ is at most the text's size, so substr cannot throw; at the end it gives an empty view,
    // which is not "null".
    if (null_ok && text_.substr(at_, 4) == "null") {
      at_ += 4;
      out.reset();
      return true;
    }
    const std::size_t start = at_;
    // The JSON grammar is checked first because from_chars alone would also take "inf" and "nan".
    // It must then stop exactly where the grammar did. 1e999 fits the grammar but fails the
    // conversion.
    if (!NumberText()) return Fail("a number expected");
    double value = 0;
    const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + at_, value);
    if (ec != std::errc() || end != text_.data() + at_ || !std::isfinite(value)) {
      return Fail("a number out of range");
    }
    out = value;
    return true;
  }

  // A whole number in [low, high], written without a fraction or an exponent; nothing for
  // null when `null_ok`.
  bool Whole(std::optional<std::int64_t>& out, std::int64_t low, std::int64_t high, bool null_ok) {
    Space();
    if (null_ok && text_.substr(at_, 4) == "null") {
      at_ += 4;
      out.reset();
      return true;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text_.data() + at_, text_.data() + text_.size(), value);
    // Zero when no number starts here, as from_chars then returns its start. For the check below,
    // "0" (length 1) and "-0" (length 2) pass, while "05" and "-05" have a zero followed by more
    // digits and are refused.
    const std::size_t length = static_cast<std::size_t>(end - (text_.data() + at_));
    // JSON's whole numbers: no leading zero, no '+'.
    const bool leading_zero = length > 1 && text_[at_ + (text_[at_] == '-' ? 1 : 0)] == '0' &&
                              length > (text_[at_] == '-' ? 2u : 1u);
    if (ec != std::errc() || length == 0 || leading_zero) return Fail("a whole number expected");
    at_ += length;
    // from_chars stops before a fraction or exponent, so 300000.0 would read as 300000 and leave
    // ".0" behind; it is refused here with a fitting reason.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
      return Fail("a whole number expected");
    }
    if (value < low || value > high) return Fail("a number out of range");
    out = value;
    return true;
  }

 private:
  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool NumberText() {
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // A leading zero ends the whole part: of "01" only "0" is taken, and the "1" left over fails
    // where a ',' or ']' is expected.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!Digits()) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!Digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!Digits()) return false;
    }
    return true;
  }

  // A view only: the text must outlive the Reader.
  std::string_view text_;
  std::size_t at_ = 0;
  // Empty means nothing has failed, so each reason given to Fail must be non-empty.
  std::string why_;
};

// kTrendPoints numbers or nulls.
bool Points(Reader& r, std::vector<std::optional<double>>& out) {
  out.clear();
  const bool ok = r.Array([&] {
    // Checked before reading, so an overlong array stops at point 289 and `out` stays bounded.
    if (out.size() >= static_cast<std::size_t>(kTrendPoints)) return r.Fail("too many points");
    std::optional<double> value;
    if (!r.Number(value, true)) return false;
    out.push_back(value);
    return true;
  });
  if (ok && out.size() != static_cast<std::size_t>(kTrendPoints)) return r.Fail("too few points");
  return ok;
}

bool Series(Reader& r, TrendSeries& series) {
  std::vector<std::optional<double>> min, mean, max;
  const bool ok = r.Object([&](const std::string& key) {
    if (key == "min") return Points(r, min);
    if (key == "mean") return Points(r, mean);
    if (key == "max") return Points(r, max);
    return false;
  });
  if (!ok) return false;
  // Points succeeds only with exactly kTrendPoints entries, so an empty vector here means its key
  // was absent. It also makes the indexing below stay in range.
  if (min.empty() || mean.empty() || max.empty())
    return r.Fail("a series without min, mean or max");
  series.points.assign(static_cast<std::size_t>(kTrendPoints), TrendPoint{});
  for (std::size_t i = 0; i < series.points.size(); ++i) {
    // One null among the three leaves the step at zeros with count 0. The JSON form has no frame
    // counts, so 1 only marks that a value is there.
    if (min[i] && mean[i] && max[i]) series.points[i] = {*min[i], *mean[i], *max[i], 1};
  }
  return true;
}

bool Spans(Reader& r, std::vector<TrendSpan>& spans) {
  return r.Array([&] {
    if (spans.size() >= kMaxTrendSpans) return r.Fail("too many spans");
    TrendSpan span;
    bool has_what = false;
    std::optional<std::int64_t> from, to;
    bool has_from = false, has_to = false;
    const bool ok = r.Object([&](const std::string& key) {
      // The assignment is also the result: the flag records that the key was read, and a failure
      // still reaches Object.
      if (key == "what") return has_what = r.String(span.what);
      if (key == "from_ms") return has_from = r.Whole(from, -kMaxWhole, kMaxWhole, false);
      if (key == "to_ms") return has_to = r.Whole(to, -kMaxWhole, kMaxWhole, true);
      return false;
    });
    if (!ok) return false;
    // `to` alone cannot show a missing key, since a null to_ms leaves it empty too; hence the
    // flags.
    if (!has_what || !has_from || !has_to) return r.Fail("a span without what, from_ms or to_ms");
    span.from_ms = *from;
    span.to_ms = to;
    spans.push_back(std::move(span));
    return true;
  });
}

bool Limits(Reader& r, std::vector<TrendLimit>& limits) {
  return r.Object([&](const std::string& key) {
    if (limits.size() >= kMaxTrendSeries) return r.Fail("too many limits");
    // Object already refuses a repeated key, so each value gets at most one limit.
    TrendLimit limit{key};
    std::optional<std::int64_t> low, high;
    const bool ok = r.Object([&](const std::string& bound) {
      if (bound == "low") return r.Whole(low, -100000, 100000, false);
      if (bound == "high") return r.Whole(high, -100000, 100000, false);
      return false;
    });
    if (!ok) return false;
    // Null is not allowed for either bound, so an empty optional can only mean a missing key.
    if (!low || !high) return r.Fail("a limit without low or high");
    // The range given to Whole keeps both bounds within ±100000, so the casts lose nothing.
    limit.low = static_cast<int>(*low);
    limit.high = static_cast<int>(*high);
    limits.push_back(std::move(limit));
    return true;
  });
}

}  // namespace

std::optional<Trend> ParseTrendJson(std::string_view json, std::string& why) {
  if (json.size() > kMaxTrendJsonBytes) {
    why = "too large";
    return std::nullopt;
  }
  Reader r(json);
  Trend trend;
  std::optional<std::int64_t> slot, from, step, points;
  // Empty lists and objects are valid here, so these flags, not the sizes, tell an absent key from
  // an empty one.
  bool series = false, stale = false, alarms = false, limits = false;
  const bool ok = r.Object([&](const std::string& key) {
    if (key == "slot") return r.Whole(slot, 0, kMeterSlot, false);
    // The upper bound leaves room for the day's 288 * 300000 = 86400000 ms, so to_ms() stays
    // within kMaxWhole as well.
    if (key == "from_ms") return r.Whole(from, -kMaxWhole, kMaxWhole - kTrendSpanMs, false);
    // Low and high are equal, so only this one value passes; trend.scale can therefore keep its
    // default of a day's steps.
    if (key == "step_ms") return r.Whole(step, kTrendStepMs, kTrendStepMs, false);
    if (key == "points") return r.Whole(points, kTrendPoints, kTrendPoints, false);
    if (key == "stale") return stale = Spans(r, trend.stale);
    if (key == "alarms") return alarms = Spans(r, trend.alarms);
    if (key == "limits") return limits = Limits(r, trend.limits);
    if (key == "series") {
      return series = r.Object([&](const std::string& name) {
        if (trend.series.size() >= kMaxTrendSeries) return r.Fail("too many series");
        // Added before its values are read so that Series can fill it in place; if that fails, the
        // whole trend is discarded.
        trend.series.push_back({name, {}});
        return Series(r, trend.series.back());
      });
    }
    return false;
  });
  // The result of Fail is not needed: Failed() below picks the reason up.
  if (ok && !r.AtEnd()) r.Fail("bytes after the end");
  if (ok && !r.Failed() &&
      (!slot || !from || !step || !points || !series || !stale || !alarms || !limits)) {
    r.Fail("a key missing");
  }
  if (!ok || r.Failed()) {
    why = r.Why().empty() ? "malformed" : r.Why();
    return std::nullopt;
  }
  trend.slot = static_cast<int>(*slot);
  trend.from_ms = *from;
  return trend;
}

}  // namespace dralvo
