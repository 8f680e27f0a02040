#!/usr/bin/python3
# Takes the bridge's discovery configurations as Home Assistant would, and plays messages to
# them. Reads JSON on standard input:
#   {"configs": [config, ...], "messages": [[topic, payload], ...], "statuses": [...]}
# each config with "_topic", the topic it came on; "messages" in the order received (every
# message, not only each topic's last), or {"topic": payload, ...}.
#
# What it checks, each failure one line "PROBLEM unique_id: what" on standard error and exit
# status 1:
#   - each configuration against the keys of Home Assistant's MQTT sensor and binary
#     sensor: the component, the required keys (state_topic, unique_id, the device's
#     identifiers, each availability's topic), no key it does not know, the device and
#     state classes it knows, the units each device class takes (a class this table has no
#     units for is refused), an enum's options and no state class or unit beside them, the
#     entity categories, a whole suggested_display_precision;
#   - every template rendered with Jinja and StrictUndefined, so that a name the message
#     lacks is an error (Home Assistant's log warns of each), with value_json only for a
#     payload that is JSON and `this` the entity's state, as Home Assistant gives them;
#   - each result taken as Home Assistant takes it: a binary sensor's ON, OFF, empty
#     (ignored) or None (unknown); a number's empty (ignored), None (unknown) or a number;
#     an enum's None or one of its options; anything else is a problem;
#   - each enum's template also against every option, a missing field, null and a word
#     outside the options, with every state it may have: each result an option or None.
#
# Prints one line a config: unique_id, its state after the last message, and its
# availability for each status in "statuses", tab-separated:
#   dralvo_farm_2fhall1_room3_lamp<TAB>on<TAB>online=available,serial-lost=unavailable,...
# The state is as Home Assistant shows it: on, off, unknown, the sensor's value, or missing
# when its state topic had no message.
import json
import re
import sys

import jinja2

env = jinja2.Environment(undefined=jinja2.StrictUndefined)
compiled = {}  # template text -> template

COMMON_KEYS = {
    "name", "unique_id", "object_id", "default_entity_id", "state_topic", "value_template",
    "availability", "availability_mode", "availability_topic", "availability_template",
    "payload_available", "payload_not_available", "device", "origin", "entity_category",
    "device_class", "enabled_by_default", "encoding", "expire_after", "force_update", "icon",
    "entity_picture", "json_attributes_topic", "json_attributes_template", "qos", "platform",
}
KEYS = {
    "sensor": COMMON_KEYS | {"state_class", "unit_of_measurement", "suggested_display_precision",
                             "options", "last_reset_value_template"},
    "binary_sensor": COMMON_KEYS | {"payload_on", "payload_off", "off_delay"},
}
# The units Home Assistant takes for each device class this check knows; None: no unit.
SENSOR_UNITS = {
    "apparent_power": {"VA", "mVA", "kVA"},
    "current": {"A", "mA"},
    "humidity": {"%"},
    "power": {"W", "mW", "kW", "MW", "GW", "TW", "BTU/h"},
    "power_factor": {"%", None},
    "reactive_power": {"var", "mvar", "kvar"},
    "temperature": {"°C", "°F", "K"},
    "voltage": {"V", "mV", "µV", "kV", "MV"},
    "volume_flow_rate": {"m³/h", "m³/min", "m³/s", "ft³/min", "L/h", "L/min", "L/s",
                         "gal/min", "mL/s"},
}
STATE_CLASSES = {"measurement", "measurement_angle", "total", "total_increasing"}
BINARY_CLASSES = {
    "battery", "battery_charging", "carbon_monoxide", "cold", "connectivity", "door",
    "garage_door", "gas", "heat", "light", "lock", "moisture", "motion", "moving", "occupancy",
    "opening", "plug", "power", "presence", "problem", "running", "safety", "smoke", "sound",
    "tamper", "update", "vibration", "window",
}
TOPIC_FORM = re.compile(r"[^/]+(?:/[^/]+)*/(sensor|binary_sensor)/[A-Za-z0-9_-]+/"
                        r"[A-Za-z0-9_-]+/config")

problems = []


def problem(config, what):
    problems.append(f"PROBLEM {config.get('unique_id', config.get('_topic'))}: {what}")


def component(config):
    match = TOPIC_FORM.fullmatch(config.get("_topic", ""))
    return match.group(1) if match else None


