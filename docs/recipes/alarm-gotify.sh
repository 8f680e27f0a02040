#!/bin/sh
# dralvo-bridge --on-alarm: each event as a Gotify push (POST /message with an application's
# token); a raised alarm comes with priority 8. GOTIFY_TOKEN_FILE holds the token alone, so
# that it is never on a command line.
#   on_alarm = "GOTIFY_URL=https://gotify.example.org GOTIFY_TOKEN_FILE=/etc/dralvo/gotify-token sh /usr/share/doc/dralvo/examples/alarm-gotify.sh"
set -eu
priority=4
[ "$DRALVO_EVENT" = raised ] && priority=8
printf 'X-Gotify-Key: %s\n' "$(cat "${GOTIFY_TOKEN_FILE:?set GOTIFY_TOKEN_FILE}")" |
  curl -fsS --max-time 20 -o /dev/null -H @- "${GOTIFY_URL:?set GOTIFY_URL}/message" \
    --data-urlencode "title=$DRALVO_PREFIX: $DRALVO_EVENT" \
    --data-urlencode "message=$DRALVO_TEXT" --data-urlencode "priority=$priority"
