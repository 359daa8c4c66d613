'use strict';
// Everything from the master goes into the page as text (textContent,
// attributes of SVG shapes), never as markup: server names come from the
// network.
const REFRESH_MS = 5000;
// A request still unanswered after two refreshes: the master is not
// answering (stopped, hung, or the network between).
const PATIENCE_MS = 2 * REFRESH_MS;
// The same thresholds as contrib/prometheus/kalvorn-alerts.yml.
const SILENT_S = 120, GONE_S = 300;  // another master heard of that long ago
const RISING_S = 300;                 // drops and losses within 5 minutes
const HALVED_S = 600;                 // the list halved within 10 minutes
const GROUPS = {servers: 'Servers', received: 'Received', dropped: 'Dropped', sent: 'Sent', lost: 'Lost',
                budgets: 'Budgets', socket: 'Socket'};
const NBSP = '\u00a0';
let servers = [];
let udpPort = '';
let sortKey = 'name';
let sortDown = false;
let lastStatus = null, lastHistory = null;
let asking = 0;          // when the request in flight started (ms), 0: none
let answering = true;    // the last refresh was answered
let snapshots = [];      // {time, counters} of the last RISING_S seconds

function el(tag, text, cls) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = String(text);
  if (cls) node.className = cls;
  return node;
}
function words(key) { return key.replace(/_/g, ' '); }
// Absolute times carry their zone; the table says how long ago. A time in
// running text is kept on one line (the table's cells are, by their style).
function clock(seconds) { return new Date(seconds * 1000).toLocaleString(undefined, {timeZoneName: 'short'}); }
function unbroken(text) { return text.replace(/ /g, NBSP); }
function ago(seconds) {
  const s = Math.max(0, Math.round(Date.now() / 1000 - seconds));
  const m = Math.floor(s / 60), h = Math.floor(m / 60), d = Math.floor(h / 24);
  if (s < 60) return s + ' s ago';
  if (m < 60) return m + ' min ago';
  if (h < 24) return h + ' h ' + (m % 60) + ' min ago';
  return d + ' d ' + (h % 24) + ' h ago';
}
const compact = new Intl.NumberFormat(undefined, {notation: 'compact', maximumFractionDigits: 1});
// 16777216 as "16 MiB": sizes in the unit that reads.
function bytes(n) {
  const units = ['bytes', 'KiB', 'MiB', 'GiB'];
  let v = Number(n), i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; ++i; }
  const shown = i === 0 ? v.toLocaleString() : Number.isInteger(v) ? String(v) : v.toFixed(1);
  return shown + NBSP + units[i];
}
function counterText(key, value) {
  if (key === 'reply_rate') return Number(value) === 0 ? 'no limit' : bytes(value) + '/s';
  if (key === 'bytes' || key === 'reply_burst' || /bytes/.test(key)) return bytes(value);
  return Number(value).toLocaleString();
}
function uptime(s) {
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  return d + 'd ' + String(h).padStart(2, '0') + ':' + String(m).padStart(2, '0') + ':' +
         String(s % 60).padStart(2, '0');
}
function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

// Another master's state: as the master says it when it does, else from
// how long ago it was heard of.
function nodeState(node, now) {
  if (node.state) return node.state;  // the master's own judgement, from the beats
  if (!node.last_published) return 'not yet heard of';
  const age = now - node.last_published;
  return age > GONE_S ? 'gone' : age > SILENT_S ? 'silent' : 'heard of';
}

// The counters that must not rise, kept for RISING_S seconds.
function noteCounters(stats) {
  const dropped = Object.entries(stats.dropped || {}).reduce((sum, [k, v]) => sum + (k === 'banned' ? 0 : v), 0);
  const now = Date.now() / 1000;
  snapshots.push({time: now, received: stats.received.datagrams, dropped, limited: stats.sent.replies_limited,
                  lost: stats.lost.log_lines});
  snapshots = snapshots.filter(s => s.time >= now - RISING_S);
}
function rise(key) { return snapshots.length < 2 ? 0 : snapshots[snapshots.length - 1][key] - snapshots[0][key]; }

