#!/bin/sh
# dralvo-bridge --on-alarm: each event as an ntfy push (a message POSTed to its topic's URL);
# a raised alarm comes with high priority. For a topic with access control, give
# NTFY_AUTH_FILE, a file holding the line "Authorization: Bearer TOKEN".
#   on_alarm = "NTFY_URL=https://ntfy.example.org/farm-hall1 sh /usr/share/doc/dralvo/examples/alarm-ntfy.sh"
set -eu
priority=default
[ "$DRALVO_EVENT" = raised ] && priority=high
exec curl -fsS --max-time 20 -o /dev/null ${NTFY_AUTH_FILE:+-H "@$NTFY_AUTH_FILE"} \
  -H "Title: $DRALVO_PREFIX: $DRALVO_EVENT" -H "Priority: $priority" -H "Tags: mushroom" \
  --data-binary "$DRALVO_TEXT" "${NTFY_URL:?set NTFY_URL to the topic URL}"
