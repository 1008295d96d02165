// The control panel: drives the engine through the JSON API (/api/, docs/openapi.yaml) and shows
// the meter stream, and why each track does what it does. Everything the server sends is shown as
// text, never parsed as markup.
import { ruleRequest } from '/ui/update_words.mjs';
import { trackReason, triggerWords } from '/ui/reasons.mjs';
import { LiveTimeline } from '/ui/live_timeline.mjs';

const SEND_INTERVAL_MS = 50;
const RECENT_KEY = 'sorvane.recentAlbums';
const RECENT_MAX = 8;
const FLOOR_DB = -60;
const PEAK_HOLD_MS = 1500;

const $ = (id) => document.getElementById(id);

// One /api/ call: { ok, status, data } or { ok: false, error } with the server's reason, or
// saying that the server did not answer at all. Never throws.
async function api(route, body, method = body === undefined && !route.startsWith('/api/check') ? 'POST' : undefined) {
  const post = method === 'POST' || body !== undefined;
  let response;
  try {
    response = await fetch(route, {
      method: post ? 'POST' : 'GET',
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (error) {
    return { ok: false, status: 0, error: `the server did not answer (${error.message || error})` };
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    return { ok: false, status: response.status, error: `the server answered ${response.status} without JSON` };
  }
  if (!response.ok) return { ok: false, status: response.status, error: data?.error || `status ${response.status}`, data };
  return { ok: true, status: response.status, data };
}

function showResult(text, ok = true) {
  const result = $('result');
  result.textContent = text;
  result.classList.toggle('bad', !ok);
}

// Calls `send` with the latest value at most every SEND_INTERVAL_MS, and always with the last one.
function throttled(send) {
  let last = 0;
  let pending = null;
  let timer = null;
  return (value) => {
    pending = value;
    const wait = last + SEND_INTERVAL_MS - performance.now();
    if (timer !== null) return;
    const fire = () => {
      timer = null;
      last = performance.now();
      const value = pending;
      send(value);
    };
    if (wait <= 0) fire();
    else timer = setTimeout(fire, wait);
  };
}

// ---- album ----

function recentAlbums() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT_KEY) || '[]');
    return Array.isArray(list) ? list.filter((item) => typeof item === 'string') : [];
  } catch {
    return [];
  }
}

function rememberAlbum(path) {
  const list = [path, ...recentAlbums().filter((item) => item !== path)].slice(0, RECENT_MAX);
  localStorage.setItem(RECENT_KEY, JSON.stringify(list));
  showRecent();
}

function showRecent() {
  const list = $('recent-albums');
  list.replaceChildren(
    ...recentAlbums().map((path) => {
      const option = document.createElement('option');
      option.value = path;
      return option;
    }),
  );
  if (!$('album-path').value && recentAlbums().length) $('album-path').value = recentAlbums()[0];
}

function finding(item) {
  const line = document.createElement('li');
  line.className = `finding ${item.severity}`;
  line.textContent = `${item.severity}: ${item.path ? `${item.path}: ` : ''}${item.message}`;
  return line;
}

// The checker's findings before a load: errors stop it unless the user confirms, warnings are
// kept to be shown beside the album once it plays.
const checked = { warnings: [], path: null };

function showFindings(container, items) {
  container.replaceChildren(...items.map(finding));
  container.hidden = items.length === 0;
}

async function play(path) {
  showResult(`Loading ${path}…`);
  const reply = await api('/api/play', { albumDirectory: path });
  if (!reply.ok) {
    showResult(`Could not play: ${reply.error}`, false);
    return;
  }
  showResult(reply.data.message);
  rememberAlbum(path);
  showFindings($('album-warnings'), checked.path === path ? checked.warnings : []);
}

