#!/bin/sh
# dralvo-bridge --on-alarm: each event as a mail, through the system's sendmail (any MTA's:
# exim, postfix, msmtp-mta, ...; under the bridge's service, whose sandbox lets no
# set-group-ID program gain its group, one that sends by SMTP: msmtp-mta). In the settings
# file:
#   on_alarm = "MAIL_TO=farm@example.org sh /usr/share/doc/dralvo/examples/alarm-mail.sh"
set -eu
to=${MAIL_TO:?set MAIL_TO to the address to mail}
{
  printf 'To: %s\nSubject: %s: %s\n' "$to" "$DRALVO_PREFIX" "$DRALVO_TEXT"
  printf 'MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\n'
  printf '%s\n\nevent %s, %s on channel %s, value %s, limit %s, at %s\n' "$DRALVO_TEXT" \
    "$DRALVO_EVENT" "$DRALVO_KIND" "$DRALVO_CHANNEL" "$DRALVO_VALUE" "$DRALVO_LIMIT" "$DRALVO_TIME"
} | sendmail -oi -- "$to"