// What is wrong, each as {level: 'bad' | 'warn', text}: the conditions of
// the alert rules, as far as one master can see them.
function problems(status, history) {
  const found = [];
  const bad = text => found.push({level: 'bad', text}), warn = text => found.push({level: 'warn', text});
  if (!answering) bad('The master is not answering');
  if (!status) return found;
  const now = Date.now() / 1000;
  const cluster = status.cluster;
  const storeProblem = cluster && cluster.problem ? ': ' + cluster.problem : '';
  if (cluster && cluster.state === 'away') bad('Store away' + storeProblem);
  // Not yet following: what other masters list is not known here yet.
  if (cluster && (cluster.state === 'connecting' || cluster.state === 'catching up'))
    warn('Store ' + cluster.state + storeProblem);
  for (const node of (cluster && (cluster.masters || cluster.nodes)) || []) {
    if (node.name === cluster.node) continue;
    const state = nodeState(node, now);
    const since = node.last_published ? ': heard of ' + ago(node.last_published) : '';
    if (state === 'gone') bad('Master ' + node.name + ' gone' + since);
    if (state === 'silent') warn('Master ' + node.name + ' silent' + since);
  }
  const outcome = status.settings && status.settings.outcome;
  if (outcome && !outcome.opened) bad('The configuration could not be read');
  else if (outcome && outcome.problems > 0) warn('The last reading had ' + plural(outcome.problems, 'problem', 'problems'));
  for (const [key, name] of [['control_socket', 'Control socket'], ['http', 'HTTP listener']]) {
    const door = status[key];
    if (door && door.wanted && !door.open) bad(name + ' down' + (door.problem ? ': ' + door.problem : ''));
  }
  const samples = history ? history.samples : [];
  const newest = samples.length ? samples[samples.length - 1].time : now;
  if (samples.some(s => s.time > newest - RISING_S && s.kernel_dropped > 0)) warn('Kernel drops rising');
  if (rise('dropped') >= 10 && rise('dropped') > 0.1 * rise('received')) warn('Dropped datagrams rising');
  const recent = samples.filter(s => s.time >= newest - HALVED_S);
  const most = Math.max(0, ...recent.map(s => s.listed));
  if (most >= 10 && status.listed <= most / 2) warn('Servers listed fell from ' + most + ' to ' + status.listed);
  if (rise('limited') > 0) warn('Replies refused for their budget');
  if (rise('lost') > 0) warn('The log is losing lines');
  return found;
}

function showSummary() {
  const box = document.getElementById('summary');
  const found = problems(lastStatus, lastHistory);
  box.replaceChildren();
  box.className = 'summary ' + (found.some(p => p.level === 'bad') ? 'bad' : found.length ? 'warn' : 'good');
  if (!found.length) {
    box.append(el('span', lastStatus ? 'Healthy' : 'Waiting for the master', 'verdict'));
    return;
  }
  box.append(el('span', plural(found.length, 'problem', 'problems'), 'verdict'));
  for (const p of found) box.append(el('span', p.text, 'problem ' + p.level));
}

function fact(label, value, cls) {
  const item = el('div', undefined, 'fact' + (cls ? ' ' + cls : ''));
  item.append(el('span', label, 'label'), el('span', value, 'value'));
  return item;
}

// The values in force and the last reading's outcome.
function settingsFacts(status) {
  const s = status.settings;
  if (!s) return [];
  const o = s.outcome;
  const rows = [
    fact('Last reading', !o.opened ? 'the file could not be read'
                         : o.problems ? plural(o.problems, 'problem', 'problems') : 'no problems',
         !o.opened || o.problems ? 'warn' : ''),
  ];
  if (o.kept.length) rows.push(fact('Kept, no longer in the file', o.kept.join(', '), 'warn'));
  rows.push(fact('Timeout', s.timeout_seconds + NBSP + 's'), fact('Server limit', s.server_limit + ' a host'),
            fact('Network limit', s.network_limit ? s.network_limit + ' a /24' : 'none'),
            fact('Reply budget', s.reply_rate ? bytes(s.reply_rate) + '/s, ' + bytes(s.reply_burst) + ' at once, a /' +
                                 s.reply_prefix : 'no limit'),
            fact('Packet size', bytes(s.packet_size)));
  return rows;
}