async function checkThenPlay(path) {
  $('confirm-load').hidden = true;
  showFindings($('check-findings'), []);
  showResult(`Checking ${path}…`);
  const reply = await api(`/api/check?albumDirectory=${encodeURIComponent(path)}`);
  if (!reply.ok) {
    showResult(`Could not check ${path}: ${reply.error}`, false);
    return;
  }
  const findings = reply.data.findings;
  const errors = findings.filter((item) => item.severity === 'error');
  checked.path = path;
  checked.warnings = findings.filter((item) => item.severity === 'warning');
  if (errors.length) {
    showFindings($('check-findings'), errors);
    const playing = state.status?.album;
    showResult(
      `Not loaded: ${errors.length} error${errors.length === 1 ? '' : 's'} in ${path}` +
        (playing ? ` (${playing} keeps playing)` : ''),
      false,
    );
    $('confirm-load').hidden = false;
    $('confirm-load').textContent = playing ? `Load anyway (stops ${playing})` : 'Load anyway';
    return;
  }
  await play(path);
}

function wireAlbum() {
  showRecent();
  $('album-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const path = $('album-path').value.trim();
    if (!path) return;
    await checkThenPlay(path);
  });
  $('confirm-load').addEventListener('click', async () => {
    $('confirm-load').hidden = true;
    showFindings($('check-findings'), []);
    await play($('album-path').value.trim());
  });
  for (const [id, route] of [['pause', '/api/pause'], ['resume', '/api/resume']]) {
    $(id).addEventListener('click', async () => {
      const reply = await api(route, undefined, 'POST');
      showResult(reply.ok ? reply.data.message : `${id === 'pause' ? 'Pause' : 'Resume'} failed: ${reply.error}`, reply.ok);
    });
  }
}

// ---- sensors ----

// A reading to the engine; a refusal is shown at `where` (the input's own line) and on the panel.
async function sendEngine(update, where = null) {
  const reply = await api('/api/engineUpdate', update);
  if (where) {
    where.textContent = reply.ok ? '' : reply.error;
    where.hidden = reply.ok;
  }
  if (!reply.ok) showResult(`Reading not taken: ${reply.error}`, false);
  return reply;
}

function wireSensor(name, word) {
  const slider = $(`${name}-slider`);
  const field = $(`${name}-value`);
  const reason = $(`${name}-reason`);
  let accepted = Number(field.value);
  const send = throttled(async (value) => {
    const reply = await sendEngine({ update: word, value }, reason);
    field.setAttribute('aria-invalid', String(!reply.ok));
    if (reply.ok) accepted = value;
    else if (reply.status === 422) slider.value = String(accepted);
  });
  const set = (value, from) => {
    if (from !== slider) slider.value = String(Math.min(Number(slider.max), Math.max(0, value)));
    if (from !== field) field.value = String(value);
    send(value);
  };
  slider.addEventListener('input', () => set(Number(slider.value), slider));
  field.addEventListener('input', () => {
    // A number box holds "" for text it cannot read: nothing to send, but say so.
    if (field.value.trim() === '' || !Number.isFinite(Number(field.value))) {
      reason.textContent = `${name} must be a number`;
      reason.hidden = false;
      field.setAttribute('aria-invalid', 'true');
      return;
    }
    set(Number(field.value), field);
  });
  return (value) => {
    // Shown without sending: the walk sends its own readings.
    slider.value = String(value);
    field.value = String(value);
  };
}

// The location pad: the album's locations to scale around their centre, in metres on a local
// flat projection, and the listener as a dot.
const pad = {
  locations: [],
  centre: { longitude: -118.24368, latitude: 34.05223 },
  metresPerPixel: 5,
  listener: null,
  walkPoints: [],
  walkMode: false,
};

function metresPerDegree(latitude) {
  const radians = (latitude * Math.PI) / 180;
  return { longitude: 111320 * Math.cos(radians), latitude: 110540 };
}

// The pad is drawn in CSS pixels at the screen's resolution, so its text keeps its size on a phone.
// Its height is the layout's (on a desktop it fills the sensors' column), 3:2 before layout.
function padSize(canvas) {
  const width = Math.max(200, Math.round(canvas.clientWidth || 600));
  const height = canvas.clientHeight ? Math.max(120, Math.round(canvas.clientHeight)) : Math.round((width * 2) / 3);
  return { width, height };
}

