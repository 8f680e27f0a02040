// dralvo's page: the monitor's screen as the bridge publishes it, and a card for every room,
// channel 0 and the meter, from the retained messages under one topic prefix
// (dralvo-bridge(1) lists the topics and their fields). Everything a message holds is
// outside input: it reaches the page only as text (textContent) or as a class from a fixed
// list, never as markup. Nothing is stored: an account the broker asks for is kept in
// memory for the reconnects, and gone with the page.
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

  // Outside text as the page shows it: C0 and C1 controls and the bidirectional marks,
  // overrides and isolates become U+FFFD, one for one, so a row keeps its length. The
  // bridge sends none of them; a message that does is shown, not obeyed.
  const kControls = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  const Plain = (text) => String(text).replace(kControls, '\ufffd');

  // ---- The address: ?prefix=farm/hall1 names the controller; #screen or #rooms the view.

  const params = new URLSearchParams(location.search);
  const prefix = params.get('prefix');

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
    } else if (status === null) {
      word = prefix ? 'no word from the bridge' : 'connected';
    } else {
      word = status;
      kind = status;
    }
    badge.textContent = word;
    badge.className = 'badge badge-' + kind;
    document.body.classList.toggle('not-current', !Current());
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
    }
    if (text && screen && Number.isFinite(screen.time) && document.body.dataset.view === 'screen') {
      text += ' The screen as it was at ' + ClockText(new Date(screen.time)) + ' (' +
          AgeText(screen.time) + ').';
    }
    $('note').textContent = text;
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
    const time = Number.isFinite(m.time_ms) ? m.time_ms : NaN;
    return {rows, columns, glyphs, attrs, clock, hint, hints, time};
  }

  function HintUnder(where) {
    if (!screen || !where) return null;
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
    const attrs = screen.attrs;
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

  // The screen as wide as the window lets it be, up to 20 px a glyph. Where the cells are
  // big enough, a whole number of pixels wide, so that the box's lines join without seams.
  function FitScreen() {
    const root = $('screen');
    if (!cells.length || root.offsetParent === null) return;
    root.style.fontSize = '20px';
    const cell = root.scrollWidth / cells[0].length;  // at 20 px
    const frame = root.parentElement;
    const style = getComputedStyle(frame);
    const room = frame.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (!(cell > 0) || !(room > 0)) return;
    let size = Math.min(20, 20 * room / (cell * cells[0].length));
    const whole = Math.floor(size * cell / 20);
    if (whole >= 6) size = Math.min(size, 20 * whole / cell);
    root.style.fontSize = Math.max(3, size).toFixed(3) + 'px';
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
      root.appendChild(card);
      cards.push({root: card, age, fields});
    }
  }

  function PaintCards() {
    if (!cards.length) return;
    const alarmed = new Set();
    for (const a of alarms) {
      if (kAlarmFields[a.kind]) alarmed.add(a.channel + '/' + kAlarmFields[a.kind]);
    }
    for (let slot = 0; slot <= kMeterSlot; ++slot) {
      const card = cards[slot];
      const json = slots[slot];
      const stale = !json || json.stale === true || !Current();
      card.root.classList.toggle('stale', stale);
      card.root.classList.toggle('unheard', !json);
      card.age.textContent = json ? AgeText(json.time_ms) + (json.stale === true ? ', stale' : '')
                                  : 'nothing yet';
      for (const [field, , read, info] of RowsOf(slot)) {
        const f = card.fields[field];
        const v = json ? json[field] : undefined;
        f.value.textContent = json && v !== undefined ? read(v) : '–';
        const override = json && info.kind === 'output' ? json[field + '_override'] : undefined;
        f.extra.textContent = override === 'on' || override === 'off' ? 'forced ' + override : '';
        const alarm = (info.kind === 'error' && v === true) || alarmed.has(slot + '/' + field);
        f.row.classList.toggle('alarm', alarm);
      }
    }
    const list = $('alarm-list');
    list.textContent = '';
    for (const a of alarms) {
      const item = document.createElement('li');
      item.textContent = SlotName(a.channel) + ': ' + AlarmText(a);
      list.appendChild(item);
    }
    $('alarms').hidden = alarms.length === 0;
  }

  // ---- The broker

  let client = null;
  let account = null;  // {user, password} once the broker asked for one

  function Url() {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/mqtt';
  }

  function Topics() {
    if (!prefix) return ['+/status', '+/+/status', '+/+/+/status', '+/+/+/+/status'];
    return [
      prefix + '/status', prefix + '/screen', prefix + '/channel/+', prefix + '/meter',
      prefix + '/alarms', prefix + '/frame'
    ];
  }

  function Connect() {
    if (typeof mqtt === 'undefined') {
      ShowProblem('mqtt.min.js is missing beside this page: install the page with dralvo\'s ' +
                  'package, or run scripts/setup before building it.');
      return;
    }
    const options = {
      protocolVersion: 4,
      clean: true,
      reconnectPeriod: 2000,
      connectTimeout: 10000,
      clientId: 'dralvo-web-' + Math.random().toString(16).slice(2, 10),
    };
    if (account) {
      options.username = account.user;
      options.password = account.password;
    }
    client = mqtt.connect(Url(), options);
    client.on('connect', () => {
      linked = true;
      ShowProblem('');
      client.subscribe(Topics(), {qos: 0});
      ShowStatus();
    });
    client.on('close', () => {
      if (linked) {
        linked = false;
        ShowStatus();
      }
    });
    client.on('error', (error) => {
      // 4: bad user name or password; 5: not authorised (MQTT 3.1.1's refusals).
      if (error && (error.code === 4 || error.code === 5)) {
        client.end(true);
        client = null;
        AskAccount(account ? 'The broker did not take that account: try again.'
                           : 'The broker wants an account to show this page.');
        return;
      }
      ShowProblem('Broker: ' + String(error && error.message ? error.message : error));
    });
    client.on('message', OnMessage);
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
      OnHallStatus(topic.slice(0, -'/status'.length), text);
      return;
    }
    if (!topic.startsWith(prefix + '/')) return;
    const rest = topic.slice(prefix.length + 1);
    if (rest === 'status') {
      status = kStatuses.includes(text) ? text : null;
      ShowStatus();
      return;
    }
    if (rest === 'frame') {
      CountSequence(text);
      return;
    }
    let json;
    try {
      json = JSON.parse(text);
    } catch (e) {
      return;  // not ours
    }
    if (rest === 'screen') {
      const checked = CheckScreen(json);
      if (checked) {
        screen = checked;
        PaintScreen();
      }
    } else if (rest === 'meter') {
      if (json && typeof json === 'object') slots[kMeterSlot] = json;
      PaintCards();
    } else if (rest === 'alarms') {
      alarms = Array.isArray(json) ? json.filter((a) => a && IsInt(a.channel, 0, kChannels - 1)) : [];
      PaintCards();
    } else if (rest.startsWith('channel/')) {
      const n = Number(rest.slice('channel/'.length));
      if (IsInt(n, 0, kChannels - 1) && json && typeof json === 'object') slots[n] = json;
      PaintCards();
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

  // ---- Without a prefix: the controllers whose bridges have a status on this broker.

  const halls = new Map();
  function OnHallStatus(hall, text) {
    if (!kStatuses.includes(text)) return;
    halls.set(hall, text);
    const list = $('hall-list');
    list.textContent = '';
    for (const [name, word] of [...halls.entries()].sort()) {
      const item = document.createElement('li');
      const link = document.createElement('a');
      link.href = '?prefix=' + encodeURIComponent(name);
      link.textContent = Plain(name);
      const badge = document.createElement('span');
      badge.className = 'badge badge-' + word;
      badge.textContent = word;
      item.append(link, ' ', badge);
      list.appendChild(item);
    }
    $('halls-none').hidden = halls.size > 0;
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
    if (wanted === 'screen') FitScreen();
    ShowNote();
  }

  function Start() {
    if (kMeterSlot < 0) {
      ShowProblem(
          'catalogue.js is missing beside this page: install the page with dralvo\'s ' +
          'package, or build it with dralvo.');
      return;
    }
    if (prefix !== null && !ValidPrefix(prefix)) {
      ShowProblem('The prefix in the address is not a topic prefix: give one such as ' +
                  '?prefix=farm/hall1 (no + or #, no control character, no / at either end).');
      return;
    }
    if (prefix) {
      $('where').textContent = Plain(prefix);
      document.title = Plain(prefix) + ' – dralvo';
      $('views').hidden = false;
      BuildCards();
      ShowView();
      window.addEventListener('hashchange', ShowView);
      window.addEventListener('resize', () => { ShowView(); });
      const root = $('screen');
      root.addEventListener('mousemove', (e) => Hover(CellAt(e)));
      root.addEventListener('mouseleave', () => Hover(null));
      root.addEventListener('click', (e) => Hover(CellAt(e)));
    } else {
      $('halls').hidden = false;
    }
    $('login').addEventListener('submit', (e) => {
      e.preventDefault();
      account = {user: $('user').value, password: $('password').value};
      $('login').hidden = true;
      Connect();
    });
    // The clock and the ages tick every second.
    setInterval(() => {
      PaintScreen();
      PaintCards();
      ShowNote();
    }, 1000);
    ShowStatus();
    Connect();
  }

  Start();
})();
