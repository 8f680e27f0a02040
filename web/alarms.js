// dralvo's page: the farm's alarms above both views, from the bridge's retained
// PREFIX/alarms, each with its time, what and where, and its state in words; a button to
// acknowledge it (PREFIX/ack) and a choice to shelve it (PREFIX/shelve), sent with the
// page's account as who did it. The list is touched only when what it shows changes, so a
// screen reader hears a change once (in the short summary, a polite live region) and never
// a list rebuilt for every message. Everything a message holds reaches the page as text.
'use strict';

const dralvoAlarms = (function() {
  const $ = (id) => document.getElementById(id);
  const kShelveHours = [1, 4, 8, 24];
  const kMaxMs = 8.64e15;       // the range of a Date
  const kMaxByBytes = 64;       // the longest `by` the bridge takes, in UTF-8 bytes
  const kNotAuthorised = 0x87;  // MQTT 5's reason code for a publish the broker refused

  // From dralvo.js: plain (outside text as the page shows it), slotName, alarmText,
  // known (the bridge's alarm kinds), prefix, account (its user name, or null), publish
  // (topic under the prefix, payload, done(error)).
  let page = null;
  let alarms = [];        // the last list the bridge published, checked by dralvo.js
  let shown = new Map();  // by key: {item, signature}, the list items as they stand
  // Requests the broker refused to this account: no more buttons for them.
  const refused = {ack: false, shelve: false};

  const IsMs = (v) => Number.isInteger(v) && v >= 0 && v <= kMaxMs;
  const Pad2 = (n) => (n < 10 ? '0' : '') + n;
  // HH:MM, with the day before it when it is not today.
  function TimeText(ms) {
    const d = new Date(ms);
    const hm = Pad2(d.getHours()) + ':' + Pad2(d.getMinutes());
    if (d.toDateString() === new Date().toDateString()) return hm;
    return d.getFullYear() + '-' + Pad2(d.getMonth() + 1) + '-' + Pad2(d.getDate()) + ' ' + hm;
  }
  const Name = (by) => typeof by === 'string' && by ? page.plain(by.slice(0, kMaxByBytes)) : '';

  function StateText(a) {
    const parts = [];
    if (a.state === 'active_unacknowledged') {
      parts.push('not acknowledged');
    } else if (a.state === 'cleared_unacknowledged') {
      parts.push('cleared, not acknowledged');
    } else if (a.state === 'active_acknowledged') {
      const by = Name(a.acknowledged_by);
      parts.push(
          'acknowledged' + (by ? ' by ' + by : '') +
          (IsMs(a.acknowledged_at_ms) ? ' at ' + TimeText(a.acknowledged_at_ms) : ''));
    }
    if (IsMs(a.shelved_until_ms)) {
      const by = Name(a.shelved_by);
      parts.push('shelved until ' + TimeText(a.shelved_until_ms) + (by ? ' by ' + by : ''));
    }
    return parts.join('; ');
  }

  // What an item shows, as plain values: two alarms that show the same are the same item.
  function View(a, key) {
    const known = page.known(a.kind);
    const unacknowledged =
        a.state === 'active_unacknowledged' || a.state === 'cleared_unacknowledged';
    return {
      key,
      channel: a.channel,
      kind: known ? a.kind : '',
      time: IsMs(a.since_ms) ? TimeText(a.since_ms) : '',
      what: page.slotName(a.channel) + ': ' + page.alarmText(a),
      state: StateText(a),
      unacknowledged,
      ack: known && unacknowledged && !refused.ack,
      shelve: known && !refused.shelve,
      shelved: IsMs(a.shelved_until_ms),
    };
  }

  function Item(v) {
    const item = document.createElement('li');
    item.className = v.unacknowledged ? 'unacknowledged' : 'acknowledged';
    item.dataset.channel = String(v.channel);
    if (v.kind) item.dataset.kind = v.kind;
    const time = document.createElement('span');
    time.className = 'since';
    time.textContent = v.time;
    const what = document.createElement('span');
    what.className = 'what';
    what.textContent = v.what;
    const state = document.createElement('span');
    state.className = 'state';
    state.textContent = v.state;
    item.append(time, ' ', what, ' ', state);
    if (v.ack) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'ack';
      button.textContent = 'Acknowledge';
      button.setAttribute('aria-label', 'Acknowledge ' + v.what);
      button.addEventListener('click', () => {
        button.disabled = true;
        Send('ack', {channel: v.channel, kind: v.kind, by: By()}, () => {
          button.disabled = false;
        });
      });
      item.append(' ', button);
    }
    if (v.shelve) {
      const choice = document.createElement('select');
      choice.className = 'shelve';
      choice.setAttribute('aria-label', 'Shelve ' + v.what);
      const options = [['', v.shelved ? 'Shelved…' : 'Shelve…']];
      for (const h of kShelveHours)
        options.push([String(h), 'for ' + h + (h === 1 ? ' hour' : ' hours')]);
      if (v.shelved) options.push(['0', 'Unshelve']);
      for (const [value, text] of options) {
        const option = document.createElement('option');
        option.value = value;
        option.textContent = text;
        choice.appendChild(option);
      }
      choice.addEventListener('change', () => {
        const hours = Number(choice.value);
        choice.value = '';
        if (choice.selectedIndex < 0 || !Number.isInteger(hours)) return;
        Send('shelve', {channel: v.channel, kind: v.kind, hours, by: By()}, () => {});
      });
      item.append(' ', choice);
    }
    return item;
  }

  // Who the page acknowledges as: the account's user name, or "web page" without one; as
  // the bridge takes it (up to kMaxByBytes bytes of UTF-8, no control character).
  function By() {
    const user = page.account();
    let by = '';
    let bytes = 0;
    for (const c of page.plain(user === null || user === '' ? 'web page' : user)) {
      bytes += new TextEncoder().encode(c).length;
      if (bytes > kMaxByBytes) break;
      by += c;
    }
    return by;
  }

  function Send(what, request, done) {
    Tell('');
    page.publish(what, JSON.stringify(request), (error) => {
      done();
      if (!error) return;
      if (error.code === kNotAuthorised) {
        refused[what] = true;
        const user = page.account();
        Tell(
            (user ? 'The account ' + page.plain(user) : 'This page, without an account,') +
            ' may not ' + (what === 'ack' ? 'acknowledge' : 'shelve') +
            ' alarms on this broker: its administrator can let it write ' +
            page.plain(page.prefix() + '/' + what) + ' (the example ACL lets the viewers).');
        Render();
      } else {
        Tell('Not sent: ' + page.plain(error.message || String(error)));
      }
    });
  }

  function Tell(text) {
    const p = $('alarm-refused');
    if (p.textContent !== text) p.textContent = text;
    if (p.hidden !== !text) p.hidden = !text;
  }

  function SummaryText(views) {
    if (!views.length) return '';
    const open = views.filter((v) => v.unacknowledged).length;
    const shelved = views.filter((v) => v.shelved).length;
    const parts = [open ? open + ' not acknowledged' : 'all acknowledged'];
    if (shelved) parts.push(shelved + ' shelved');
    return views.length + (views.length === 1 ? ' alarm: ' : ' alarms: ') + parts.join(', ') + '.';
  }

  // The list brought to the alarms with as few changes as there are: an item whose alarm
  // shows the same stays as it is (with its focus), and nothing is set to what it is.
  function Render() {
    const counts = new Map();
    const views = alarms.map((a) => {
      const base = a.channel + '/' + String(a.kind);
      const n = (counts.get(base) || 0) + 1;
      counts.set(base, n);
      return View(a, base + '/' + n);
    });
    const next = new Map();
    const items = [];
    for (const v of views) {
      const signature = JSON.stringify(v);
      const old = shown.get(v.key);
      const entry = old && old.signature === signature ? old : {item: Item(v), signature};
      next.set(v.key, entry);
      items.push(entry.item);
    }
    shown = next;
    const list = $('alarm-list');
    for (const child of [...list.children]) {
      if (!items.includes(child)) child.remove();
    }
    items.forEach((item, i) => {
      if (list.children[i] !== item) list.insertBefore(item, list.children[i] || null);
    });
    const summary = $('alarm-summary');
    const text = SummaryText(views);
    if (summary.textContent !== text) summary.textContent = text;
    const root = $('alarms');
    if (root.hidden !== !views.length) root.hidden = !views.length;
  }

  return {
    Start(hooks) {
      page = hooks;
    },
    // A new list from the bridge (or [] for none).
    Show(list) {
      if (!page) return;
      alarms = Array.isArray(list) ? list : [];
      Render();
    },
    // Another controller, or another account: nothing shown, nothing refused yet.
    Reset() {
      if (!page) return;
      refused.ack = refused.shelve = false;
      Tell('');
      alarms = [];
      Render();
    },
  };
})();