function toPixels(longitude, latitude, canvas) {
  const size = padSize(canvas);
  const scale = metresPerDegree(pad.centre.latitude);
  const x = ((longitude - pad.centre.longitude) * scale.longitude) / pad.metresPerPixel;
  const y = ((latitude - pad.centre.latitude) * scale.latitude) / pad.metresPerPixel;
  return { x: size.width / 2 + x, y: size.height / 2 - y };
}

function toDegrees(x, y, canvas) {
  const size = padSize(canvas);
  const scale = metresPerDegree(pad.centre.latitude);
  return {
    longitude: pad.centre.longitude + ((x - size.width / 2) * pad.metresPerPixel) / scale.longitude,
    latitude: pad.centre.latitude - ((y - size.height / 2) * pad.metresPerPixel) / scale.latitude,
  };
}

function fitPad(locations) {
  pad.locations = locations;
  const canvas = $('pad');
  if (!locations.length) {
    drawPad();
    return;
  }
  const centre = {
    longitude: locations.reduce((sum, l) => sum + l.longitude, 0) / locations.length,
    latitude: locations.reduce((sum, l) => sum + l.latitude, 0) / locations.length,
  };
  pad.centre = centre;
  const scale = metresPerDegree(centre.latitude);
  let extentX = 100;
  let extentY = 100;
  for (const l of locations) {
    const radius = l.radius * 1000;
    extentX = Math.max(extentX, Math.abs((l.longitude - centre.longitude) * scale.longitude) + radius);
    extentY = Math.max(extentY, Math.abs((l.latitude - centre.latitude) * scale.latitude) + radius);
  }
  const size = padSize(canvas);
  pad.metresPerPixel = Math.max((extentX * 2.3) / size.width, (extentY * 2.3) / size.height);
  drawPad();
}

// A round number of metres near `metres`, for the scale bar.
function roundMetres(metres) {
  const power = 10 ** Math.floor(Math.log10(metres));
  for (const step of [1, 2, 5, 10]) if (step * power >= metres) return step * power;
  return 10 * power;
}

function drawPad() {
  const canvas = $('pad');
  const size = padSize(canvas);
  const ratio = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(size.width * ratio) || canvas.height !== Math.round(size.height * ratio)) {
    canvas.width = Math.round(size.width * ratio);
    canvas.height = Math.round(size.height * ratio);
  }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, size.width, size.height);
  g.strokeStyle = '#323843';
  g.beginPath();
  g.moveTo(size.width / 2, 0);
  g.lineTo(size.width / 2, size.height);
  g.moveTo(0, size.height / 2);
  g.lineTo(size.width, size.height / 2);
  g.stroke();
  g.font = '13px system-ui, sans-serif';
  const current = state.status?.locationId ?? null;
  for (const l of pad.locations) {
    const { x, y } = toPixels(l.longitude, l.latitude, canvas);
    const r = (l.radius * 1000) / pad.metresPerPixel;
    const inside = l.id === current;
    g.fillStyle = inside ? 'rgba(90, 209, 122, 0.30)' : 'rgba(79, 179, 255, 0.12)';
    g.strokeStyle = inside ? '#5ad17a' : '#4fb3ff';
    g.lineWidth = inside ? 3 : 1;
    g.beginPath();
    g.arc(x, y, r, 0, Math.PI * 2);
    g.fill();
    g.stroke();
    g.lineWidth = 1;
    g.fillStyle = '#e6e8eb';
    g.fillText(`#${l.id} (${Math.round(l.radius * 1000)} m)`, x - 30, y - 4);
  }
  // Where each location is drawn, as fractions of the pad, for scripts that drive the panel.
  canvas.dataset.locations = JSON.stringify(
    pad.locations.map((l) => {
      const { x, y } = toPixels(l.longitude, l.latitude, canvas);
      return { id: l.id, x: x / size.width, y: y / size.height };
    }),
  );
  canvas.dataset.current = current === null ? '' : String(current);
  const bar = roundMetres(pad.metresPerPixel * 80);
  g.fillStyle = '#8b94a3';
  g.fillText(bar >= 1000 ? `${bar / 1000} km` : `${bar} m`, 8, size.height - 12);
  g.fillRect(8, size.height - 8, bar / pad.metresPerPixel, 2);
  for (const point of pad.walkPoints) {
    const { x, y } = toPixels(point.longitude, point.latitude, canvas);
    g.fillStyle = '#f0b94a';
    g.fillRect(x - 4, y - 4, 8, 8);
  }
  if (pad.listener) {
    const { x, y } = toPixels(pad.listener.longitude, pad.listener.latitude, canvas);
    g.fillStyle = '#ff6b5a';
    g.beginPath();
    g.arc(x, y, 7, 0, Math.PI * 2);
    g.fill();
  }
}

