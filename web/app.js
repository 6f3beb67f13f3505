// The page: a metric list, a range and grouping, a dygraphs chart and a table
// of the same data, all from the HTTP API of the server that serves the page.
'use strict';

const $ = (id) => document.getElementById(id);
const RANGES = { hour: 3600, day: 86400, week: 7 * 86400, month: 31 * 86400 };
const TABLE_LIMIT = 2000;  // rows shown; the chart draws everything
let metrics = [];
let selected = null;
let chart = null;

function fmtTime(sec) {
  const d = new Date(sec * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
         `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
// Numbers in the table with the metric's digits (averages with two more).
function num(v, extra = 0) {
  if (v === null || v === undefined) return '';
  return v.toFixed(Math.min(20, (selected ? selected.digits : 0) + extra));
}
function toLocalInput(sec) { return fmtTime(sec).replace(' ', 'T'); }
function fromLocalInput(text) { return Math.floor(new Date(text).getTime() / 1000); }

async function getJSON(url) {
  const res = await fetch(url);
  const body = await res.json();
  if (!res.ok) throw new Error(`${body.error}${body.field ? ' (' + body.field + ')' : ''}${body.message ? ': ' + body.message : ''}`);
  return body;
}

function readHash() {
  const h = new URLSearchParams(location.hash.slice(1));
  for (const [key, id] of [['range', 'range'], ['group', 'group'], ['fhd', 'fhd'], ['ldm', 'ldm']]) {
    if (h.has(key)) $(id).value = h.get(key);
  }
  if (h.has('since')) $('since').value = toLocalInput(Number(h.get('since')));
  if (h.has('until')) $('until').value = toLocalInput(Number(h.get('until')));
  $('custom').hidden = $('range').value !== 'custom';
  return h.has('metric') ? Number(h.get('metric')) : null;
}

function writeHash() {
  const h = new URLSearchParams();
  if (selected) h.set('metric', selected.id);
  h.set('range', $('range').value);
  h.set('group', $('group').value);
  if ($('fhd').value !== '0') h.set('fhd', $('fhd').value);
  if ($('ldm').value !== '0') h.set('ldm', $('ldm').value);
  if ($('range').value === 'custom') {
    h.set('since', fromLocalInput($('since').value));
    h.set('until', fromLocalInput($('until').value));
  }
  history.replaceState(null, '', '#' + h.toString());
}

function renderList() {
  const q = $('search').value.trim().toLowerCase();
  const ul = $('metrics');
  ul.textContent = '';
  for (const m of metrics) {
    const label = `${m.id} ${m.type}`;
    if (q && !label.includes(q)) continue;
    const li = document.createElement('li');
    li.innerHTML = `${m.id} <small>${m.type}, ${m.digits} digits</small>`;
    if (selected && selected.id === m.id) li.className = 'selected';
    li.onclick = () => { select(m.id); };
    ul.appendChild(li);
  }
}

async function loadMetrics() {
  const body = await getJSON('api/v1/metrics');
  metrics = body.metrics;
  $('status').textContent = `${metrics.length} metrics`;
  renderList();
}

function select(id) {
  selected = metrics.find((m) => m.id === id) || { id, type: 'instant', digits: 0, newest: null };
  renderList();
  draw();
}

// The range asked for: custom bounds, or the chosen span ending at the
// metric's newest measure (now when it has none), so old data shows too.
function range() {
  if ($('range').value === 'custom') {
    return [fromLocalInput($('since').value), fromLocalInput($('until').value)];
  }
  const end = selected.newest || Math.floor(Date.now() / 1000);
  return [end - RANGES[$('range').value] + 1, end];
}

function fillTable(columns, rows) {
  const head = $('table').tHead;
  const body = $('table').tBodies[0];
  head.innerHTML = '<tr>' + columns.map((c) => `<th>${c}</th>`).join('') + '</tr>';
  const frag = document.createDocumentFragment();
  for (const r of rows.slice(0, TABLE_LIMIT)) {
    const tr = document.createElement('tr');
    for (const cell of r) {
      const td = document.createElement('td');
      td.textContent = cell;
      tr.appendChild(td);
    }
    frag.appendChild(tr);
  }
  body.textContent = '';
  body.appendChild(frag);
  return rows.length > TABLE_LIMIT ? ` (table shows the first ${TABLE_LIMIT} of ${rows.length} rows)` : '';
}

function plot(data, opts) {
  if (chart) chart.destroy();
  chart = new Dygraph($('chart'), data, Object.assign({
    legend: 'always', labelsKMB: true, connectSeparatedPoints: false, animatedZooms: false,
  }, opts));
}

async function draw() {
  if (!selected) return;
  writeHash();
  document.body.dataset.state = 'loading';
  const started = performance.now();
  const [since, until] = range();
  const group = $('group').value;
  const id = selected.id;
  $('title').textContent = `Metric ${id} (${selected.type}) ${fmtTime(since)} to ${fmtTime(until)}`;
  try {
    let rows, note = '';
    if (group === 'raw') {
      const body = await getJSON(`api/v1/metrics/${id}/measures?since=${since}&until=${until}`);
      const ms = body.measures;
      if (body.type === 'cumulative') {
        rows = ms.map((m) => [fmtTime(m.timestamp), num(m.value), num(m.increase)]);
        note = fillTable(['time', 'value', 'increase'], rows);
        if (ms.length) plot(ms.map((m) => [new Date(m.timestamp * 1000), m.value]), { labels: ['time', 'value'] });
      } else {
        rows = ms.map((m) => [fmtTime(m.timestamp), num(m.value)]);
        note = fillTable(['time', 'value'], rows);
        if (ms.length) plot(ms.map((m) => [new Date(m.timestamp * 1000), m.value]), { labels: ['time', 'value'] });
      }
    } else {
      const q = `since=${since}&until=${until}&group=${group}&firstHourOfDay=${$('fhd').value}&lastDayOfMonth=${$('ldm').value}`;
      const body = await getJSON(`api/v1/metrics/${id}/periods?${q}`);
      const ps = body.periods;
      if (body.type === 'cumulative') {
        rows = ps.map((p) => [fmtTime(p.period), fmtTime(p.since), fmtTime(p.until), num(p.endValue), num(p.increase)]);
        note = fillTable(['period', 'since', 'until', 'end value', 'increase'], rows);
        if (ps.length) {
          // A step runs from its period's start to the next one: the last
          // period gets its end as a closing point, or it would not show.
          const pts = ps.map((p) => [new Date(p.period * 1000), p.increase]);
          const end = new Date(ps[ps.length - 1].period * 1000);
          if (group === 'hour') end.setHours(end.getHours() + 1);
          else if (group === 'day') end.setDate(end.getDate() + 1);
          else end.setMonth(end.getMonth() + 1);
          pts.push([end, ps[ps.length - 1].increase]);
          plot(pts, { labels: ['period', 'increase'], stepPlot: true, fillGraph: true, includeZero: true });
        }
      } else {
        rows = ps.map((p) => [fmtTime(p.period), num(p.min), num(p.avg, 2), num(p.max)]);
        note = fillTable(['period', 'min', 'avg', 'max'], rows);
        if (ps.length) plot(ps.map((p) => [new Date(p.period * 1000), [p.min, p.avg, p.max]]),
                            { labels: ['period', 'avg (min to max)'], customBars: true });
      }
    }
    if (!rows.length) {
      if (chart) { chart.destroy(); chart = null; }
      $('chart').textContent = 'No data in this range.';
    }
    const ms = Math.round(performance.now() - started);
    $('note').textContent = `${rows.length} rows, drawn in ${ms} ms${note}`;
    document.body.dataset.rows = rows.length;
    document.body.dataset.drawMs = ms;
    // Milliseconds since the page's navigation started: when the chart and
    // the table were made, and when the frame showing them began (the
    // benchmark reads both).
    document.body.dataset.drawnAtMs = Math.round(performance.now());
    requestAnimationFrame(() => { document.body.dataset.frameAtMs = Math.round(performance.now()); });
    document.body.dataset.state = 'drawn';
  } catch (e) {
    $('note').textContent = 'Error: ' + e.message;
    document.body.dataset.state = 'error';
  }
}

$('search').oninput = renderList;
$('range').onchange = () => {
  $('custom').hidden = $('range').value !== 'custom';
  if ($('range').value === 'custom' && selected) {
    const [s, u] = [selected.newest - RANGES.week + 1, selected.newest];
    if (!$('since').value) $('since').value = toLocalInput(s);
    if (!$('until').value) $('until').value = toLocalInput(u);
  }
  draw();
};
for (const id of ['group', 'fhd', 'ldm', 'since', 'until']) $(id).onchange = draw;
$('refresh').onclick = async () => { await loadMetrics(); if (selected) select(selected.id); };

(async () => {
  const wanted = readHash();
  try {
    await loadMetrics();
    if (wanted !== null) select(wanted);
    else if (metrics.length) select(metrics[0].id);
    else document.body.dataset.state = 'empty';
  } catch (e) {
    $('status').textContent = 'Error: ' + e.message;
    document.body.dataset.state = 'error';
  }
})();
