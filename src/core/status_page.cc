/*
 * Holds the status page as three string constants: markup, script and stylesheet. The markup asks
 * for /app.css and /app.js; the script then fetches /status.json, /servers.json and /history.json
 * and fills the empty elements, again every five seconds. The three are bound only by names: the
 * script finds elements by the ids in the markup and sets classes that the stylesheet colours, so
 * a rename in one has to be made in the others. As raw literals they keep quotes, backslashes and
 * line breaks exactly as written.
 */
#include "core/status_page.h"

// The page arrives without data and shows "connecting" until the first refresh ends. `defer` makes
// the script run after the markup is parsed, so the elements it looks up exist. Each data-key in
// the table head is the field of a server object in /servers.json that a click sorts by, so it has
// to match the JSON name. The viewBox of 600 by 160 equals W and H in the script's chart function;
// with preserveAspectRatio "none" the drawing stretches to the width of its box.
const char* const STATUS_PAGE_HTML = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kalvorn</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <div>
    <h1 id="name">kalvorn</h1>
    <p id="motd"></p>
  </div>
  <span id="state" class="state">connecting</span>
</header>
<main>
  <section class="facts" id="facts"></section>
  <section class="counters" id="counters"></section>
  <section class="charts">
    <figure>
      <figcaption>Servers listed <span>last hour</span></figcaption>
      <svg id="chart-listed" viewBox="0 0 600 160" preserveAspectRatio="none" role="img" aria-label="Servers listed"></svg>
    </figure>
    <figure>
      <figcaption>Datagrams a second <span class="key received">received</span> <span class="key dropped">dropped</span> <span class="key kernel">dropped by the kernel</span></figcaption>
      <svg id="chart-traffic" viewBox="0 0 600 160" preserveAspectRatio="none" role="img" aria-label="Datagrams a second"></svg>
    </figure>
  </section>
  <section class="list">
    <div class="bar">
      <h2>Servers <span id="count"></span></h2>
      <input id="filter" type="search" placeholder="Filter by name or address" aria-label="Filter">
    </div>
    <table id="servers">
      <thead><tr>
        <th data-key="name">Name</th><th data-key="address">Address</th><th data-key="port">Port</th>
        <th data-key="listed_since">Listed since</th><th data-key="last_heard">Last heard</th>
      </tr></thead>
      <tbody></tbody>
    </table>
  </section>
</main>
<footer>Refreshes every 5 seconds. <span id="updated"></span></footer>
</body>
</html>
)html";

// refresh waits for three answers together, so one failure shows "not answering" and leaves the
// older figures on screen. showServers works from the kept `servers` list, so typing a filter or
// clicking a column redraws without a fetch. In chart the newest sample sits at x 596, one 30
// minutes older at 300 and one an hour older at 4. Series are stacked: 100 received, 20 dropped
// and 5 kernel give a sum of 125, and the largest sum sets the scale. `top` starts at 1 so that
// empty data does not divide by zero. A single sample is drawn as a flat band.
const char* const STATUS_PAGE_SCRIPT = R"js('use strict';
// Everything from the master goes into the page as text (textContent,
// attributes of SVG shapes), never as markup: server names come from the
// network.
const REFRESH_MS = 5000;
const GROUPS = {servers: 'Servers', received: 'Received', dropped: 'Dropped', sent: 'Sent', lost: 'Lost',
                budgets: 'Budgets', socket: 'Socket'};
let servers = [];
let sortKey = 'name';
let sortDown = false;

function el(tag, text, cls) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = String(text);
  if (cls) node.className = cls;
  return node;
}
function words(key) { return key.replace(/_/g, ' '); }
function clock(seconds) { return new Date(seconds * 1000).toLocaleString(); }
function uptime(s) {
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  return d + 'd ' + String(h).padStart(2, '0') + ':' + String(m).padStart(2, '0') + ':' +
         String(s % 60).padStart(2, '0');
}

function showStatus(status) {
  document.getElementById('name').textContent = status.name || 'kalvorn';
  document.getElementById('motd').textContent = status.motd;
  document.title = (status.name || 'kalvorn') + ' - kalvorn';
  const facts = document.getElementById('facts');
  facts.replaceChildren();
  const rows = [['Version', status.version], ['UDP port', status.port], ['Uptime', uptime(status.uptime_seconds)],
                ['Configuration', status.config],
                ['Read', status.config_read ? clock(status.config_read) : 'never']];
  for (const [label, value] of rows) {
    const item = el('div', undefined, 'fact');
    item.append(el('span', label, 'label'), el('span', value, 'value'));
    facts.append(item);
  }
  const counters = document.getElementById('counters');
  counters.replaceChildren();
  for (const [group, title] of Object.entries(GROUPS)) {
    if (!status.stats[group]) continue;
    const box = el('div', undefined, 'group');
    box.append(el('h3', title));
    const list = el('dl');
    for (const [key, value] of Object.entries(status.stats[group])) {
      list.append(el('dt', words(key)), el('dd', Number(value).toLocaleString()));
    }
    box.append(list);
    counters.append(box);
  }
}