// Bans and the cluster's masters as compact lists: one short line each.
function compactList(id, title, lines) {
  const box = document.getElementById(id);
  box.replaceChildren();
  if (!lines.length) return;
  box.append(el('h3', title));
  const list = el('ul');
  for (const [text, cls] of lines) list.append(el('li', text, cls));
  box.append(list);
}

function showStatus(status) {
  lastStatus = status;
  document.getElementById('name').textContent = status.name || 'kalvorn';
  document.getElementById('motd').textContent = status.motd;
  document.title = (status.name || 'kalvorn') + ' - kalvorn';
  udpPort = status.port;
  const facts = document.getElementById('facts');
  facts.replaceChildren(fact('Version', status.version), fact('UDP port', status.port),
                        fact('Uptime', uptime(status.uptime_seconds), 'time'), fact('Configuration', status.config),
                        fact('Read', status.config_read ? clock(status.config_read) : 'never', 'time'),
                        ...settingsFacts(status));
  compactList('bans', 'Bans', (status.bans || []).map(ban => [
    (ban.kind === 'name' ? 'name ' : '') + ban.pattern + (ban.source === 'run time'
      ? ' (run time, since ' + unbroken(clock(ban.since)) + (ban.reason ? ': ' + ban.reason : '') + ')' : ' (file)'), '']));
  const cluster = status.cluster;
  if (cluster) {
    facts.append(fact('Cluster', cluster.store + ' as ' + cluster.node + ', ' + cluster.state +
                                 (cluster.problem ? ': ' + cluster.problem : ''), cluster.state === 'away' ? 'bad' : ''),
                 fact('Cluster servers', cluster.servers_here + ' verified here, ' + cluster.servers_elsewhere +
                                         ' by other masters'));
  }
  const now = Date.now() / 1000;
  compactList('nodes', 'Masters', cluster ? (cluster.masters || cluster.nodes).map(node => {
    const state = nodeState(node, now);
    const cls = state === 'gone' ? 'bad' : state === 'silent' ? 'warn' : '';
    const when = node.last_beat_ms !== undefined ? ', last beat ' + Math.floor(node.last_beat_ms / 1000) + ' s ago'
               : node.last_published ? ', heard of ' + unbroken(ago(node.last_published)) : '';
    return [node.name + ': ' + state + when, cls];
  }) : []);
  const counters = document.getElementById('counters');
  counters.replaceChildren();
  for (const [group, title] of Object.entries(GROUPS)) {
    if (!status.stats[group]) continue;
    const box = el('div', undefined, 'group');
    box.append(el('h3', title));
    const list = el('dl');
    for (const [key, value] of Object.entries(status.stats[group])) {
      list.append(el('dt', words(key)), el('dd', counterText(key, value)));
    }
    box.append(list);
    counters.append(box);
  }
  noteCounters(status.stats);
}

function svg(tag, attributes) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  return node;
}

