// dralvo-grafana-dashboard DASHBOARD RULES: writes the Grafana dashboard (JSON) and
// Prometheus's alert rules (YAML) for the bridge's metrics, made from the catalogue of fields
// (protocol/catalogue.h) and the bridge's own series (metrics/bridge_metrics.h), so that
// neither names a series the bridge does not serve. docs/recipes/ keeps what it wrote, and
// a test writes them again and compares. Not installed. Exit 0 when written, 1 when a file
// cannot be, 2 for a wrong command line.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/json_writer.h"
#include "core/settings.h"
#include "metrics/bridge_metrics.h"
#include "protocol/catalogue.h"
#include "protocol/frame.h"
#include "protocol/text.h"

namespace {

using dralvo::Field;
using dralvo::FieldGroup;
using dralvo::FieldKind;
using dralvo::broker::JsonObject;

// Grafana's unit for a series, from the base unit its name ends with.
std::string_view GrafanaUnit(std::string_view name) {
  const std::pair<std::string_view, std::string_view> kUnits[] = {
      {"_celsius", "celsius"},
      {"_volt_amperes_reactive", "voltampreact"},
      {"_volt_amperes", "voltamp"},
      {"_volts", "volt"},
      {"_amperes", "amp"},
      {"_watts", "watt"},
      {"_cubic_meters_per_second", "flowcms"},
      {"_seconds", "s"},
  };
  // The first suffix that fits wins, so the order of the table matters: a name ending in
  // "_volt_amperes" also ends in "_amperes", and would be shown in amperes if that row came first.
  for (const auto& [suffix, unit] : kUnits) {
    if (name.ends_with(suffix)) return unit;
  }
  // A ratio from 0 to 1 is a percentage, except the power factor, which is read as it is.
  if (name.ends_with("_ratio") && name.find("power_factor") == std::string_view::npos) {
    return "percentunit";
  }
  // The power factor ends up here too, as a plain number, along with names that carry no known
  // suffix.
  return "none";
}

// `name{prefix=~"$prefix",...}`: the series of the bridges chosen at the dashboard's top.
std::string Selector(std::string_view name, std::string_view more = {}) {
  // The match is =~ and not = because the prefix variable allows several choices at once, which
  // Grafana fills in as a regular expression of alternatives.
  std::string s = std::string(name) + "{prefix=~\"$prefix\"";
  // The extra matchers go in as they are given, without a leading comma; an empty argument leaves
  // the prefix matcher alone.
  if (!more.empty()) s += "," + std::string(more);
  return s + "}";
}

// Joins the caller's matchers with the label that tells this field from others under the same
// metric name. Given room="2" and a field whose label k has the value v, the result ends in
// ,room="2",k="v"}.
std::string FieldSelector(const Field& f, std::string_view more = {}) {
  std::string labels(more);
  // The comma is needed only between two matchers; Selector puts the one before the whole list.
  if (!f.metric.label.empty()) {
    if (!labels.empty()) labels += ",";
    labels += std::string(f.metric.label) + "=\"" + std::string(f.metric.label_value) + "\"";
  }
  return Selector(f.metric.name, labels);
}

// The uid is a reference to the dashboard variable named "datasource" that DashboardJson declares.
// The two names must stay equal, or the panels find no data source.
std::string Datasource() {
  return JsonObject().Text("type", "prometheus").Text("uid", "${datasource}").Close();
}

// One query of a panel. The {{name}} parts of the legend are filled in by Grafana from the labels
// of each returned series.
struct Target {
  std::string expr;
  std::string legend;
};

// A panel's content and size, without its position, which DashboardJson works out. The defaults
// let Panels name just the members that differ; designated initializers must keep the order of
// declaration.
struct Panel {
  std::string title;
  std::string_view type = "timeseries";
  std::vector<Target> targets = {};
  std::string_view unit = "none";
  // In units of Grafana's grid, which is 24 columns wide: 12 is half a row.
  int w = 12, h = 8;
  // The query shown on the right axis in its own unit (a room's humidity); 0: none.
  char right_ref = 0;
  std::string_view right_unit = {};
  // Seconds at which the panel turns red (the ages' stale limit); 0: none.
  double red_at = 0;
};

// Builds one panel's JSON at the given grid position. The id must differ from those of the
// dashboard's other panels.
std::string PanelJson(const Panel& p, int id, int x, int y) {
  std::string targets = "[";
  // Queries are lettered A, B and so on in the order of targets. Panels counts on this when it
  // sets right_ref, so a change of the lettering must be made in both places.
  char ref = 'A';
  for (const Target& t : p.targets) {
    // The opening bracket alone has length 1, so the first query gets no comma before it.
    if (targets.size() > 1) targets += ",";
    targets += JsonObject()
                   .Raw("datasource", Datasource())
                   .Text("expr", t.expr)
                   .Text("legendFormat", t.legend)
                   .Text("refId", std::string(1, ref++))
                   .Close();
  }
  JsonObject defaults;
  defaults.Text("unit", p.unit);
  // A green step with the value null is the base, which reaches down without limit, and red starts
  // at red_at, cut to whole seconds. The second member, thresholdsStyle, makes Grafana draw the
  // limit as a line on the graph.
  if (p.red_at > 0) {
    defaults.Raw(
        "thresholds",
        JsonObject()
            .Text("mode", "absolute")
            .Raw("steps", "[" + JsonObject().Text("color", "green").Raw("value", "null").Close() +
                              "," +
                              JsonObject()
                                  .Text("color", "red")
                                  .Int("value", static_cast<long long>(p.red_at))
                                  .Close() +
                              "]")
            .Close());
    defaults.Raw(
        "custom",
        JsonObject().Raw("thresholdsStyle", JsonObject().Text("mode", "line").Close()).Close());
  }
  std::string overrides = "[";
  // The override is matched by query letter, so that one query gets its own unit and axis while
  // the rest keep the panel's defaults.
  if (p.right_ref != 0) {
    overrides +=
        JsonObject()
            .Raw("matcher", JsonObject()
                                .Text("id", "byFrameRefID")
                                .Text("options", std::string(1, p.right_ref))
                                .Close())
            .Raw(
                "properties",
                "[" + JsonObject().Text("id", "unit").Text("value", p.right_unit).Close() + "," +
                    JsonObject().Text("id", "custom.axisPlacement").Text("value", "right").Close() +
                    "]")
            .Close();
  }
  overrides += "]";
  return JsonObject()
      .Int("id", id)
      .Text("type", p.type)
      .Text("title", p.title)
      .Raw("datasource", Datasource())
      .Raw("gridPos", JsonObject().Int("h", p.h).Int("w", p.w).Int("x", x).Int("y", y).Close())
      .Raw("fieldConfig",
           JsonObject().Raw("defaults", defaults.Close()).Raw("overrides", overrides).Close())
      .Raw("targets", targets + "]")
      .Close();
}

// The order of this list is the order on the dashboard, since DashboardJson places the panels from
// left to right and top to bottom as they come.
std::vector<Panel> Panels() {
  std::vector<Panel> panels;
  // Taken from default-constructed settings, not from a settings file, so the output is the same
  // on each machine. A farm with another limit has to adjust the line itself.
  const double stale_s = static_cast<double>(dralvo::Settings{}.stale_after_ms) / 1000;

  Panel outside{.title = dralvo::ChannelName(0) + " (outside)"};
  for (const Field& f : dralvo::FieldsOf(FieldGroup::kExternal)) {
    // Fields of other kinds are not drawn here; the error flags get a panel of their own below.
    if (f.kind != FieldKind::kNumber) continue;
    outside.targets.push_back({FieldSelector(f), std::string(f.label) + " {{prefix}}"});
    // The panel has a single unit, set anew on each pass, so the last number's unit stands.
    outside.unit = GrafanaUnit(f.metric.name);
  }
  panels.push_back(outside);

  Panel line{.title = "Serial line and broker (1 up, 0 lost)"};
  line.targets.push_back({Selector(dralvo::metrics::kSerialUpSeries), "Serial line {{prefix}}"});
  line.targets.push_back({Selector(dralvo::metrics::kBrokerUpSeries), "Broker {{prefix}}"});
  panels.push_back(line);

  // A room's numbers in one panel: the first on the left axis, the others on the right.
  for (int room = 1; room < dralvo::kChannels; ++room) {
    // The room is fixed by a matcher built from its channel number, so one metric name serves the
    // panels of different rooms. Channel 0 is the outside, which is why the loop starts at 1.
    Panel p{.title = dralvo::ChannelName(room)};
    const std::string label = "room=\"" + std::to_string(room) + "\"";
    for (const Field& f : dralvo::FieldsOf(FieldGroup::kRoom)) {
      if (f.kind != FieldKind::kNumber) continue;
      p.targets.push_back({FieldSelector(f, label), std::string(f.label) + " {{prefix}}"});
      if (p.targets.size() == 1) {
        p.unit = GrafanaUnit(f.metric.name);
      } else {
        // The letter PanelJson will give the query just added: with two targets it is 'A' + 2 - 1,
        // or 'B'.
        p.right_ref = static_cast<char>('A' + p.targets.size() - 1);
        p.right_unit = GrafanaUnit(f.metric.name);
      }
    }
    panels.push_back(p);
  }

  // Each meter field gets its own panel, whatever its kind. At 8 columns wide, three of them fill
  // a row of 24.
  for (const Field& f : dralvo::FieldsOf(FieldGroup::kMeter)) {
    panels.push_back(
        {.title = dralvo::ChannelName(dralvo::kMeterSlot) + ": " + std::string(f.label),
         .targets = {{FieldSelector(f), "{{prefix}}"}},
         .unit = GrafanaUnit(f.metric.name),
         .w = 8,
         .h = 6});
  }

  // No room matcher is given here, so a single query returns the series of the rooms together and
  // the legend tells them apart by their room label.
  Panel errors{.title = "Errors the controller reports (1 on)"};
  for (const Field& f : dralvo::Catalogue()) {
    if (f.kind != FieldKind::kError) continue;
    const std::string where =
        f.group == FieldGroup::kRoom ? "Room {{room}}" : dralvo::ChannelName(0);
    errors.targets.push_back(
        {FieldSelector(f), where + ": " + std::string(f.label) + " {{prefix}}"});
  }
  panels.push_back(errors);

  Panel ages{.title = "Seconds since the last frame (stale above the line)", .red_at = stale_s};
  ages.unit = GrafanaUnit(dralvo::metrics::kRoomAgeSeries);
  ages.targets.push_back({Selector(dralvo::metrics::kOutsideAgeSeries), dralvo::ChannelName(0)});
  ages.targets.push_back({Selector(dralvo::metrics::kRoomAgeSeries), "Room {{room}}"});
  ages.targets.push_back(
      {Selector(dralvo::metrics::kMeterAgeSeries), dralvo::ChannelName(dralvo::kMeterSlot)});
  panels.push_back(ages);

  Panel frames{.title = "Frames a minute, by kind"};
  // rate() gives frames per second averaged over five minutes, and the factor 60 turns that into a
  // minute's count: 0.5 a second is shown as 30.
  frames.targets.push_back(
      {"60 * rate(" + Selector(dralvo::metrics::kFramesSeries) + "[5m])", "{{kind}}"});
  panels.push_back(frames);
  return panels;
}

// With `datasource` true, the variable takes its values from a query to the chosen data source.
// The variable that chooses the data source passes false, since it cannot refer to itself, and its
// query is the type of data source to list.
std::string Variable(std::string_view name, std::string_view label, std::string_view type,
                     std::string_view query, bool datasource) {
  JsonObject v;
  v.Text("name", name).Text("label", label).Text("type", type).Text("query", query);
  if (datasource) {
    // Several values and "All" may be chosen, with "All" preset; the =~ in Selector depends on
    // this.
    v.Raw("datasource", Datasource())
        .Text("definition", query)
        .Int("refresh", 2)
        .Bool("multi", true)
        .Bool("includeAll", true)
        .Raw("current", JsonObject().Raw("text", "[\"All\"]").Raw("value", "[\"$__all\"]").Close());
  }
  return v.Close();
}

std::string DashboardJson() {
  std::string panels = "[";
  int x = 0, y = 0, row_h = 0, id = 1;
  for (const Panel& p : Panels()) {
    // Starts a new row when the panel would pass column 24. Three panels 12 wide and 8 high land
    // at (0,0), (12,0) and (0,8). A panel that ends exactly at 24 still fits. y must grow by row_h
    // before row_h is cleared.
    if (x + p.w > 24) x = 0, y += row_h, row_h = 0;
    if (panels.size() > 1) panels += ",";
    panels += PanelJson(p, id++, x, y);
    x += p.w;
    // A row is as high as its highest panel, so panels of heights 8 and 6 side by side do not
    // overlap the next row.
    row_h = std::max(row_h, p.h);
  }
  // The prefixes offered are the values of that label on the serial line's up series, so a bridge
  // appears once Prometheus has scraped it.
  const std::string variables =
      "[" + Variable("datasource", "Prometheus", "datasource", "prometheus", false) + "," +
      Variable("prefix", "Bridge (topic prefix)", "query",
               "label_values(" + std::string(dralvo::metrics::kSerialUpSeries) + ", prefix)",
               true) +
      "]";
  // Grafana knows a dashboard by its uid, so the uid must stay the same for an import to reach the
  // existing one.
  return JsonObject()
      .Text("uid", "dralvo-farm")
      .Text("title", "dralvo farm")
      .Raw("tags", "[\"dralvo\"]")
      .Text("timezone", "browser")
      .Int("schemaVersion", 38)
      .Int("version", 1)
      .Text("refresh", "1m")
      .Raw("time", JsonObject().Text("from", "now-24h").Text("to", "now").Close())
      .Raw("templating", JsonObject().Raw("list", variables).Close())
      .Raw("panels", panels + "]")
      .Close();
}

// The JSON laid out one member a line, two spaces an indent, so a change to the catalogue
// shows as a readable diff. Empty objects and arrays stay on their line.
std::string Indented(std::string_view json) {
  // Expects valid JSON without spaces between its tokens. {"a":[1],"b":{}} puts "a": [ at one
  // level, 1 at two, the ] back at one, and "b": {} on a single line.
  std::string out;
  int depth = 0;
  bool in_string = false;
  const auto newline = [&] { out += "\n" + std::string(2 * depth, ' '); };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    out += c;
    const bool closes_next = i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']');
    // Inside a string, brackets, commas and colons are text, as in a PromQL selector, and must not
    // change the layout.
    if (in_string) {
      if (c == '\\') {
        // The escaped character is copied together with its backslash, so that \" does not end the
        // string.
        out += json[++i];
        continue;
      }
      if (c != '"') continue;
      in_string = false;
    } else if (c == '"') {
      in_string = true;
      continue;
    } else if (c == '{' || c == '[') {
      if (closes_next) {
        // Takes the closing bracket at once. The depth stays as it was, because it was never
        // raised for this pair.
        out += json[++i];
      } else {
        ++depth;
        newline();
        continue;
      }
    } else if (c == ',') {
      newline();
    } else if (c == ':') {
      out += ' ';
    }
    // Looks ahead again and does not reuse closes_next, since i may have moved past an empty pair.
    // The indent drops before the closing bracket is written, which puts that bracket under the
    // line that opened it.
    if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
      --depth;
      newline();
    }
  }
  return out + "\n";
}