function svg(tag, attributes) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  return node;
}

// Areas over the last hour, each stacked on the ones before it.
function chart(id, samples, series) {
  const box = document.getElementById(id);
  box.replaceChildren();
  const W = 600, H = 160, PAD = 4;
  const now = samples.length ? samples[samples.length - 1].time : Date.now() / 1000;
  const x = t => PAD + (W - 2 * PAD) * Math.max(0, 1 - (now - t) / 3600);
  let top = 1;
  for (const s of samples) top = Math.max(top, series.reduce((sum, one) => sum + one.value(s), 0));
  const y = v => H - PAD - (H - 2 * PAD) * v / top;
  for (let k = 0; k <= 4; ++k) box.append(svg('line', {x1: 0, x2: W, y1: y(top * k / 4), y2: y(top * k / 4), class: 'grid'}));
  let below = samples.map(() => 0);
  for (const one of series) {
    const above = samples.map((s, i) => below[i] + one.value(s));
    const points = samples.map((s, i) => x(s.time).toFixed(1) + ',' + y(above[i]).toFixed(1));
    const base = samples.map((s, i) => x(s.time).toFixed(1) + ',' + y(below[i]).toFixed(1)).reverse();
    if (samples.length === 1) { points.unshift((PAD).toFixed(1) + ',' + y(above[0]).toFixed(1)); base.push(PAD + ',' + y(0)); }
    box.append(svg('polygon', {points: points.concat(base).join(' '), class: 'area ' + one.cls}));
    box.append(svg('polyline', {points: points.join(' '), class: 'line ' + one.cls}));
    below = above;
  }
  const peak = svg('text', {x: W - PAD, y: 14, 'text-anchor': 'end', class: 'peak'});
  peak.textContent = Math.round(top).toLocaleString();
  box.append(peak);
}

function showHistory(history) {
  const samples = history.samples;
  chart('chart-listed', samples, [{cls: 'listed', value: s => s.listed}]);
  chart('chart-traffic', samples, [{cls: 'received', value: s => s.received}, {cls: 'dropped', value: s => s.dropped},
                                       {cls: 'kernel', value: s => s.kernel_dropped || 0}]);
}

function showServers() {
  const filter = document.getElementById('filter').value.trim().toLowerCase();
  const shown = servers.filter(s => !filter || s.name.toLowerCase().includes(filter) ||
                                     (s.address + ':' + s.port).includes(filter));
  shown.sort((a, b) => {
    const left = a[sortKey], right = b[sortKey];
    const order = typeof left === 'number' ? left - right : String(left).localeCompare(String(right));
    return sortDown ? -order : order;
  });
  const body = document.querySelector('#servers tbody');
  body.replaceChildren();
  for (const s of shown) {
    const row = el('tr');
    row.append(el('td', s.name, 'name'), el('td', s.address), el('td', s.port, 'number'),
               el('td', clock(s.listed_since)), el('td', clock(s.last_heard)));
    body.append(row);
  }
  document.getElementById('count').textContent =
      shown.length === servers.length ? String(servers.length) : shown.length + ' of ' + servers.length;
  for (const th of document.querySelectorAll('#servers th')) {
    th.className = th.dataset.key === sortKey ? (sortDown ? 'sorted down' : 'sorted up') : '';
  }
}

async function getJson(path) {
  const answer = await fetch(path, {cache: 'no-store'});
  if (!answer.ok) throw new Error(path + ': ' + answer.status);
  return answer.json();
}

async function refresh() {
  const state = document.getElementById('state');
  try {
    const [status, list, history] = await Promise.all([getJson('/status.json'), getJson('/servers.json'),
                                                      getJson('/history.json')]);
    showStatus(status);
    servers = list;
    showServers();
    showHistory(history);
    state.textContent = 'live';
    state.className = 'state live';
    document.getElementById('updated').textContent = 'Last update ' + new Date().toLocaleTimeString() + '.';
  } catch (e) {
    state.textContent = 'not answering';
    state.className = 'state down';
    document.getElementById('updated').textContent = 'The master is not answering; trying again.';
  }
}

document.addEventListener('DOMContentLoaded', () => {
  const filter = document.getElementById('filter');
  // A filter can be bookmarked: #filter=text.
  const asked = new URLSearchParams(location.hash.slice(1)).get('filter');
  if (asked) filter.value = asked;
  filter.addEventListener('input', showServers);
  for (const th of document.querySelectorAll('#servers th')) {
    th.addEventListener('click', () => {
      sortDown = sortKey === th.dataset.key ? !sortDown : false;
      sortKey = th.dataset.key;
      showServers();
    });
  }
  refresh();
  setInterval(refresh, REFRESH_MS);
});
)js";