const sendLocation = throttled((at) => sendEngine({ update: 'L', value: at.longitude, value2: at.latitude }, $('position-reason')));

function moveListener(at, send = true) {
  pad.listener = at;
  $('position').textContent = `Listener at ${at.latitude.toFixed(6)}, ${at.longitude.toFixed(6)}`;
  drawPad();
  if (send) sendLocation(at);
}

function padPoint(event) {
  const canvas = $('pad');
  const box = canvas.getBoundingClientRect();
  const size = padSize(canvas);
  const x = ((event.clientX - box.left) * size.width) / box.width;
  const y = ((event.clientY - box.top) * size.height) / box.height;
  return toDegrees(x, y, canvas);
}

function metresBetween(a, b) {
  const scale = metresPerDegree((a.latitude + b.latitude) / 2);
  return Math.hypot((b.longitude - a.longitude) * scale.longitude, (b.latitude - a.latitude) * scale.latitude);
}

let walking = null;

function startWalk(from, to, speed, showVelocity) {
  clearInterval(walking);
  const length = metresBetween(from, to);
  const started = performance.now();
  sendEngine({ update: 'V', value: speed });
  showVelocity(speed);
  walking = setInterval(() => {
    const done = Math.min(1, ((performance.now() - started) / 1000) * (speed / Math.max(length, 1e-6)));
    const at = {
      longitude: from.longitude + (to.longitude - from.longitude) * done,
      latitude: from.latitude + (to.latitude - from.latitude) * done,
    };
    pad.listener = at;
    drawPad();
    $('position').textContent = `Walking: ${Math.round(done * length)} of ${Math.round(length)} m`;
    sendEngine({ update: 'L', value: at.longitude, value2: at.latitude });
    if (done >= 1) {
      clearInterval(walking);
      walking = null;
      sendEngine({ update: 'V', value: 0 });
      showVelocity(0);
      pad.walkPoints = [];
      drawPad();
    }
  }, SEND_INTERVAL_MS);
}

function wireSensors() {
  const showVelocity = wireSensor('velocity', 'V');
  wireSensor('acceleration', 'A');
  const canvas = $('pad');
  let dragging = false;
  canvas.addEventListener('pointerdown', (event) => {
    if (pad.walkMode) {
      pad.walkPoints.push(padPoint(event));
      drawPad();
      if (pad.walkPoints.length === 2) {
        pad.walkMode = false;
        $('walk').classList.remove('active');
        const speed = Number($('walk-speed').value) || 1.4;
        startWalk(pad.walkPoints[0], pad.walkPoints[1], speed, showVelocity);
      }
      return;
    }
    dragging = true;
    canvas.setPointerCapture(event.pointerId);
    moveListener(padPoint(event));
  });
  canvas.addEventListener('pointermove', (event) => {
    if (dragging) moveListener(padPoint(event));
  });
  const stop = () => {
    dragging = false;
  };
  canvas.addEventListener('pointerup', stop);
  canvas.addEventListener('pointercancel', stop);
  $('walk').addEventListener('click', () => {
    clearInterval(walking);
    walking = null;
    pad.walkMode = !pad.walkMode;
    pad.walkPoints = [];
    $('walk').classList.toggle('active', pad.walkMode);
    $('position').textContent = pad.walkMode ? 'Click the start, then the end of the walk' : '';
    drawPad();
  });
  drawPad();
}

