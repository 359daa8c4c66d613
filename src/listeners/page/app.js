'use strict';
// Everything from the master goes into the page as text (textContent,
// attributes of SVG shapes), never as markup: server names come from the
// network.
const REFRESH_MS = 5000;
const GROUPS = {servers: 'Servers', received: 'Received', dropped: 'Dropped', sent: 'Sent', lost: 'Lost',
                budgets: 'Budgets', socket: 'Socket'};
let servers = [];
let udpPort = '';
let sortKey = 'name';
let sortDown = false;

function el(tag, text, cls) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = String(text);
  if (cls) node.className = cls;
  return node;
}
function words(key) { return key.replace(/_/g, ' '); }
// Absolute times carry their zone; the table says how long ago.
function clock(seconds) { return new Date(seconds * 1000).toLocaleString(undefined, {timeZoneName: 'short'}); }
function ago(seconds) {
  const s = Math.max(0, Math.round(Date.now() / 1000 - seconds));
  if (s < 60) return s + ' s ago';
  const m = Math.floor(s / 60), h = Math.floor(m / 60), d = Math.floor(h / 24);
  if (m < 60) return m + ' min ago';
  if (h < 24) return h + ' h ' + (m % 60) + ' min ago';
  return d + ' d ' + (h % 24) + ' h ago';
}
const compact = new Intl.NumberFormat(undefined, {notation: 'compact', maximumFractionDigits: 1});
function uptime(s) {
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  return d + 'd ' + String(h).padStart(2, '0') + ':' + String(m).padStart(2, '0') + ':' +
         String(s % 60).padStart(2, '0');
}