// The step between the chart's 4 grid lines: a whole 1, 2 or 5 times a
// power of ten, so that every tick is a whole number of servers or
// datagrams a second.
function tickStep(most) {
  const rough = Math.max(1, most / 4);
  const power = Math.pow(10, Math.floor(Math.log10(rough)));
  for (const step of [1, 2, 5, 10]) if (rough <= step * power) return step * power;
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
  let most = 0;
  for (const s of samples) for (const one of series) most = Math.max(most, one.value(s));
  const step = tickStep(most), top = 4 * step;
  const y = v => H - BOTTOM - (H - TOP - BOTTOM) * v / top;
  const label = (text, attributes) => {
    const node = svg('text', attributes);
    node.textContent = text;
    box.append(node);
  };
  for (let k = 0; k <= 4; ++k) {
    const v = step * k;
    box.append(svg('line', {x1: LEFT, x2: W - RIGHT, y1: y(v), y2: y(v), class: 'grid'}));
    label(compact.format(v), {x: LEFT - 6, y: y(v) + 4, 'text-anchor': 'end', class: 'axis tick'});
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
                                     (s.address + ':' + s.port).includes(filter) ||
                                     (s.node || '').toLowerCase().includes(filter));
  shown.sort((a, b) => {
    const left = a[sortKey], right = b[sortKey];
    const order = typeof left === 'number' ? left - right : String(left || '').localeCompare(String(right || ''));
    return sortDown ? -order : order;
  });
  // A cluster's list says which master verified each server.
  const nodes = servers.some(s => s.node !== undefined);
  document.querySelector('#servers th.node').hidden = !nodes;
  const body = document.querySelector('#servers tbody');
  body.replaceChildren();
  for (const s of shown) {
    const row = el('tr');
    const since = el('td', ago(s.listed_since)), heard = el('td', ago(s.last_heard));
    since.title = clock(s.listed_since);
    heard.title = clock(s.last_heard);
    row.append(el('td', s.name, 'name'), el('td', s.address), el('td', s.port, 'number'), since, heard);
    if (nodes) row.append(el('td', s.node || '', 'node'));
    body.append(row);
  }
  if (!shown.length) {
    // An empty list says what fills it.
    const cell = el('td', servers.length ? 'No server matches the filter.'
                                         : 'No game servers are listed yet. A server appears here once it sends a ' +
                                               'heartbeat to UDP port ' + udpPort + ' and answers the challenge.',
                    'empty');
    cell.colSpan = nodes ? 6 : 5;
    const row = el('tr');
    row.append(cell);
    body.append(row);
  }
  document.getElementById('count').textContent =
      shown.length === servers.length ? String(servers.length) : shown.length + ' of ' + servers.length;
  for (const th of document.querySelectorAll('#servers th')) {
    th.classList.toggle('sorted', th.dataset.key === sortKey);
    th.classList.toggle('up', th.dataset.key === sortKey && !sortDown);
    th.classList.toggle('down', th.dataset.key === sortKey && sortDown);
  }
}

async function getJson(path, signal) {
  const answer = await fetch(path, {cache: 'no-store', signal});
  if (!answer.ok) throw new Error(path + ': ' + answer.status);
  return answer.json();
}

function showState() {
  const state = document.getElementById('state');
  state.textContent = answering ? (lastStatus ? 'live' : 'connecting') : 'not answering';
  state.className = 'state ' + (answering ? (lastStatus ? 'live' : '') : 'down');
  showSummary();
}

// One refresh at a time: while one waits, the next is not sent, and once it
// has waited two refreshes the page says the master is not answering.
async function refresh() {
  if (asking) return;
  asking = Date.now();
  const giveUp = new AbortController();
  const timer = setTimeout(() => giveUp.abort(), 6 * REFRESH_MS);
  try {
    const [status, list, history] = await Promise.all([getJson('/status.json', giveUp.signal),
                                                      getJson('/servers.json', giveUp.signal),
                                                      getJson('/history.json', giveUp.signal)]);
    answering = true;
    showStatus(status);
    servers = list;
    showServers();
    showHistory(history);
    document.getElementById('updated').textContent = 'Last update ' + new Date().toLocaleTimeString() + '.';
  } catch (e) {
    answering = false;
    document.getElementById('updated').textContent = 'The master is not answering; trying again.';
  } finally {
    clearTimeout(timer);
    asking = 0;
  }
  showState();
  // What the page looks like, for its tests: sideways overflow in pixels,
  // and the theme in force.
  const root = document.documentElement;
  document.body.dataset.overflow = String(root.scrollWidth - root.clientWidth);
  document.body.dataset.background = getComputedStyle(document.body).backgroundColor;
}

function watchRequest() {
  if (asking && answering && Date.now() - asking > PATIENCE_MS) {
    answering = false;
    document.getElementById('updated').textContent = 'The master is not answering; still waiting.';
    showState();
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
  // On a phone the list comes first; the facts and counters wait, folded.
  if (window.matchMedia('(max-width: 640px)').matches) {
    for (const id of ['facts-box', 'counters-box']) document.getElementById(id).open = false;
  }
  refresh();
  setInterval(refresh, REFRESH_MS);
  setInterval(watchRequest, 1000);
  // A phone turned, a window resized: the charts are drawn to their size.
  window.addEventListener('resize', () => { if (lastHistory) showHistory(lastHistory); });
});