// The area fills repeat the colours of the root variables as rgba numbers, because they need
// transparency: rgba(47,111,222) is --accent, #2f6fde. Changing a variable therefore recolours the
// line and the key but not the area under it. The kernel colour has no variable and stands in
// three rules. non-scaling-stroke keeps chart lines two pixels wide although the drawing is
// stretched. Escapes such as \25CF are for the browser's CSS parser and reach it intact only
// because the literal is raw. `white-space: pre` shows runs of spaces in server names as they are.
const char* const STATUS_PAGE_STYLE = R"css(:root {
  --ink: #1d2330; --muted: #6b7385; --line: #e3e6ee; --card: #ffffff; --back: #f4f6fa;
  --accent: #2f6fde; --bad: #d2463c; --good: #2e9d5b;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: var(--ink); background: var(--back);
}
body { margin: 0; }
header { display: flex; justify-content: space-between; align-items: center; padding: 20px 32px;
         background: linear-gradient(90deg, #1f2d4d, #2f4f8f); color: #fff; }
header h1 { margin: 0; font-size: 24px; }
header p { margin: 4px 0 0; opacity: .85; }
.state { padding: 6px 14px; border-radius: 999px; font-weight: 600; background: rgba(255,255,255,.15); }
.state.live::before { content: "\25CF  "; color: #7ee2a8; }
.state.down { background: var(--bad); }
main { padding: 24px 32px; display: grid; gap: 20px; }
section { background: var(--card); border: 1px solid var(--line); border-radius: 10px; padding: 16px 20px; }
.facts { display: flex; flex-wrap: wrap; gap: 28px; }
.fact .label { display: block; color: var(--muted); font-size: 12px; text-transform: uppercase; letter-spacing: .04em; }
.fact .value { font-size: 18px; font-weight: 600; }
.counters { display: grid; grid-template-columns: repeat(auto-fit, minmax(210px, 1fr)); gap: 16px; }
.group h3 { margin: 0 0 6px; font-size: 14px; color: var(--accent); }
.group dl { margin: 0; display: grid; grid-template-columns: 1fr auto; gap: 2px 12px; font-size: 13px; }
.group dt { color: var(--muted); }
.group dd { margin: 0; text-align: right; font-variant-numeric: tabular-nums; }
.charts { display: grid; grid-template-columns: repeat(auto-fit, minmax(320px, 1fr)); gap: 20px; }
figure { margin: 0; }
figcaption { font-weight: 600; margin-bottom: 8px; }
figcaption span { font-weight: 400; color: var(--muted); margin-left: 8px; font-size: 13px; }
.key::before { content: ""; display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin-right: 4px; }
.key.received::before { background: var(--accent); }
.key.dropped::before { background: var(--bad); }
.key.kernel::before { background: #8a3fb8; }
svg { width: 100%; height: 160px; background: #fafbfd; border-radius: 6px; }
.grid { stroke: var(--line); stroke-width: 1; }
.area.listed { fill: rgba(46,157,91,.25); } .line.listed { stroke: var(--good); }
.area.received { fill: rgba(47,111,222,.25); } .line.received { stroke: var(--accent); }
.area.dropped { fill: rgba(210,70,60,.35); } .line.dropped { stroke: var(--bad); }
.area.kernel { fill: rgba(138,63,184,.35); } .line.kernel { stroke: #8a3fb8; }
.line { fill: none; stroke-width: 2; vector-effect: non-scaling-stroke; }
.peak { font-size: 12px; fill: var(--muted); }
.bar { display: flex; justify-content: space-between; align-items: center; margin-bottom: 10px; }
.bar h2 { margin: 0; font-size: 18px; }
.bar h2 span { color: var(--muted); font-weight: 400; font-size: 14px; margin-left: 6px; }
input[type=search] { padding: 8px 12px; border: 1px solid var(--line); border-radius: 6px; min-width: 260px; font-size: 14px; }
table { width: 100%; border-collapse: collapse; font-size: 14px; }
th { text-align: left; color: var(--muted); font-weight: 600; padding: 8px; border-bottom: 2px solid var(--line);
     cursor: pointer; user-select: none; }
th.sorted.up::after { content: " \25B2"; } th.sorted.down::after { content: " \25BC"; }
td { padding: 7px 8px; border-bottom: 1px solid var(--line); }
td.number { font-variant-numeric: tabular-nums; }
td.name { font-weight: 600; white-space: pre; }
tbody tr:hover { background: #f0f4fc; }
footer { padding: 0 32px 24px; color: var(--muted); font-size: 13px; }
)css";
