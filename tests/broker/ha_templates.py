#!/usr/bin/python3
# Renders Home Assistant discovery templates with Jinja, as Home Assistant does, against the
# messages a test received. Reads JSON on standard input:
#   {"configs": [config, ...], "messages": {"topic": "payload", ...}}
# Prints one line a config: unique_id, the state Home Assistant takes from the message on its
# state topic, and its availability for each status in "statuses", tab-separated:
#   dralvo_farm_2fhall1_room3_lamp<TAB>on<TAB>online=available,serial-lost=unavailable,...
# A binary sensor's state is on, off or "ignored" (an empty result, which Home Assistant
# skips); anything else is printed as it came, for the test to refuse.
import json
import sys

import jinja2

env = jinja2.Environment(undefined=jinja2.Undefined)


def render(template, payload):
    try:
        value_json = json.loads(payload)
    except ValueError:
        value_json = None
    return env.from_string(template).render(value=payload, value_json=value_json)


def state(config, payload):
    template = config.get("value_template")
    text = render(template, payload) if template else payload
    if "/binary_sensor/" in config["_topic"]:
        if not text.strip():
            return "ignored"
        if text == config.get("payload_on", "ON"):
            return "on"
        if text == config.get("payload_off", "OFF"):
            return "off"
        return "bad:" + text
    return text


def availability(config, status):
    results = []
    for entry in config["availability"]:
        template = entry.get("value_template")
        text = render(template, status) if template else status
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
    for config in data["configs"]:
        payload = messages.get(config["state_topic"])
        shown = "missing" if payload is None else state(config, payload)
        avail = ",".join(s + "=" + availability(config, s) for s in data["statuses"])
        print(config["unique_id"], shown, avail, sep="\t")


main()