function showStatus(status) {
  document.getElementById('name').textContent = status.name || 'kalvorn';
  document.getElementById('motd').textContent = status.motd;
  document.title = (status.name || 'kalvorn') + ' - kalvorn';
  udpPort = status.port;
  const facts = document.getElementById('facts');
  facts.replaceChildren();
  const rows = [['Version', status.version], ['UDP port', status.port], ['Uptime', uptime(status.uptime_seconds)],
                ['Configuration', status.config],
                ['Read', status.config_read ? clock(status.config_read) : 'never']];
  for (const ban of status.bans || []) {
    rows.push([ban.kind === 'name' ? 'Name ban' : 'Ban',
               ban.pattern + (ban.source === 'run time'
                 ? ' (run time, since ' + clock(ban.since) + (ban.reason ? ': ' + ban.reason : '') + ')'
                 : ' (file)')]);
  }
  const cluster = status.cluster;
  if (cluster) {
    rows.push(['Cluster', cluster.store + ' as ' + cluster.node + ', ' + cluster.state +
               (cluster.problem ? ': ' + cluster.problem : '')]);
    rows.push(['Servers', cluster.servers_here + ' verified here, ' + cluster.servers_elsewhere + ' by other masters']);
    const now = Date.now() / 1000;
    for (const master of cluster.masters || []) {
      rows.push(['Master ' + master.name, master.state + ', last beat ' + Math.floor(master.last_beat_ms / 1000) + ' s ago']);
    }
    for (const node of cluster.nodes) {
      rows.push(['Servers of ' + node.name,
                 node.last_published ? 'heard of ' + Math.max(0, Math.round(now - node.last_published)) + ' s ago' : 'not yet']);
    }
  }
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

// Rounds a chart's top up to 1, 2 or 5 times a power of ten.
function niceCeiling(v) {
  const power = Math.pow(10, Math.floor(Math.log10(v)));
  for (const step of [1, 2, 5, 10]) if (v <= step * power) return step * power;
  return 10 * power;
}

// The last hour: each series an area from zero under its own line, so that
// none sits on another; a time axis from -60 min to now and a value axis
// in `unit`. Drawn in the chart's own pixels, so text is never stretched.
function chart(id, samples, series, unit) {
  const box = document.getElementById(id);
  box.replaceChildren();
  const W = Math.max(box.clientWidth || 600, 240), H = 180;
  const LEFT = 44, RIGHT = 10, TOP = 22, BOTTOM = 24;
  box.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  const now = samples.length ? samples[samples.length - 1].time : Date.now() / 1000;
  const x = t => LEFT + (W - LEFT - RIGHT) * Math.max(0, 1 - (now - t) / 3600);
  // At least 4, so that a quiet chart's grid falls on whole numbers.
  let top = 4;
  for (const s of samples) for (const one of series) top = Math.max(top, one.value(s));
  top = niceCeiling(top);
  const y = v => H - BOTTOM - (H - TOP - BOTTOM) * v / top;
  const label = (text, attributes) => {
    const node = svg('text', attributes);
    node.textContent = text;
    box.append(node);
  };
  for (let k = 0; k <= 4; ++k) {
    const v = top * k / 4;
    box.append(svg('line', {x1: LEFT, x2: W - RIGHT, y1: y(v), y2: y(v), class: 'grid'}));
    label(compact.format(v), {x: LEFT - 6, y: y(v) + 4, 'text-anchor': 'end', class: 'axis'});
  }
  for (const minutes of [60, 45, 30, 15, 0]) {
    const at = x(now - minutes * 60);
    box.append(svg('line', {x1: at, x2: at, y1: H - BOTTOM, y2: H - BOTTOM + 4, class: 'grid'}));
    const anchor = minutes === 60 ? 'start' : minutes === 0 ? 'end' : 'middle';
    label(minutes ? '-' + minutes + ' min' : 'now', {x: at, y: H - 6, 'text-anchor': anchor, class: 'axis'});
  }
  label(unit, {x: LEFT, y: 13, 'text-anchor': 'start', class: 'axis unit'});
  for (const one of series) {
    const points = samples.map(s => x(s.time).toFixed(1) + ',' + y(one.value(s)).toFixed(1));
    if (samples.length === 1) points.unshift(LEFT + ',' + y(one.value(samples[0])).toFixed(1));
    if (!points.length) continue;
    const first = points[0].split(',')[0], last = points[points.length - 1].split(',')[0];
    const area = points.concat([last + ',' + y(0), first + ',' + y(0)]);
    box.append(svg('polygon', {points: area.join(' '), class: 'area ' + one.cls}));
    box.append(svg('polyline', {points: points.join(' '), class: 'line ' + one.cls}));
  }
}

let lastHistory = null;
function showHistory(history) {
  lastHistory = history;
  const samples = history.samples;
  chart('chart-listed', samples, [{cls: 'listed', value: s => s.listed}], 'servers');
  chart('chart-traffic', samples,
        [{cls: 'received', value: s => s.received}, {cls: 'dropped', value: s => s.dropped},
         {cls: 'kernel', value: s => s.kernel_dropped || 0}],
        'datagrams / s');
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
    const since = el('td', ago(s.listed_since)), heard = el('td', ago(s.last_heard));
    since.title = clock(s.listed_since);
    heard.title = clock(s.last_heard);
    row.append(el('td', s.name, 'name'), el('td', s.address), el('td', s.port, 'number'), since, heard);
    body.append(row);
  }
  if (!shown.length) {
    // An empty list says what fills it.
    const cell = el('td', servers.length ? 'No server matches the filter.'
                                         : 'No game servers are listed yet. A server appears here once it sends a ' +
                                               'heartbeat to UDP port ' + udpPort + ' and answers the challenge.',
                    'empty');
    cell.colSpan = 5;
    const row = el('tr');
    row.append(cell);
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
    // What the page looks like, for its tests: sideways overflow in
    // pixels, and the theme in force.
    const root = document.documentElement;
    document.body.dataset.overflow = String(root.scrollWidth - root.clientWidth);
    document.body.dataset.background = getComputedStyle(document.body).backgroundColor;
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
  // A phone turned, a window resized: the charts are drawn to their size.
  window.addEventListener('resize', () => { if (lastHistory) showHistory(lastHistory); });
});