// ---- tracks ----

// What the panel knows: the last status and album, kept for the reasons and the pad.
const state = { status: null, album: null };
const rows = new Map(); // track name -> { element, track, frames, peak, peakAt }
const JUST_FIRED_MS = 1500;

function ruleField(container, label, value, onChange, step = '0.01') {
  const wrapper = document.createElement('label');
  wrapper.textContent = label;
  const input = document.createElement('input');
  input.type = 'number';
  input.step = step;
  input.value = String(value);
  input.dataset.rule = label;
  input.setAttribute('aria-label', label);
  input.addEventListener('change', onChange);
  wrapper.append(input);
  container.append(wrapper);
  return input;
}

function ruleText(container, label, value) {
  const wrapper = document.createElement('label');
  wrapper.textContent = label;
  const text = document.createElement('span');
  text.textContent = value;
  wrapper.append(text);
  container.append(wrapper);
}

function buildRules(container, track, refusal) {
  container.replaceChildren();
  const p = track.parameters;
  const send = async (rule, inputs) => {
    let request;
    try {
      request = ruleRequest(rule, track.name, inputs);
    } catch (error) {
      refusal.textContent = String(error.message || error);
      refusal.hidden = false;
      return;
    }
    const reply = await api(`/api${request.route}`, request.body);
    refusal.textContent = reply.ok ? '' : `${rule} not changed: ${reply.error}`;
    refusal.hidden = reply.ok;
    showResult(reply.ok ? reply.data.message : `${track.name}: ${reply.error}`, reply.ok);
  };
  if (!p) {
    ruleText(container, 'plug-ins', track.plugIns.length ? track.plugIns.join(', ') : 'none');
  } else {
    // The Gain plug-in multiplies by 10^(gain / 10).
    const gain = ruleField(container, 'gain', p.gain, () => send('gain', { gain: gain.value }));
    if (p.velocity) {
      const min = ruleField(container, 'min velocity', p.velocity.minVelocity, () => sendVelocity());
      const max = ruleField(container, 'max velocity', p.velocity.maxVelocity, () => sendVelocity());
      const sendVelocity = () => send('velocity', { minVelocity: min.value, maxVelocity: max.value });
    }
    if (p.fade) {
      const fadeIn = ruleField(container, 'fade in (s)', p.fade.fadeIn, () => sendFade());
      const fadeOut = ruleField(container, 'fade out (s)', p.fade.fadeOut, () => sendFade());
      const sendFade = () => send('fade', { fadeIn: fadeIn.value, fadeOut: fadeOut.value });
      ruleText(container, 'fade curve', p.fade.curve);
    }
    const minAccel = ruleField(container, 'accel threshold', p.acceleration.min_accel[0], () => sendAccel());
    const maxAccel = ruleField(container, 'accel max', p.acceleration.max_accel[0], () => sendAccel());
    const sendAccel = () => send('acceleration', { minAccel: minAccel.value, maxAccel: maxAccel.value });
    if (p.maxTriggers !== null) {
      const max = ruleField(container, 'max triggers', p.maxTriggers, () => send('maxTriggers', { maxTriggers: max.value }), '1');
    }
    if (track.plugIns.length) ruleText(container, 'plug-ins', track.plugIns.join(', '));
    if (p.distance) {
      const inner = ruleField(container, 'distance inner (m)', p.distance.inner, () => sendRadii(), '1');
      const outer = ruleField(container, 'distance outer (m)', p.distance.outer, () => sendRadii(), '1');
      const sendRadii = () => send('distanceRadii', { inner: inner.value, outer: outer.value });
      const place = ruleField(container, 'distance place', p.distance.locationId, () => send('distancePlace', { place: place.value }), '1');
    }
  }
  if (track.quantize) {
    const every = ruleField(container, 'grid every (frames)', track.quantize.every, () => sendGrid(), '1');
    const leader = ruleField(container, 'grid leader group', track.quantize.leader, () => sendGrid(), '1');
    const sendGrid = () => send('quantize', { every: every.value, leader: leader.value });
  }
  if (track.groupIds.length) ruleText(container, 'groups', track.groupIds.join(', '));
  if (track.locationIds.length) ruleText(container, 'places', track.locationIds.map((id) => `#${id}`).join(', '));
  if (track.type === 'Leader') {
    const hold = ruleField(container, 'hold time (s)', track.holdTime, () => send('holdTime', { holdTime: hold.value }));
  }
}