def check_config(config):
    kind = component(config)
    if kind is None:
        problem(config, f"topic {config.get('_topic')} is no sensor's or binary sensor's")
        return
    for key in sorted(set(config) - KEYS[kind] - {"_topic"}):
        problem(config, f"{kind} has no key {key}")
    for key in ("state_topic", "unique_id", "device"):
        if not isinstance(config.get(key), (str, dict)) or not config.get(key):
            problem(config, f"{key} is required")
    device = config.get("device", {})
    if not (isinstance(device, dict) and isinstance(device.get("identifiers"), list)
            and device["identifiers"]):
        problem(config, "the device needs its identifiers")
    for entry in config.get("availability", []):
        if not isinstance(entry, dict) or not entry.get("topic"):
            problem(config, "each availability needs its topic")
    device_class = config.get("device_class")
    category = config.get("entity_category")
    if kind == "binary_sensor":
        if device_class is not None and device_class not in BINARY_CLASSES:
            problem(config, f"binary sensors have no device class {device_class}")
        if category not in (None, "diagnostic", "config"):
            problem(config, f"entity_category {category}")
        return
    if category not in (None, "diagnostic"):
        problem(config, f"a sensor's entity_category is diagnostic, not {category}")
    unit = config.get("unit_of_measurement")
    state_class = config.get("state_class")
    options = config.get("options")
    if state_class is not None and state_class not in STATE_CLASSES:
        problem(config, f"state_class {state_class}")
    precision = config.get("suggested_display_precision")
    if precision is not None and not (isinstance(precision, int) and precision >= 0):
        problem(config, f"suggested_display_precision {precision}")
    if device_class == "enum" or options is not None:
        if device_class not in ("enum", None):
            problem(config, f"options with device class {device_class}")
        if not (isinstance(options, list) and options and all(isinstance(o, str) for o in options)):
            problem(config, "an enum needs its options, a list of texts")
        if state_class is not None or unit is not None:
            problem(config, "an enum has no state class and no unit")
    elif device_class is not None:
        if device_class not in SENSOR_UNITS:
            problem(config, f"device class {device_class}: this check has no units for it")
        elif unit not in SENSOR_UNITS[device_class]:
            problem(config, f"device class {device_class} takes no unit {unit}")


class State:
    """`this`, the entity's state as the template sees it."""

    def __init__(self, state):
        self.state = state


def render(config, template, payload, state):
    """The template's result, or None after a problem."""
    variables = {"value": payload, "this": State(state)}
    try:
        variables["value_json"] = json.loads(payload)
    except ValueError:
        pass  # no value_json for a payload that is not JSON
    try:
        if template not in compiled:
            compiled[template] = env.from_string(template)
        return compiled[template].render(**variables).strip()
    except Exception as error:  # noqa: BLE001: every failure is the template's
        problem(config, f"{type(error).__name__}: {error} rendering {template!r} for {payload!r}")
        return None


def numeric_expected(config):
    if config.get("device_class") in ("enum", "date", "timestamp"):
        return False
    return any(config.get(k) is not None for k in ("device_class", "state_class",
                                                   "unit_of_measurement",
                                                   "suggested_display_precision"))


def take(config, state, text, where):
    """The entity's state after `text`, as Home Assistant takes it."""
    if text is None:
        return state
    if component(config) == "binary_sensor":
        if text == "":
            return state  # ignored
        if text == "None":
            return "unknown"
        if text == config.get("payload_on", "ON"):
            return "on"
        if text == config.get("payload_off", "OFF"):
            return "off"
        problem(config, f"no matching payload: {text!r} {where}")
        return state
    if text == "None":
        return "unknown"
    if numeric_expected(config):
        if text == "":
            return state  # ignored
        try:
            float(text)
        except ValueError:
            problem(config, f"not a number: {text!r} {where}")
            return state
        return text
    options = config.get("options")
    if options is not None and text not in options:
        problem(config, f"invalid option {text!r} {where}, allowed: {', '.join(options)}")
        return state
    if len(text) > 255:
        problem(config, f"a state of {len(text)} characters {where}")
        return state
    return text


def probe_enum(config):
    """An enum's template over every value its field may hold, and every state it may have."""
    options = config.get("options") or []
    template = config.get("value_template")
    if not template or config.get("device_class") != "enum":
        return
    for key in sorted(set(re.findall(r"value_json\.([A-Za-z_][A-Za-z0-9_]*)", template))):
        values = [{key: o} for o in options] + [{}, {key: None}, {key: "bogus"}, {key: 7}]
        for value in values:
            for state in options + ["unknown", "unavailable"]:
                text = render(config, template, json.dumps(value), state)
                if text is not None and text != "None" and text not in options:
                    problem(config, f"the template gives {text!r} for {value} in state {state}, "
                                    f"not one of its options")


def availability(config, status):
    results = []
    for entry in config.get("availability", []):
        template = entry.get("value_template")
        text = render(config, template, status, "unknown") if template else status
        if text == entry.get("payload_available", "online"):
            results.append("available")
        elif text == entry.get("payload_not_available", "offline"):
            results.append("unavailable")
        else:
            results.append("unchanged")
    return ",".join(results)


def main():
    data = json.load(sys.stdin)
    messages = data["messages"]
    if isinstance(messages, dict):
        messages = list(messages.items())
    configs = data["configs"]
    for config in configs:
        check_config(config)
        probe_enum(config)
    states = {}
    for number, (topic, payload) in enumerate(messages):
        for config in configs:
            if config.get("state_topic") != topic:
                continue
            uid = config.get("unique_id")
            state = states.get(uid, "unknown")
            template = config.get("value_template")
            text = render(config, template, payload, state) if template else payload
            states[uid] = take(config, state, text, f"from message {number} on {topic}: {payload}")
    for config in configs:
        uid = config.get("unique_id")
        shown = states.get(uid, "missing")
        avail = ",".join(s + "=" + availability(config, s) for s in data.get("statuses", []))
        print(uid, shown, avail, sep="\t")
    for line in problems:
        print(line, file=sys.stderr)
    sys.exit(1 if problems else 0)


main()
