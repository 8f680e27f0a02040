#!/bin/sh
# dralvo-bridge --on-alarm: each event to a Home Assistant automation, through its webhook
# trigger (the form's fields are trigger.data.event, .text, .kind, .channel, .value, .limit,
# .time, .prefix; its action may be notify.notify with message "{{ trigger.data.text }}").
#   on_alarm = "HA_WEBHOOK_URL=http://homeassistant.local:8123/api/webhook/dralvo-alarm sh /usr/share/doc/dralvo/examples/alarm-home-assistant.sh"
set -eu
exec curl -fsS --max-time 20 -o /dev/null "${HA_WEBHOOK_URL:?set HA_WEBHOOK_URL}" \
  --data-urlencode "event=$DRALVO_EVENT" --data-urlencode "text=$DRALVO_TEXT" \
  --data-urlencode "kind=$DRALVO_KIND" --data-urlencode "channel=$DRALVO_CHANNEL" \
  --data-urlencode "value=$DRALVO_VALUE" --data-urlencode "limit=$DRALVO_LIMIT" \
  --data-urlencode "time=$DRALVO_TIME" --data-urlencode "prefix=$DRALVO_PREFIX"
