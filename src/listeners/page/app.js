'use strict';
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