// A leader's sync triggers, one line each; the one that fired last is marked when it fires.
function buildTriggers(list, track, album) {
  list.replaceChildren();
  list.hidden = track.type !== 'Leader';
  if (track.type !== 'Leader') return;
  if (!track.syncTriggers.length) {
    const none = document.createElement('li');
    none.textContent = 'no sync triggers';
    list.append(none);
    return;
  }
  track.syncTriggers.forEach((trigger, index) => {
    const words = triggerWords(trigger, album);
    const item = document.createElement('li');
    item.className = 'trigger';
    item.dataset.trigger = String(index);
    const head = document.createElement('span');
    head.className = 'trigger-words';
    head.textContent = `#${index + 1} ${words.where} → ${words.group}: ${words.conditions}`;
    const fired = document.createElement('span');
    fired.className = 'fired muted';
    fired.textContent = 'not fired yet';
    item.append(head, fired);
    list.append(item);
  });
}

function showAlbum(album) {
  state.album = album;
  timeline.reset(album);
  const container = $('tracks');
  rows.clear();
  container.replaceChildren();
  $('album-name').textContent = album
    ? `${album.name} · ${album.sampleRate} Hz · ${album.tracks.length} tracks · ${album.locations.length} places`
    : 'No album loaded';
  if (!album) showFindings($('album-warnings'), []);
  fitPad(album ? album.locations : []);
  showPlace();
  if (!album) return;
  const template = $('track-template');
  for (const track of album.tracks) {
    const element = template.content.firstElementChild.cloneNode(true);
    element.dataset.track = track.name;
    element.querySelector('.display-name').textContent = track.displayName;
    element.querySelector('.file-name').textContent = track.fileName;
    element.querySelector('.type').textContent = track.trigger ? `${track.type} · ${track.trigger}` : track.type;
    setState(element, 'Dormant');
    buildRules(element.querySelector('.rules'), track, element.querySelector('.refusal'));
    buildTriggers(element.querySelector('.triggers'), track, album);
    container.append(element);
    rows.set(track.name, { element, track, frames: track.frames, peak: -Infinity, peakAt: 0 });
  }
}

function setState(element, trackState) {
  const badge = element.querySelector('.state');
  if (badge.dataset.state === trackState) return;
  badge.dataset.state = trackState;
  badge.textContent = trackState;
}

function levelFraction(db) {
  if (!Number.isFinite(db)) return 0;
  return Math.min(1, Math.max(0, (db - FLOOR_DB) / -FLOOR_DB));
}

function ago(at) {
  const seconds = Math.max(0, (Date.now() - at) / 1000);
  return seconds < 60 ? `${seconds.toFixed(1)} s ago` : `${Math.floor(seconds / 60)} min ago`;
}

function showFired(row, fired) {
  const items = row.element.querySelectorAll('.trigger');
  let latest = -1;
  (fired || []).forEach((entry, index) => {
    if (entry && (latest < 0 || entry.at > fired[latest].at)) latest = index;
  });
  items.forEach((item, index) => {
    const entry = fired?.[index];
    const text = item.querySelector('.fired');
    if (!entry) return;
    const words = `fired ${ago(entry.at)}, loop ${entry.loop} (${entry.count}×)`;
    if (text.textContent !== words) text.textContent = words;
    item.dataset.firedCount = String(entry.count);
    item.dataset.firedAt = String(entry.at);
    item.classList.toggle('last-fired', index === latest);
    item.classList.toggle('just-fired', Date.now() - entry.at < JUST_FIRED_MS);
  });
}

