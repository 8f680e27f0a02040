// The farm's past in the page: a small chart of the last 24 h on each card, and a larger one
// with the alarms and the journal under it, from the bridge's retained PREFIX/history/N
// (N a channel or "meter"; PREFIX/history/N/week in the same form for 7 days, hour by
// hour) and PREFIX/journal (dralvo-bridge(1)). Drawn with uPlot (uPlot.iife.min.js
// beside this page). Every message is checked before it is drawn: a day that is not one
// draws nothing, and what it holds reaches the page only as checked numbers and text.
// dralvo.js calls the hooks of dralvoHistory: Start, AddCard, Topics, OnMessage, Reset and
// ClickOnScreen.
'use strict';

const dralvoHistory = (function () {
  const kCardHeight = 72;  // px
  const kMaxPoints = 4000;  // a week of minutes' steps would be more than any bridge sends
  const kColours = ['#c2410c', '#1d4ed8'];  // the first field and the second
  const kBands = ['rgba(194, 65, 12, 0.12)', 'rgba(29, 78, 216, 0.10)'];
  const kStaleFill = 'rgba(120, 120, 115, 0.22)';
  const kAlarmFill = 'rgba(176, 0, 32, 0.16)';

  let plain = String;            // dralvo.js's Plain: outside text as the page shows it
  let slotName = (n) => 'Channel ' + n;
  let catalogue = {slots: [], fields: {}};
  let meterSlot = -1;

  const days = [];   // by slot: the last checked day, or null
  const weeks = [];  // by slot: the last checked week, or null
  let journal = [];  // the checked events, oldest first
  const cards = [];  // by slot: {box, plot}
  let shown = null;  // the large chart's slot, while it is open
  let span = 'day';  // or 'week'

  function IsInt(n, low, high) { return Number.isInteger(n) && n >= low && n <= high; }
  const Finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

  // The numeric fields a slot's charts draw, the first two of its card's (a room's
  // temperature and humidity), as the catalogue names them.
  function ChartFields(slot) {
    const info = catalogue.slots[slot];
    const fields = (info && catalogue.fields[info.group]) || [];
    return fields.filter((f) => f.kind === 'number' || f.kind === 'real').slice(0, 2);
  }

  // A day (or week) as the page draws it, or null when the message is not one: a whole
  // number of steps, each series' arrays exactly that long, each entry a number or null.
  // Spans and limits that are not right are left out one by one.
  function CheckDay(m, slot) {
    if (!m || typeof m !== 'object' || Array.isArray(m)) return null;
    const points = m.points, step = m.step_ms, from = m.from_ms;
    if (!IsInt(points, 1, kMaxPoints) || !IsInt(step, 1000, 86400000) || !Number.isSafeInteger(from)) {
      return null;
    }
    if (!m.series || typeof m.series !== 'object') return null;
    const series = Object.create(null);
    for (const f of ChartFields(slot)) {
      const s = Object.prototype.hasOwnProperty.call(m.series, f.key) ? m.series[f.key] : null;
      if (!s || typeof s !== 'object') continue;
      const arrays = {};
      for (const part of ['min', 'mean', 'max']) {
        const a = s[part];
        if (!Array.isArray(a) || a.length !== points) return null;
        if (!a.every((v) => v === null || Finite(v) !== null)) return null;
        arrays[part] = a.slice();
      }
      series[f.key] = arrays;
    }
    if (!Object.keys(series).length) return null;
    const spans = (list) => (Array.isArray(list) ? list : [])
        .filter((s) => s && typeof s.what === 'string' && Number.isSafeInteger(s.from_ms) &&
                (s.to_ms === null || Number.isSafeInteger(s.to_ms)))
        .map((s) => ({what: plain(s.what), from: s.from_ms, to: s.to_ms}));
    const limits = Object.create(null);
    if (m.limits && typeof m.limits === 'object') {
      for (const key of Object.keys(series)) {
        const l = Object.prototype.hasOwnProperty.call(m.limits, key) ? m.limits[key] : null;
        if (l && Finite(l.low) !== null && Finite(l.high) !== null && l.low <= l.high) {
          limits[key] = {low: l.low, high: l.high};
        }
      }
    }
    return {from, step, points, series, limits, stale: spans(m.stale), alarms: spans(m.alarms)};
  }

  function CheckJournal(list) {
    if (!Array.isArray(list)) return [];
    return list.filter((e) => e && typeof e === 'object' && Number.isSafeInteger(e.time_ms) &&
                            typeof e.event === 'string' && typeof e.kind === 'string')
        .slice(-100)
        .map((e) => ({
               time: e.time_ms,
               channel: IsInt(e.channel, 0, 99) ? e.channel : e.channel === 'meter' ? meterSlot : null,
               event: plain(e.event),
               kind: plain(e.kind).replace(/_/g, ' '),
               value: Finite(e.value),
               limit: Finite(e.limit),
               by: typeof e.by === 'string' ? plain(e.by) : '',
             }));
  }

  // ---- Drawing

  function Times(day) {
    const xs = new Array(day.points);
    for (let i = 0; i < day.points; ++i) xs[i] = (day.from + i * day.step) / 1000;
    return xs;
  }

  // Spans across the plot's height (silences grey, alarms red), and a field's limit band:
  // drawn under the series.
  function Underlay(day, keys) {
    return (u) => {
      const ctx = u.ctx, box = u.bbox;
      ctx.save();
      ctx.beginPath();
      ctx.rect(box.left, box.top, box.width, box.height);
      ctx.clip();
      keys.forEach((key, i) => {
        const l = day.limits[key];
        if (!l) return;
        const top = u.valToPos(l.high, key, true), bottom = u.valToPos(l.low, key, true);
        ctx.fillStyle = kBands[i];
        ctx.fillRect(box.left, top, box.width, Math.max(1, bottom - top));
      });
      const end = (day.from + day.points * day.step) / 1000;
      const paint = (list, fill) => {
        ctx.fillStyle = fill;
        for (const s of list) {
          const x0 = u.valToPos(Math.max(s.from / 1000, u.scales.x.min), 'x', true);
          const x1 = u.valToPos(Math.min(s.to === null ? end : s.to / 1000, u.scales.x.max), 'x', true);
          if (x1 > x0) ctx.fillRect(x0, box.top, x1 - x0, box.height);
        }
      };
      paint(day.stale, kStaleFill);
      paint(day.alarms, kAlarmFill);
      ctx.restore();
    };
  }

  // A field's scale reaches its limits, so that the band is always in view.
  function Range(day, key) {
    return (u, low, high) => {
      const l = day.limits[key];
      let a = low, b = high;
      if (l) {
        a = a === null ? l.low : Math.min(a, l.low);
        b = b === null ? l.high : Math.max(b, l.high);
      }
      if (a === null || b === null) return [0, 1];
      const pad = Math.max(1, (b - a) * 0.08);
      return [Math.floor(a - pad), Math.ceil(b + pad)];
    };
  }

  // uPlot's options and data for `day`: each field's mean, and in the large chart its
  // minimum and maximum as a band.
  function Plot(day, slot, width, height, large) {
    const fields = ChartFields(slot).filter((f) => day.series[f.key]);
    const keys = fields.map((f) => f.key);
    const data = [Times(day)];
    const series = [{}];
    const scales = {x: {time: true}};
    const bands = [];
    // The hours as the farm reads them (14:00), a day's date where the week shows.
    const hours = (u, splits) => splits.map((v) => TimeText(v * 1000, day.points * day.step > 86400000 &&
                                                                      new Date(v * 1000).getHours() === 0));
    const axes = [{show: large, stroke: '#6b6b66', values: hours,
                   grid: {show: large, stroke: 'rgba(120,120,115,0.2)'}}];
    fields.forEach((f, i) => {
      const s = day.series[f.key];
      scales[f.key] = {range: Range(day, f.key)};
      const label = f.label + (f.unit ? ' (' + f.unit + ')' : '');
      if (large) {
        const at = data.length;
        data.push(s.max, s.min);
        series.push({label: label + ' max', scale: f.key, stroke: kBands[i], width: 1},
                    {label: label + ' min', scale: f.key, stroke: kBands[i], width: 1});
        bands.push({series: [at, at + 1], fill: kBands[i]});
      }
      data.push(s.mean);
      series.push({label, scale: f.key, stroke: kColours[i], width: large ? 2 : 1.5,
                   points: {show: false}});
      axes.push({show: large, scale: f.key, side: i === 0 ? 3 : 1, stroke: kColours[i],
                 grid: {show: false}, size: 44});
    });
    return {
      options: {
        width, height, scales, series, bands, axes,
        legend: {show: large},
        cursor: {show: large, drag: {x: false, y: false}},
        padding: large ? [8, 8, 0, 8] : [2, 0, 2, 0],
        hooks: {drawAxes: [Underlay(day, keys)]},
      },
      data,
    };
  }

  function Draw(box, day, slot, width, height, large) {
    if (typeof uPlot !== 'function') return null;
    const {options, data} = Plot(day, slot, width, height, large);
    const plot = new uPlot(options, data, box);
    box.dataset.points = String(plot.data[0].length);
    return plot;
  }

  function PaintCard(slot) {
    const c = cards[slot];
    if (!c) return;
    if (c.plot) {
      c.plot.destroy();
      c.plot = null;
    }
    c.box.textContent = '';
    delete c.box.dataset.points;
    const day = days[slot];
    c.box.hidden = !day;
    if (!day) return;
    c.plot = Draw(c.box, day, slot, Math.max(120, c.box.clientWidth), kCardHeight, false);
  }

  // A card's chart as wide as its card: drawn again at the width the card has once it is
  // laid out (the rooms view shown, the window turned).
  const resized = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
    for (const entry of entries) {
      const c = cards.find((card) => card && card.box === entry.target);
      const width = Math.floor(entry.contentRect.width);
      if (c && c.plot && width > 0 && width !== c.plot.width) {
        c.plot.setSize({width, height: kCardHeight});
      }
    }
  }) : null;

  // ---- The large chart: a dialog over the page.

  let large = null;  // its uPlot
  const $ = (id) => document.getElementById(id);

  function TimeText(ms, withDate) {
    const d = new Date(ms);
    const two = (n) => (n < 10 ? '0' : '') + n;
    const hm = two(d.getHours()) + ':' + two(d.getMinutes());
    return withDate ? d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + hm
                    : hm;
  }

  function JournalLine(e) {
    let text = TimeText(e.time, true) + '  ' + e.event + ' ' + e.kind;
    if (e.value !== null) text += ', value ' + e.value;
    if (e.limit !== null) text += ', limit ' + e.limit;
    if (e.by) text += ', by ' + e.by;
    return text;
  }

  function PaintLarge() {
    const dialog = $('trend');
    if (!dialog || shown === null) return;
    if (large) {
      large.destroy();
      large = null;
    }
    const week = weeks[shown];
    if (span === 'week' && !week) span = 'day';
    const day = span === 'week' ? week : days[shown];
    $('trend-title').textContent = slotName(shown) + (span === 'week' ? ': the last 7 days' : ': the last 24 h');
    $('trend-day').classList.toggle('chosen', span === 'day');
    $('trend-week').classList.toggle('chosen', span === 'week');
    $('trend-week').hidden = !week;
    const box = $('trend-chart');
    box.textContent = '';
    delete box.dataset.points;
    $('trend-none').hidden = !!day;
    if (day) {
      const width = Math.max(260, Math.floor(box.clientWidth || 600));
      large = Draw(box, day, shown, width, Math.min(320, Math.max(200, Math.round(width * 0.45))), true);
    }
    const alarms = $('trend-alarms');
    alarms.textContent = '';
    for (const a of day ? day.alarms : []) {
      const item = document.createElement('li');
      item.textContent = a.what.replace(/_/g, ' ') + ' from ' + TimeText(a.from, true) +
          (a.to === null ? ', still on' : ' to ' + TimeText(a.to, true));
      alarms.appendChild(item);
    }
    $('trend-alarms-head').hidden = !alarms.children.length;
    const list = $('trend-journal');
    list.textContent = '';
    const mine = journal.filter((e) => e.channel === shown).reverse();
    for (const e of mine) {
      const item = document.createElement('li');
      item.textContent = JournalLine(e);
      list.appendChild(item);
    }
    $('trend-journal-none').hidden = mine.length > 0;
  }

  function Show(slot) {
    const dialog = $('trend');
    if (!dialog || !IsInt(slot, 0, meterSlot)) return;
    shown = slot;
    span = 'day';
    if (!dialog.open) dialog.showModal();
    PaintLarge();
  }

  function Close() {
    if (large) {
      large.destroy();
      large = null;
    }
    shown = null;
    const dialog = $('trend');
    if (dialog && dialog.open) dialog.close();
  }

  // ---- The hooks dralvo.js calls

  function Start(helpers) {
    plain = helpers.plain;
    slotName = helpers.slotName;
    catalogue = helpers.catalogue;
    meterSlot = catalogue.slots.findIndex((s) => s.group === 'meter');
    const dialog = $('trend');
    if (!dialog) return;
    $('trend-close').addEventListener('click', Close);
    dialog.addEventListener('close', () => Close());
    $('trend-day').addEventListener('click', () => { span = 'day'; PaintLarge(); });
    $('trend-week').addEventListener('click', () => { span = 'week'; PaintLarge(); });
    window.addEventListener('resize', () => {
      if (shown !== null) PaintLarge();
    });
  }

  // The card's chart, under its values; a tap (or Enter) on it opens the large one.
  function AddCard(slot, card) {
    if (!ChartFields(slot).length) return;
    const box = document.createElement('div');
    box.className = 'chart';
    box.hidden = true;
    box.tabIndex = 0;
    box.setAttribute('role', 'button');
    box.setAttribute('aria-label', 'The last 24 h of ' + slotName(slot) + ': open the larger chart');
    box.addEventListener('click', () => Show(slot));
    box.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        Show(slot);
      }
    });
    card.appendChild(box);
    cards[slot] = {box, plot: null};
    if (resized) resized.observe(box);
  }

  function Topics(prefix) { return [prefix + '/history/#', prefix + '/journal']; }

  function SlotOf(name) {
    if (name === 'meter') return meterSlot;
    return /^[0-9]$/.test(name) && Number(name) < meterSlot ? Number(name) : null;
  }

  // `rest`: the topic after the prefix. True when the message was the history's.
  function OnMessage(rest, text) {
    if (rest !== 'journal' && !rest.startsWith('history/')) return false;
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch (e) {
      json = null;
    }
    if (rest === 'journal') {
      journal = CheckJournal(json);
      if (shown !== null) PaintLarge();
      return true;
    }
    const m = /^history\/([^/]+)(\/week)?$/.exec(rest);
    const slot = m ? SlotOf(m[1]) : null;
    if (slot === null) return true;
    // A message that is not a day takes the one before away: it no longer stands.
    const checked = CheckDay(json, slot);
    if (m[2]) {
      weeks[slot] = checked;
    } else {
      days[slot] = checked;
      PaintCard(slot);
    }
    if (shown === slot) PaintLarge();
    return true;
  }

  function Reset() {
    Close();
    days.length = 0;
    weeks.length = 0;
    journal = [];
    cards.forEach((c, slot) => PaintCard(slot));
  }

  // A click on the screen's row `glyphs` at `column` (from 1): on a channel's number ("#3"),
  // its large chart opens, as the monitor opens its trend. True when it did.
  function ClickOnScreen(glyphs, column) {
    if (!Array.isArray(glyphs) || !IsInt(column, 1, glyphs.length)) return false;
    let at = column - 1;
    if (glyphs[at] !== '#') --at;
    if (at < 0 || glyphs[at] !== '#' || !/^[0-9]$/.test(glyphs[at + 1] || '')) return false;
    if (/^[0-9]$/.test(glyphs[at + 2] || '')) return false;
    const slot = Number(glyphs[at + 1]);
    if (slot >= meterSlot) return false;
    Show(slot);
    return true;
  }

  return {Start, AddCard, Topics, OnMessage, Reset, ClickOnScreen};
})();
