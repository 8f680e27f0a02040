// dralvo's page: the monitor's screen as the bridge publishes it, and a card for every room,
// channel 0 and the meter, from the retained messages under one topic prefix
// (dralvo-bridge(1) lists the topics and their fields). Everything a message holds is
// outside input: it reaches the page only as text (textContent) or as a class from a fixed
// list, never as markup. Nothing is stored: an account the broker asks for is kept in
// memory for the reconnects and for every move between the list and a controller (the page
// moves without reloading), and gone with the page.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const kStatuses = ['online', 'serial-lost', 'offline'];  // the bridge's, as its topic has them
  // The slots and their fields, as the build made them from dralvo's catalogue of fields
  // (catalogue.js beside this page): every name, key, label, unit and decimal the cards use.
  const kCatalogue =
      typeof dralvoCatalogue === 'object' ? dralvoCatalogue : {slots: [], fields: {}};
  const kMeterSlot = kCatalogue.slots.findIndex((s) => s.group === 'meter');
  const kChannels = kMeterSlot;  // 0 (the external channel) and the rooms
  // Tables without a prototype: a key or a kind such as "constructor" from a message finds
  // nothing.
  const Table = (entries) => Object.assign(Object.create(null), Object.fromEntries(entries));
  // The charts of the farm's past (history.js beside this page), when it is there.
  const kHistory = typeof dralvoHistory === 'object' ? dralvoHistory : null;
  // The alarm list above both views, with its buttons (alarms.js beside this page).
  const kAlarms = typeof dralvoAlarms === 'object' ? dralvoAlarms : null;

  // Outside text as the page shows it: C0 and C1 controls and the bidirectional marks,
  // overrides and isolates become U+FFFD, one for one, so a row keeps its length. The
  // bridge sends none of them; a message that does is shown, not obeyed.
  const kControls = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  const Plain = (text) => String(text).replace(kControls, '\ufffd');

  // ---- The address: ?prefix=farm/hall1 names the controller; #screen or #rooms the view.

  const PrefixOfAddress = () => new URLSearchParams(location.search).get('prefix');
  let prefix = PrefixOfAddress();

  function ValidPrefix(text) {
    return typeof text === 'string' && text.length > 0 && text.length <= 200 &&
        !/[+#\u0000-\u001f\u007f-\u009f]/.test(text) && !text.startsWith('/') && !text.endsWith('/');
  }

  function ShowProblem(text) {
    const p = $('problem');
    p.textContent = text;
    p.hidden = !text;
  }

  // ---- State

  let status = null;        // the bridge's: online, serial-lost, offline; null: not heard
  let linked = false;       // our connection to the broker is up
  let screen = null;        // the last screen message, checked
  const slots = [];         // the last JSON of each channel and the meter
  let alarms = [];          // the active alarms (PREFIX/alarms), when the bridge has them
  let hover = null;         // the cell under the pointer: {column, row}
  let denied = false;       // the broker refused our subscriptions: the account may not read
  let heard = false;        // a message of the prefix came on this connection
  let unread = false;       // ... and none came in kSilentMs: the account may read nothing
  let silence = null;       // that timer
  // A bridge's description and status are retained: an account that may read the prefix
  // has them at once. A broker that drops what an account may not read, with no word of it
  // (Mosquitto grants the subscription and sends nothing), leaves only this silence.
  const kSilentMs = 5000;
  const bridges = [];       // the instances that described themselves here, in turn
  let shared = false;       // two bridges publish under this prefix

  // Values can be trusted as current only while the bridge is online and we hear it.
  function Current() { return linked && status === 'online'; }

  function Pad2(n) { return (n < 10 ? '0' : '') + n; }
  function ClockText(date) {
    return Pad2(date.getHours()) + ':' + Pad2(date.getMinutes()) + ':' + Pad2(date.getSeconds());
  }
  function AgeText(ms) {
    if (!Number.isFinite(ms)) return '';
    const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (s < 2) return 'just now';
    if (s < 120) return s + ' s ago';
    if (s < 7200) return Math.round(s / 60) + ' min ago';
    if (s < 172800) return Math.round(s / 3600) + ' h ago';
    return Math.round(s / 86400) + ' days ago';
  }

  // ---- The status badge, always in view

  function ShowStatus() {
    const badge = $('status');
    let word = 'connecting';
    let kind = 'none';
    if (!linked) {
      word = client ? 'no broker connection' : !$('login').hidden ? 'account needed'
                                                                   : 'connecting';
    } else if (denied) {
      word = 'not allowed';
    } else if (unread) {
      word = 'nothing readable';
    } else if (status === null) {
      word = prefix ? 'no word from the bridge' : 'connected';
    } else {
      word = status;
      kind = status;
    }
    badge.textContent = word;
    badge.className = 'badge badge-' + kind;
    document.body.classList.toggle('not-current', !Current());
    ShowShared();
    PaintScreen();
    PaintCards();
    ShowNote();
  }

  // Why the values are not current, when they are not, and since when the screen stands.
  function ShowNote() {
    let text = '';
    if (prefix && linked && status === 'offline') {
      text = 'The bridge is offline: every value is the last it sent.';
    } else if (prefix && linked && status === 'serial-lost') {
      text = 'The bridge has lost its serial line: no new values come.';
    } else if (prefix && client && !linked) {
      text = 'No connection to the broker; trying again.';
    } else if (prefix && screen && screen.behind && document.body.dataset.view === 'screen') {
      // A change missed: the cells shown are the last whole screen's, until the next.
      text = 'The screen is behind, missing a change; the whole screen comes within seconds.';
    }
    if (text && screen && Number.isFinite(screen.time) && document.body.dataset.view === 'screen') {
      text += ' The screen as it was at ' + ClockText(new Date(screen.time)) + ' (' +
          AgeText(screen.time) + ').';
    }
    SetText($('note'), text);
    const narrow = !(screenTooWide && document.body.dataset.view === 'screen');
    if ($('narrow').hidden !== narrow) $('narrow').hidden = narrow;
  }

  // Two bridges under one prefix: each says so in its description, and the page sees an
  // instance that was replaced come back.
  function OnDescription(text) {
    let d;
    try {
      d = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!d || d.schema !== 1 || d.program !== 'dralvo-bridge' || typeof d.instance !== 'string') {
      return;
    }
    const name = 'on ' + Plain(String(d.host)) + ', reading ' + Plain(String(d.device));
    const seen = bridges.findIndex((b) => b.instance === d.instance);
    if (seen >= 0 && seen !== bridges.length - 1) shared = true;
    if (seen < 0 || seen !== bridges.length - 1) bridges.push({instance: d.instance, name});
    if (d.shared === true) shared = true;
    ShowShared();
  }
  function ShowShared() {
    const w = $('shared');
    const names = [...new Set(bridges.map((b) => b.name))];
    w.textContent = shared ? 'Two bridges publish under ' + Plain(prefix) + ' (' +
            (names.length > 1 ? names.join('; ') : names[0] || 'each its own') +
            '): what this page shows comes from either in turn. Stop one, or give each a ' +
            'prefix of its own.' :
                             '';
    w.hidden = !shared;
  }

  // ---- The screen: 25 rows of 80 cells, each a span whose glyph and colours are set when
  // they change. Every position the page fills itself (the clock, the hint) comes with the
  // screen message; the page lays nothing out of its own.

  const cells = [];  // cells[row - 1][column - 1]: {span, glyph, attr}

  function BuildScreen(rows, columns) {
    const root = $('screen');
    root.textContent = '';
    root.style.setProperty('--columns', String(columns));
    cells.length = 0;
    for (let r = 0; r < rows; ++r) {
      const line = document.createElement('div');
      line.className = 'row';
      const row = [];
      for (let c = 0; c < columns; ++c) {
        const span = document.createElement('span');
        line.appendChild(span);
        row.push({span: span, glyph: null, attr: null});
      }
      root.appendChild(line);
      cells.push(row);
    }
    FitScreen();
  }

  function IsInt(n, low, high) { return Number.isInteger(n) && n >= low && n <= high; }

  // A screen message as the page uses it, or null when it is not one: exact rows of exact
  // length, runs that add up, positions on the screen.
  function CheckScreen(m) {
    if (!m || typeof m !== 'object' || m.schema !== 1) return null;
    const rows = m.rows, columns = m.columns;
    if (!IsInt(rows, 1, 100) || !IsInt(columns, 1, 300)) return null;
    if (!Array.isArray(m.text) || m.text.length !== rows) return null;
    if (!Array.isArray(m.colours) || m.colours.length !== rows) return null;
    const glyphs = [], attrs = [];
    for (let r = 0; r < rows; ++r) {
      if (typeof m.text[r] !== 'string') return null;
      const g = Array.from(Plain(m.text[r]));
      if (g.length !== columns) return null;
      const runs = m.colours[r];
      if (!Array.isArray(runs) || runs.length % 2 !== 0) return null;
      const a = [];
      for (let i = 0; i < runs.length; i += 2) {
        if (!IsInt(runs[i], 0, 255) || !IsInt(runs[i + 1], 1, columns - a.length)) return null;
        for (let k = 0; k < runs[i + 1]; ++k) a.push(runs[i]);
      }
      if (a.length !== columns) return null;
      glyphs.push(g);
      attrs.push(a);
    }
    const place = (row, column) => IsInt(row, 1, rows) && IsInt(column, 1, columns);
    let clock = null;
    if (m.clock && Array.isArray(m.clock.columns) &&
        m.clock.columns.every((c) => place(m.clock.row, c) && c < columns)) {
      clock = {row: m.clock.row, columns: m.clock.columns.slice(0, 3)};
    }
    let hint = null;
    if (m.hint && place(m.hint.row, m.hint.from) && place(m.hint.row, m.hint.to) &&
        m.hint.from <= m.hint.to) {
      hint = {row: m.hint.row, from: m.hint.from, to: m.hint.to};
    }
    const hints = [];
    if (Array.isArray(m.hints)) {
      for (const h of m.hints) {
        if (Array.isArray(h) && h.length === 4 && place(h[2], h[0]) && place(h[2], h[1]) &&
            typeof h[3] === 'string') {
          hints.push({from: h[0], to: h[1], row: h[2], text: Array.from(Plain(h[3]))});
        }
      }
    }
    // Each row of each value's cells: its slot, for the time of its frame, and its description.
    const values = [];
    if (Array.isArray(m.values)) {
      for (const v of m.values) {
        if (Array.isArray(v) && v.length === 5 && place(v[2], v[0]) && place(v[2], v[1]) &&
            v[0] <= v[1] && IsInt(v[3], 0, kMeterSlot) && typeof v[4] === 'string') {
          values.push({from: v[0], to: v[1], row: v[2], slot: v[3], text: Array.from(Plain(v[4]))});
        }
      }
    }
    // The stale form's colours, each checked; a message without them keeps the page's own.
    const f = m.stale_form && typeof m.stale_form === 'object' ? m.stale_form : {};
    const colour = (c, top, fallback) => (IsInt(c, 0, top) ? c : fallback);
    const staleForm = {
      foreground: colour(f.foreground, 15, 15),
      background: colour(f.background, 7, 0),
      alarmForeground: colour(f.alarm_foreground, 15, 12),
      alarmBackground: colour(f.alarm_background, 7, 4),
    };
    const time = Number.isFinite(m.time_ms) ? m.time_ms : NaN;
    // The run and number its changes follow (PREFIX/screen/delta); a screen without them
    // takes no changes.
    const marked = typeof m.run === 'string' && m.run.length <= 64 && IsSeq(m.seq);
    const run = marked ? m.run : null, seq = marked ? m.seq : 0;
    return {rows, columns, glyphs, attrs, clock, hint, hints, values, staleForm, time, run, seq};
  }

  function IsSeq(n) { return IsInt(n, 0, Number.MAX_SAFE_INTEGER); }

  // A whole screen (PREFIX/screen) takes the place of the one shown, unless it is older:
  // of the same run, with a lower number (the retained one a reconnect brings when the
  // changes after it came already).
  function OnWholeScreen(json) {
    const checked = CheckScreen(json);
    if (!checked) return;
    if (screen && checked.run !== null && checked.run === screen.run && checked.seq < screen.seq) {
      return;
    }
    screen = checked;
    ShowScreenSeq(false);
    PaintScreen();
  }

  // Changes (PREFIX/screen/delta) apply only to the screen they follow: the same run, the
  // next number. After a gap (a change lost on the way) or one that is not whole, the screen
  // stays as it was, behind, until the next whole screen: it never shows cells that were not.
  function OnScreenDelta(m) {
    if (!screen || screen.run === null || !m || typeof m !== 'object' || m.schema !== 1 ||
        m.run !== screen.run || !IsSeq(m.seq) || m.seq <= screen.seq) {
      return;
    }
    if (m.seq !== screen.seq + 1 || !ApplyDelta(m)) {
      ShowScreenSeq(true);
      return;
    }
    ShowScreenSeq(false);
    PaintScreen();
  }

  // Every entry checked before any is applied: [row, column, "text", [attr, count, ...]].
  function ApplyDelta(m) {
    if (!Array.isArray(m.rows)) return false;
    const changes = [];
    for (const e of m.rows) {
      if (!Array.isArray(e) || e.length !== 4 || !IsInt(e[0], 1, screen.rows) ||
          !IsInt(e[1], 1, screen.columns) || typeof e[2] !== 'string' || !Array.isArray(e[3]) ||
          e[3].length % 2 !== 0) {
        return false;
      }
      const g = Array.from(Plain(e[2]));
      if (e[1] - 1 + g.length > screen.columns) return false;
      const a = [];
      for (let i = 0; i < e[3].length; i += 2) {
        if (!IsInt(e[3][i], 0, 255) || !IsInt(e[3][i + 1], 1, g.length - a.length)) return false;
        for (let k = 0; k < e[3][i + 1]; ++k) a.push(e[3][i]);
      }
      if (a.length !== g.length) return false;
      changes.push([e[0] - 1, e[1] - 1, g, a]);
    }
    for (const [r, c, g, a] of changes) {
      for (let i = 0; i < g.length; ++i) {
        screen.glyphs[r][c + i] = g[i];
        screen.attrs[r][c + i] = a[i];
      }
    }
    screen.seq = m.seq;
    if (Number.isFinite(m.time_ms)) screen.time = m.time_ms;
    return true;
  }

  // The number of the screen shown, and whether changes were missed since.
  function ShowScreenSeq(behind) {
    const root = $('screen');
    root.dataset.seq = screen && screen.run !== null ? String(screen.seq) : '';
    root.dataset.behind = String(behind);
    if (screen) screen.behind = behind;
    ShowNote();
  }

  // When a slot's last frame came, as the monitor's hint says it: its time of day, or how
  // many days ago once a day has passed.
  function WhenCame(ms) {
    const days = Math.floor((Date.now() - ms) / 86400000);
    if (days <= 0) return ClockText(new Date(ms));
    return days + (days === 1 ? ' day ago' : ' days ago');
  }

  // "internal temperature in °C, 14:02:11": the description cut so that the time fits.
  function TimedHint(description, when) {
    const width = screen.hint ? screen.hint.to - screen.hint.from + 1 : 0;
    const tail = Array.from(', ' + when);
    const room = Math.max(0, width - tail.length);
    return description.slice(0, room).concat(tail.slice(0, width));
  }

  function HintUnder(where) {
    if (!screen || !where) return null;
    for (const v of screen.values) {
      if (v.row !== where.row || where.column < v.from || where.column > v.to) continue;
      const json = slots[v.slot];
      if (v.text.length && json && Number.isFinite(json.time_ms)) {
        return TimedHint(v.text, WhenCame(json.time_ms));
      }
      break;
    }
    for (const h of screen.hints) {
      if (h.row === where.row && where.column >= h.from && where.column <= h.to) return h.text;
    }
    return null;
  }

  function PaintScreen() {
    if (!screen) return;
    if (cells.length !== screen.rows || cells[0].length !== screen.columns) {
      BuildScreen(screen.rows, screen.columns);
    }
    const glyphs = screen.glyphs.map((g) => g.slice());
    let attrs = screen.attrs;
    if (!Current()) {
      // Nothing can come: every value in the stale form, as a monitor on the broker shows
      // it, from a value's first cell to its last non-blank one.
      attrs = attrs.map((a) => a.slice());
      for (const v of screen.values) {
        const row = glyphs[v.row - 1];
        let last = v.from - 1;
        for (let c = v.from; c <= v.to; ++c)
          if (row[c - 1] !== ' ') last = c;
        const f = screen.staleForm;
        for (let c = v.from; c <= last; ++c) {
          const a = attrs[v.row - 1][c - 1];
          const background = (a >> 4) & 0x7, foreground = a & 0xf;
          // An alarm, or one already in the stale alarm form, keeps its alarm foreground.
          const alarm = background === f.alarmBackground ||
              (background === f.background && foreground === f.alarmForeground);
          attrs[v.row - 1][c - 1] = (f.background << 4) | (alarm ? f.alarmForeground : f.foreground);
        }
      }
    }
    if (screen.clock) {
      const digits = ClockText(new Date()).split(':');
      screen.clock.columns.forEach((c, i) => {
        glyphs[screen.clock.row - 1][c - 1] = digits[i][0];
        glyphs[screen.clock.row - 1][c] = digits[i][1];
      });
    }
    const text = HintUnder(hover);
    if (screen.hint && text) {
      const row = glyphs[screen.hint.row - 1];
      for (let c = screen.hint.from; c <= screen.hint.to; ++c) row[c - 1] = ' ';
      const shown = text.slice(Math.max(0, text.length - (screen.hint.to - screen.hint.from + 1)));
      shown.forEach((g, i) => { row[screen.hint.to - shown.length + i] = g; });
    }
    for (let r = 0; r < screen.rows; ++r) {
      for (let c = 0; c < screen.columns; ++c) {
        const cell = cells[r][c];
        const g = glyphs[r][c], a = attrs[r][c];
        if (cell.glyph !== g) {
          cell.span.textContent = g;
          cell.glyph = g;
        }
        if (cell.attr !== a) {
          cell.span.className = 'f' + (a & 15) + ' b' + ((a >> 4) & 7);
          cell.attr = a;
        }
      }
    }
  }

  // The screen as wide as the window lets it be, its cells a whole number of pixels wide
  // and high, so that the box's lines join without seams: up to 12 px a cell (a 20 px
  // face), and never below kMinCell, where letters are still read. A window too narrow for
  // that (a phone upright) scrolls the screen sideways, and the note offers the rooms.
  const kMinCell = 8, kMaxCell = 12;
  let screenTooWide = false;
  function FitScreen() {
    const root = $('screen');
    if (!cells.length || root.offsetParent === null) return;
    const probe = document.createElement('span');
    probe.textContent = '0'.repeat(100);
    probe.style.fontSize = '100px';
    probe.style.position = 'absolute';
    probe.style.visibility = 'hidden';
    root.appendChild(probe);
    const advance = probe.getBoundingClientRect().width / 10000;  // a glyph's width per px
    probe.remove();
    const frame = root.parentElement;
    const style = getComputedStyle(frame);
    const room = frame.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (!(advance > 0) || !(room > 0)) return;
    const columns = cells[0].length;
    const cell = Math.max(kMinCell, Math.min(kMaxCell, Math.floor(room / columns)));
    const size = cell / advance;
    // The box's vertical lines reach the face's full height: a row no higher than that.
    const height = Math.floor(size * 1.164);
    root.style.fontSize = size.toFixed(3) + 'px';
    root.style.setProperty('--cell', cell + 'px');
    root.style.setProperty('--line', height + 'px');
    const wide = cell * columns > room;
    if (wide !== screenTooWide) {
      screenTooWide = wide;
      ShowNote();
    }
  }

  function CellAt(event) {
    const root = $('screen');
    if (!screen) return null;
    const box = root.getBoundingClientRect();
    const column = Math.floor((event.clientX - box.left) / box.width * screen.columns) + 1;
    const row = Math.floor((event.clientY - box.top) / box.height * screen.rows) + 1;
    if (column < 1 || row < 1 || column > screen.columns || row > screen.rows) return null;
    return {column, row};
  }

  function Hover(where) {
    const before = HintUnder(hover), after = HintUnder(where);
    hover = where;
    if (before !== after) PaintScreen();
  }

  // ---- The cards: one a channel and one for the meter, from the retained JSON.

  // How a field of each kind reads on a card, from its value in the JSON.
  const kReaders = Table([
    ['number', (f) => (v) => typeof v === 'number' ? String(v) + Unit(f) : '?'],
    ['error',
     () => (v) => v === true ? 'error' :
         v === false         ? 'ok' :
                               '?'],
    ['output',
     () => (v) => v === true ? 'on' :
         v === false         ? 'off' :
                               '?'],
    ['word', () => (v) => typeof v === 'string' ? Plain(v) : '?'],
    // The meter's values have the screen's decimals, as the JSON writes them: a number read
    // back from it has lost its trailing zeros.
    ['real', (f) => (v) => typeof v === 'number' ? v.toFixed(f.decimals) + Unit(f) : '?'],
  ]);
  function Unit(field) {
    return field.unit ? ' ' + field.unit : '';
  }
  // [field, label, how it reads] for each slot's card.
  function RowsOf(slot) {
    const info = kCatalogue.slots[slot];
    const fields = (info && kCatalogue.fields[info.group]) || [];
    return fields.map((f) => [f.key, f.label, (kReaders[f.kind] || kReaders.word)(f), f]);
  }
  // The alarm kinds of the bridge's watch by the field they are on.
  const kAlarmFields = Table(Object.values(kCatalogue.fields)
                                 .flat()
                                 .flatMap((f) => f.alarms.map((kind) => [kind, f.key])));

  // An alarm of the bridge's watch in words, as the monitor's log tells it.
  const kFlagAlarms = Object.assign(Object.create(null), {
    breaker: 'breaker error', low_pressure: 'low water pressure',
    high_pressure: 'high water pressure',
  });
  function AlarmText(a) {
    if (kFlagAlarms[a.kind]) return kFlagAlarms[a.kind];
    const m = /^(temperature|humidity)_(high|low)$/.exec(String(a.kind));
    if (!m) return Plain(a.kind);
    const unit = m[1] === 'temperature' ? ' °C' : ' %';
    const value = Number.isFinite(a.value) ? a.value + unit : m[1];
    const limit = Number.isFinite(a.limit) ? ' ' + a.limit + unit : ' its limit';
    return value + (m[2] === 'high' ? ' above' : ' below') + limit;
  }

  function SlotName(slot) {
    const info = kCatalogue.slots[slot];
    return info ? info.name : 'Channel ' + slot;
  }

  const cards = [];  // by slot: {root, age, fields: {name: {row, value, extra}}}

  function BuildCards() {
    const root = $('cards');
    for (let slot = 0; slot <= kMeterSlot; ++slot) {
      const card = document.createElement('article');
      card.className = 'card';
      card.dataset.slot = String(slot);
      const head = document.createElement('h2');
      const name = document.createElement('span');
      name.textContent = SlotName(slot);
      const age = document.createElement('span');
      age.className = 'age';
      head.append(name, age);
      const list = document.createElement('dl');
      const fields = {};
      for (const [field, label] of RowsOf(slot)) {
        const row = document.createElement('div');
        row.className = 'value';
        const dt = document.createElement('dt');
        dt.textContent = label;
        const dd = document.createElement('dd');
        const value = document.createElement('span');
        value.dataset.field = field;
        const extra = document.createElement('span');
        extra.className = 'extra';
        dd.append(value, extra);
        row.append(dt, dd);
        list.appendChild(row);
        fields[field] = {row, value, extra};
      }
      card.append(head, list);
      if (kHistory) kHistory.AddCard(slot, card);
      root.appendChild(card);
      cards.push({root: card, age, fields});
    }
  }

  // Only what changed is written: a text the same as shown, a class already so, is left
  // alone, so a message costs the page the cells of its own card.
  function SetText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function AlarmedFields() {
    const alarmed = new Set();
    for (const a of alarms) {
      if (kAlarmFields[a.kind]) alarmed.add(a.channel + '/' + kAlarmFields[a.kind]);
    }
    return alarmed;
  }

  function PaintAge(slot) {
    const json = slots[slot];
    SetText(cards[slot].age, json ? AgeText(json.time_ms) + (json.stale === true ? ', stale' : '')
                                  : 'nothing yet');
  }

  function PaintCard(slot, alarmed = AlarmedFields()) {
    if (!cards.length) return;
    const card = cards[slot];
    const json = slots[slot];
    const stale = !json || json.stale === true || !Current();
    card.root.classList.toggle('stale', stale);
    card.root.classList.toggle('unheard', !json);
    PaintAge(slot);
    for (const [field, , read, info] of RowsOf(slot)) {
      const f = card.fields[field];
      const v = json ? json[field] : undefined;
      SetText(f.value, json && v !== undefined ? read(v) : '–');
      const override = json && info.kind === 'output' ? json[field + '_override'] : undefined;
      SetText(f.extra, override === 'on' || override === 'off' ? 'forced ' + override : '');
      const alarm = (info.kind === 'error' && v === true) || alarmed.has(slot + '/' + field);
      f.row.classList.toggle('alarm', alarm);
    }
  }

  function PaintCards() {
    if (!cards.length) return;
    const alarmed = AlarmedFields();
    for (let slot = 0; slot <= kMeterSlot; ++slot) PaintCard(slot, alarmed);
  }

  // ---- The broker

  let client = null;
  let account = null;  // {user, password} once the broker asked for one

  function Url() {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/mqtt';
  }

  function Topics() {
    if (!prefix) {
      return ['+', '+/+', '+/+/+', '+/+/+/+'].flatMap((p) => [p + '/status', p + '/bridge']);
    }
    // The screen's topics only while it is in view: the rooms view, on a phone, has no use
    // for them.
    return [
      prefix + '/bridge', prefix + '/status', prefix + '/channel/+', prefix + '/meter',
      prefix + '/alarms', prefix + '/frame', ...(kHistory ? kHistory.Topics(prefix) : [])
    ].concat(screenFollowed ? ScreenTopics() : []);
  }
  function ScreenTopics() { return [prefix + '/screen', prefix + '/screen/delta']; }
  let screenFollowed = false;  // the screen's topics are among those subscribed to

  // The screen view subscribes to the screen's topics, the rooms view gives them up. Back in
  // the screen view, the retained screen is taken whatever its number: the changes missed
  // meanwhile are not coming.
  function FollowScreen(wanted) {
    if (wanted === screenFollowed) return;
    screenFollowed = wanted;
    if (!client || !linked || !prefix) return;
    if (wanted) {
      client.subscribe(ScreenTopics(), {qos: 0});
    } else {
      client.unsubscribe(ScreenTopics());
      if (screen) screen.run = null;
    }
  }

  function Connect() {
    if (typeof mqtt === 'undefined') {
      ShowProblem('mqtt.min.js is missing beside this page: install the page with dralvo\'s ' +
                  'package, or run scripts/setup before building it.');
      return;
    }
    const options = {
      // MQTT 5: a publish the broker refuses is told (a reason code in its PUBACK), where
      // 3.1.1 drops it without a word.
      protocolVersion: 5,
      clean: true,
      reconnectPeriod: 2000,
      connectTimeout: 10000,
      // A ping every 5 s without traffic, and the connection given up when its answer does
      // not come: a network that died without a word is told within about 10 s.
      keepalive: 5,
      clientId: 'dralvo-web-' + Math.random().toString(16).slice(2, 10),
    };
    if (account) {
      options.username = account.user;
      options.password = account.password;
    }
    const c = mqtt.connect(Url(), options);
    client = c;
    c.on('connect', () => {
      linked = true;
      ShowProblem('');
      c.subscribe(Topics(), {qos: 0}, (error, granted) => {
        // 128 (0x80 or more): the broker refused the subscription, for this account.
        const refused = !error && Array.isArray(granted) && granted.some((g) => g.qos >= 128);
        if (c !== client) return;
        clearTimeout(silence);
        if (prefix && !refused) {
          silence = setTimeout(() => {
            if (c !== client || heard) return;
            unread = true;
            ShowProblem(
                (account ? 'The account ' + Plain(account.user) : 'This page') +
                ' reads nothing under ' + Plain(prefix) + ': it may not read ' + Plain(prefix) +
                ' on this broker, or no bridge has published there. ' +
                'Its administrator can give it read access to ' + Plain(prefix) +
                '/#; dralvo-bridge(1) tells where a bridge publishes.');
            ShowStatus();
          }, kSilentMs);
        }
        if (refused === denied) return;
        denied = refused;
        const who = account ? 'The account ' + Plain(account.user) : 'An anonymous client';
        ShowProblem(
            denied ? who + ' may not read ' + (prefix ? Plain(prefix) : 'the controllers') +
                    ' on this broker: ask its administrator for read access to ' +
                    (prefix ? Plain(prefix) + '/#' : 'the prefixes') + ', or use another account.' :
                     '');
        ShowStatus();
      });
      ShowStatus();
    });
    c.on('close', () => {
      if (c === client && linked) {
        linked = false;
        ShowStatus();
      }
    });
    c.on('error', (error) => {
      if (c !== client) return;
      // 0x86: bad user name or password; 0x87: not authorised (MQTT 5's refusals).
      if (error && (error.code === 0x86 || error.code === 0x87)) {
        client.end(true);
        client = null;
        AskAccount(account ? 'The broker did not take that account: try again.'
                           : 'The broker wants an account to show this page.');
        return;
      }
      ShowProblem('Broker: ' + String(error && error.message ? error.message : error));
    });
    c.on('message', (topic, payload) => {
      if (c === client) OnMessage(topic, payload);
    });
  }

  // A request of the page's (an alarm acknowledged, shelved) on PREFIX/TOPIC, at QoS 1: the
  // broker's answer, or the refusal in it, comes to `done`.
  function Publish(topic, payload, done) {
    if (!client || !linked || !prefix) {
      done(new Error('no connection to the broker'));
      return;
    }
    client.publish(prefix + '/' + topic, payload, {qos: 1}, (error) => done(error || null));
  }

  function AskAccount(why) {
    $('login-why').textContent = why;
    $('login').hidden = false;
    $('password').value = '';
    (account ? $('password') : $('user')).focus();
    ShowStatus();
  }

  function OnMessage(topic, payload) {
    const text = new TextDecoder('utf-8', {fatal: false}).decode(payload);
    if (!prefix) {
      const m = /^(.*)\/(status|bridge)$/.exec(topic);
      if (m) OnHall(m[1], m[2], text);
      return;
    }
    if (!topic.startsWith(prefix + '/')) return;
    if (!heard || unread) {
      heard = true;
      if (unread) {
        unread = false;
        ShowProblem('');
        ShowStatus();
      }
    }
    const rest = topic.slice(prefix.length + 1);
    if (rest === 'bridge') {
      OnDescription(text);
      return;
    }
    if (rest === 'status') {
      status = kStatuses.includes(text) ? text : null;
      ShowStatus();
      return;
    }
    if (rest === 'frame') {
      CountSequence(text);
      return;
    }
    if (kHistory && kHistory.OnMessage(rest, text)) return;
    let json;
    try {
      json = JSON.parse(text);
    } catch (e) {
      return;  // not ours
    }
    if (rest === 'screen') {
      OnWholeScreen(json);
    } else if (rest === 'screen/delta') {
      OnScreenDelta(json);
    } else if (rest === 'meter') {
      if (json && typeof json === 'object') slots[kMeterSlot] = json;
      PaintCard(kMeterSlot);
    } else if (rest === 'alarms') {
      alarms = Array.isArray(json) ? json.filter((a) => a && IsInt(a.channel, 0, kChannels - 1)) : [];
      PaintCards();
      if (kAlarms) kAlarms.Show(alarms);
    } else if (rest.startsWith('channel/')) {
      const n = Number(rest.slice('channel/'.length));
      if (IsInt(n, 0, kChannels - 1) && json && typeof json === 'object') {
        slots[n] = json;
        PaintCard(n);
      }
    }
  }

  // ---- Frames lost on the way: the bridge numbers every frame it reads ("KIND MS HEX SEQ",
  // dralvo-bridge(1)); a gap in the numbers is told once, as the frames it lost. A number
  // lower than the last is the bridge started again; a frame without one changes nothing.

  let lastSequence = null;
  let lostSinceOpened = 0;

  function CountSequence(text) {
    const fields = text.split(' ');
    // Up to 15 digits: exact as a number of JavaScript's.
    if (fields.length !== 4 || !/^[0-9]{1,15}$/.test(fields[3])) return;
    const sequence = Number(fields[3]);
    if (lastSequence !== null && sequence > lastSequence + 1) {
      const lost = sequence - lastSequence - 1;
      lostSinceOpened += lost;
      let words = lost + (lost === 1 ? ' frame' : ' frames') +
          ' lost between the bridge and here at ' + ClockText(new Date());
      if (lostSinceOpened > lost) words += ' (' + lostSinceOpened + ' since the page opened)';
      $('lost').textContent = words + '.';
      $('lost').hidden = false;
    }
    lastSequence = sequence;
  }

  // ---- Without a prefix: the controllers on this broker, those whose bridge describes
  // itself (PREFIX/bridge); another device's PREFIX/status alone is not one.

  const halls = new Map();  // prefix: {bridge: described, status}
  function OnHall(hall, topic, text) {
    const h = halls.get(hall) || {bridge: false, status: null};
    if (topic === 'status') {
      h.status = kStatuses.includes(text) ? text : null;
    } else {
      let d = null;
      try {
        d = JSON.parse(text);
      } catch (e) {
        d = null;
      }
      h.bridge = !!d && d.schema === 1 && d.program === 'dralvo-bridge';
    }
    halls.set(hall, h);
    ShowHalls();
  }
  function ShowHalls() {
    const list = $('hall-list');
    list.textContent = '';
    const shown = [...halls.entries()].filter(([, h]) => h.bridge).sort();
    for (const [name, h] of shown) {
      const item = document.createElement('li');
      const link = document.createElement('a');
      link.href = '?prefix=' + encodeURIComponent(name);
      link.textContent = Plain(name);
      const badge = document.createElement('span');
      badge.className = 'badge badge-' + (h.status || 'none');
      badge.textContent = h.status || 'no status';
      item.append(link, ' ', badge);
      list.appendChild(item);
    }
    $('halls-none').hidden = shown.length > 0;
  }

  // ---- The views

  function ShowView() {
    const wanted = location.hash === '#rooms' ? 'rooms' : location.hash === '#screen' ? 'screen'
        : window.matchMedia('(max-width: 700px)').matches ? 'rooms' : 'screen';
    $('screen-view').hidden = wanted !== 'screen';
    $('rooms-view').hidden = wanted !== 'rooms';
    $('to-screen').classList.toggle('chosen', wanted === 'screen');
    $('to-rooms').classList.toggle('chosen', wanted === 'rooms');
    document.body.dataset.view = wanted;
    FollowScreen(wanted === 'screen');
    if (wanted === 'screen') FitScreen();
    ShowNote();
  }

  // The page for the address's prefix (a controller, or the list without one), on the
  // connection's account: a move between them loads nothing and asks for nothing again.
  let opened = null;  // the address's query Open last opened
  function Open() {
    opened = location.search;
    prefix = PrefixOfAddress();
    status = null;
    screen = null;
    slots.length = 0;
    alarms = [];
    denied = false;
    heard = unread = false;
    clearTimeout(silence);
    bridges.length = 0;
    shared = false;
    halls.clear();
    if (kHistory) kHistory.Reset();
    if (kAlarms) kAlarms.Reset();
    ShowHalls();
    ShowProblem('');
    const valid = prefix === null || ValidPrefix(prefix);
    $('where').textContent = prefix && valid ? Plain(prefix) : 'dralvo';
    document.title = prefix && valid ? Plain(prefix) + ' – dralvo' : 'dralvo';
    $('views').hidden = !prefix || !valid;
    $('to-list').hidden = !prefix;
    $('halls').hidden = !!prefix;
    $('screen-view').hidden = $('rooms-view').hidden = true;
    $('screen').textContent = '';
    cells.length = 0;
    if (!valid) {
      ShowProblem(
          'The prefix in the address is not a topic prefix: give one such as ' +
          '?prefix=farm/hall1 (no + or #, no control character, no / at either end).');
      prefix = null;
      $('halls').hidden = true;
    } else if (prefix) {
      ShowView();
    }
    if (client) {
      const old = client;
      client = null;
      linked = false;
      old.end(true);
      if (valid) Connect();
    }
    ShowStatus();
  }

  // A link of the page's own, followed in place.
  function Follow(event) {
    const link = event.target.closest && event.target.closest('a[href^="?"]');
    if (!link || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
    event.preventDefault();
    history.pushState(null, '', link.getAttribute('href'));
    Open();
  }

  function Start() {
    if (kMeterSlot < 0) {
      ShowProblem(
          'catalogue.js is missing beside this page: install the page with dralvo\'s ' +
          'package, or build it with dralvo.');
      return;
    }
    if (kHistory) kHistory.Start({plain: Plain, slotName: SlotName, catalogue: kCatalogue});
    if (kAlarms) {
      kAlarms.Start({
        plain: Plain,
        slotName: SlotName,
        alarmText: AlarmText,
        known: (kind) => typeof kind === 'string' && !!(kFlagAlarms[kind] || kAlarmFields[kind]),
        prefix: () => prefix,
        account: () => (account ? account.user : null),
        publish: Publish,
      });
    }
    BuildCards();
    window.addEventListener('hashchange', () => {
      if (prefix) ShowView();
    });
    window.addEventListener('resize', () => {
      if (prefix) ShowView();
    });
    // Back and forward between the list and a controller; a new #view alone is no move.
    window.addEventListener('popstate', () => {
      if (location.search !== opened) Open();
    });
    document.addEventListener('click', Follow);
    const root = $('screen');
    root.addEventListener('mousemove', (e) => Hover(CellAt(e)));
    root.addEventListener('mouseleave', () => Hover(null));
    root.addEventListener('click', (e) => {
      const where = CellAt(e);
      Hover(where);
      // A channel's number ("#3") opens its trend, as on the monitor.
      if (where && kHistory) kHistory.ClickOnScreen(screen.glyphs[where.row - 1], where.column);
    });
    Open();
    if (prefix === null && PrefixOfAddress() !== null) return;  // not a prefix: said so
    $('login').addEventListener('submit', (e) => {
      e.preventDefault();
      account = {user: $('user').value, password: $('password').value};
      $('login').hidden = true;
      Connect();
    });
    // The clock and the ages tick every second; nothing else changes with the time.
    setInterval(() => {
      if (document.body.dataset.view === 'screen') PaintScreen();
      if (cards.length) for (let slot = 0; slot <= kMeterSlot; ++slot) PaintAge(slot);
      ShowNote();
    }, 1000);
    ShowStatus();
    Connect();
  }

  Start();
})();