function showMeters(tracks) {
  const now = performance.now();
  for (const [name, row] of rows) {
    const meter = tracks[name];
    const trackState = meter ? meter.state : 'Dormant';
    const level = meter && typeof meter.level === 'number' ? meter.level : -Infinity;
    setState(row.element, trackState);
    const reason = state.status && state.album ? trackReason(row.track, trackState, state.status, state.album) : '';
    const reasonText = row.element.querySelector('.reason');
    if (reasonText.textContent !== reason) reasonText.textContent = reason;
    row.element.classList.toggle('gated', reason.startsWith('gated'));
    if (level > row.peak || now - row.peakAt > PEAK_HOLD_MS) {
      row.peak = level;
      row.peakAt = now;
    }
    row.element.dataset.level = Number.isFinite(level) ? level.toFixed(1) : '-inf';
    row.element.querySelector('.level-fill').style.width = `${levelFraction(level) * 100}%`;
    row.element.querySelector('.level-peak').style.left = `${levelFraction(row.peak) * 100}%`;
    row.element.querySelector('.level-value').textContent = Number.isFinite(level) ? `${level.toFixed(1)} dB` : '–∞ dB';
    const marks = row.element.querySelector('.positions');
    const positions = meter ? meter.positions : [];
    while (marks.children.length < positions.length) {
      const mark = document.createElement('div');
      mark.className = 'mark';
      marks.append(mark);
    }
    while (marks.children.length > positions.length) marks.lastChild.remove();
    positions.forEach((position, i) => {
      // Positions count interleaved stereo samples.
      const fraction = row.frames > 0 ? Math.min(1, position / 2 / row.frames) : 0;
      marks.children[i].style.left = `${fraction * 100}%`;
    });
    if (row.track.type === 'Leader') showFired(row, meter?.fired);
  }
}

// The place the listener is in, named in words and highlighted on the pad.
function showPlace() {
  const id = state.status?.locationId ?? null;
  const place = state.album?.locations.find((l) => l.id === id);
  const text = $('place');
  let words;
  if (!state.album) words = '';
  else if (id === null) words = state.status?.location ? 'In no place' : 'No location reading yet';
  else words = place ? `In place #${id} (${Math.round(place.radius * 1000)} m radius)` : `In place #${id}`;
  if (text.textContent !== words) text.textContent = words;
  text.dataset.place = id === null ? '' : String(id);
  if ($('pad').dataset.current !== (id === null ? '' : String(id))) drawPad();
}

function showStatus(status) {
  state.status = status;
  const transport = $('transport');
  transport.textContent = status.album === null ? 'no album' : status.playing ? 'playing' : 'paused';
  transport.className = `badge ${status.playing ? 'ok' : ''}`;
  if (status.location && !pad.listener) moveListener(status.location, false);
  showPlace();
}

const timeline = new LiveTimeline($('timeline'));

function connect() {
  const events = new EventSource('/events');
  const badge = $('connection');
  events.addEventListener('open', () => {
    badge.textContent = 'live';
    badge.className = 'badge ok';
  });
  events.addEventListener('error', () => {
    badge.textContent = 'reconnecting';
    badge.className = 'badge bad';
  });
  events.addEventListener('album', (event) => showAlbum(JSON.parse(event.data)));
  events.addEventListener('meters', (event) => {
    const snapshot = JSON.parse(event.data);
    showStatus(snapshot.status);
    showMeters(snapshot.tracks);
    timeline.add(snapshot.status, snapshot.tracks);
  });
}

wireAlbum();
wireSensors();
connect();
if (typeof ResizeObserver !== 'undefined') new ResizeObserver(() => fitPad(pad.locations)).observe($('pad'));