// A YAML string in single quotes: only the quote itself needs doubling.
std::string Quoted(std::string_view text) {
  // The quotes are needed because the texts hold braces, colons and double quotes, which YAML
  // would otherwise read as syntax. it's becomes 'it''s'.
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// RulesYaml quotes expr and summary but writes name bare, so a name must be a plain word.
struct Alert {
  std::string name, expr, summary;
};

std::string RulesYaml() {
  // Whole seconds, rounded down: 90500 ms would give 90.
  const long long stale_s = dralvo::Settings{}.stale_after_ms / 1000;
  const long long meter_stale_s = dralvo::Settings{}.meter_stale_after_ms / 1000;
  using dralvo::metrics::kBrokerUpSeries;
  using dralvo::metrics::kSerialUpSeries;
  // `up` is Prometheus's own series for each scrape target, so it still has a value when the
  // bridge serves nothing. The rule needs the scrape job to be named dralvo, and its summary names
  // the instance because `up` carries no prefix label.
  std::vector<Alert> alerts = {
      {"DralvoBridgeDown", "up{job=\"dralvo\"} == 0",
       "The bridge {{ $labels.instance }} does not answer"},
      {"DralvoSerialLineLost", std::string(kSerialUpSeries) + " == 0",
       "{{ $labels.prefix }}: the serial line is lost"},
      {"DralvoBrokerLost", std::string(kBrokerUpSeries) + " == 0",
       "{{ $labels.prefix }}: the bridge is not connected to the broker"},
  };
  for (const Field& f : dralvo::Catalogue()) {
    if (f.kind != FieldKind::kError) continue;
    // dralvo_room_breaker_error: DralvoRoomBreakerError.
    std::string name;
    bool upper = true;
    for (const char c : f.metric.name) {
      if (c == '_') {
        upper = true;
      } else {
        // The shift to upper case is plain arithmetic on a letter from a to z, so each part of a
        // metric name has to begin with one.
        name += upper ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
      }
    }
    const std::string where =
        f.group == FieldGroup::kRoom ? "Room {{ $labels.room }}" : dralvo::ChannelName(0);
    // One rule covers the rooms together: Prometheus raises a separate alert for each series that
    // matches, and the summary takes the room from its label.
    alerts.push_back({name, std::string(f.metric.name) + " == 1",
                      "{{ $labels.prefix }}: " + where + ": " + std::string(f.label) + " error"});
  }
  alerts.push_back(
      {"DralvoOutsideStale",
       std::string(dralvo::metrics::kOutsideAgeSeries) + " > " + std::to_string(stale_s),
       "{{ $labels.prefix }}: " + dralvo::ChannelName(0) + " is stale"});
  alerts.push_back({"DralvoRoomStale",
                    std::string(dralvo::metrics::kRoomAgeSeries) + " > " + std::to_string(stale_s),
                    "{{ $labels.prefix }}: Room {{ $labels.room }} is stale"});
  // The meter has its own limit, apart from the one the outside and the rooms share.
  alerts.push_back(
      {"DralvoMeterStale",
       std::string(dralvo::metrics::kMeterAgeSeries) + " > " + std::to_string(meter_stale_s),
       "{{ $labels.prefix }}: " + dralvo::ChannelName(dralvo::kMeterSlot) + " is stale"});

  std::string out =
      "# Alert rules for the bridge's metrics, made by dralvo-grafana-dashboard from dralvo's\n"
      "# catalogue of fields: edit that, not this file.\n"
      "groups:\n"
      "  - name: dralvo\n"
      "    rules:\n";
  for (const Alert& a : alerts) {
    // The spaces in these pieces are the YAML nesting and must match the header above. "for: 1m"
    // holds an alert back until its condition has lasted a minute.
    out += "      - alert: " + a.name + "\n        expr: " + Quoted(a.expr) +
           "\n        for: 1m\n        labels:\n          severity: warning\n"
           "        annotations:\n          summary: " +
           Quoted(a.summary) + "\n";
  }
  return out;
}

bool Write(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing writes out what is still buffered, so a full disk may show only now. The one test
  // after it also covers a failed open, after which the output does nothing.
  out.close();
  if (!out) {
    std::fprintf(stderr, "dralvo-grafana-dashboard: cannot write %s\n",
                 dralvo::Printable(path).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: dralvo-grafana-dashboard DASHBOARD RULES\n", stderr);
    return 2;
  }
  // The rules are not written when the dashboard fails; a dashboard already written stays when the
  // rules fail.
  return Write(argv[1], Indented(DashboardJson())) && Write(argv[2], RulesYaml()) ? 0 : 1;
}
