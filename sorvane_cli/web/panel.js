// The control panel: drives the engine through the REST routes and shows the meter stream.
// Everything the server sends is shown as text, never parsed as markup.
import { ruleRequest } from '/ui/update_words.mjs';

const SEND_INTERVAL_MS = 50;
const RECENT_KEY = 'sorvane.recentAlbums';
const RECENT_MAX = 8;
const FLOOR_DB = -60;
const PEAK_HOLD_MS = 1500;

const $ = (id) => document.getElementById(id);

async function post(route, body) {
  const response = await fetch(route, {
    method: 'POST',
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, text: await response.text() };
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

function wireAlbum() {
  showRecent();
  $('album-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const path = $('album-path').value.trim();
    if (!path) return;
    showResult('Loading…');
    try {
      const reply = await post('/play', { albumDirectory: path });
      showResult(reply.text, reply.status === 200 && reply.text.startsWith('Playing'));
      if (reply.text.startsWith('Playing')) rememberAlbum(path);
    } catch (error) {
      showResult(`Request failed: ${error}`, false);
    }
  });
  for (const [id, route] of [['pause', '/pause'], ['resume', '/resume']]) {
    $(id).addEventListener('click', async () => {
      const reply = await post(route);
      showResult(reply.text, reply.status === 200);
    });
  }
}

// ---- sensors ----

const sendEngine = (update) => post('/engineUpdate', update);

function wireSensor(name, word) {
  const slider = $(`${name}-slider`);
  const field = $(`${name}-value`);
  const send = throttled((value) => sendEngine({ update: word, value }));
  const set = (value, from) => {
    if (!Number.isFinite(value)) return;
    if (from !== slider) slider.value = String(value);
    if (from !== field) field.value = String(value);
    send(value);
  };
  slider.addEventListener('input', () => set(Number(slider.value), slider));
  field.addEventListener('input', () => set(Number(field.value), field));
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

function toPixels(longitude, latitude, canvas) {
  const scale = metresPerDegree(pad.centre.latitude);
  const x = ((longitude - pad.centre.longitude) * scale.longitude) / pad.metresPerPixel;
  const y = ((latitude - pad.centre.latitude) * scale.latitude) / pad.metresPerPixel;
  return { x: canvas.width / 2 + x, y: canvas.height / 2 - y };
}

function toDegrees(x, y, canvas) {
  const scale = metresPerDegree(pad.centre.latitude);
  return {
    longitude: pad.centre.longitude + ((x - canvas.width / 2) * pad.metresPerPixel) / scale.longitude,
    latitude: pad.centre.latitude - ((y - canvas.height / 2) * pad.metresPerPixel) / scale.latitude,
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
  pad.metresPerPixel = Math.max((extentX * 2.3) / canvas.width, (extentY * 2.3) / canvas.height);
  drawPad();
}

function drawPad() {
  const canvas = $('pad');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.strokeStyle = '#323843';
  g.beginPath();
  g.moveTo(canvas.width / 2, 0);
  g.lineTo(canvas.width / 2, canvas.height);
  g.moveTo(0, canvas.height / 2);
  g.lineTo(canvas.width, canvas.height / 2);
  g.stroke();
  g.font = '14px system-ui, sans-serif';
  for (const l of pad.locations) {
    const { x, y } = toPixels(l.longitude, l.latitude, canvas);
    const r = (l.radius * 1000) / pad.metresPerPixel;
    g.fillStyle = 'rgba(79, 179, 255, 0.12)';
    g.strokeStyle = '#4fb3ff';
    g.beginPath();
    g.arc(x, y, r, 0, Math.PI * 2);
    g.fill();
    g.stroke();
    g.fillStyle = '#e6e8eb';
    g.fillText(`#${l.id} (${Math.round(l.radius * 1000)} m)`, x - 30, y - 4);
  }
  // Where each location is drawn, as fractions of the pad, for scripts that drive the panel.
  canvas.dataset.locations = JSON.stringify(
    pad.locations.map((l) => {
      const { x, y } = toPixels(l.longitude, l.latitude, canvas);
      return { id: l.id, x: x / canvas.width, y: y / canvas.height };
    }),
  );
  g.fillStyle = '#8b94a3';
  g.fillText(`${Math.round(pad.metresPerPixel * 100)} m`, 8, canvas.height - 10);
  g.fillRect(8, canvas.height - 6, 100, 2);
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

const sendLocation = throttled((at) => sendEngine({ update: 'L', value: at.longitude, value2: at.latitude }));

function moveListener(at, send = true) {
  pad.listener = at;
  $('position').textContent = `Listener at ${at.latitude.toFixed(6)}, ${at.longitude.toFixed(6)}`;
  drawPad();
  if (send) sendLocation(at);
}

function padPoint(event) {
  const canvas = $('pad');
  const box = canvas.getBoundingClientRect();
  const x = ((event.clientX - box.left) * canvas.width) / box.width;
  const y = ((event.clientY - box.top) * canvas.height) / box.height;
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

const rows = new Map(); // track name -> { element, frames, peak, peakAt }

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

function buildRules(container, track) {
  container.replaceChildren();
  const p = track.parameters;
  const send = async (rule, inputs) => {
    try {
      const { route, body } = ruleRequest(rule, track.name, inputs);
      const reply = await post(route, body);
      showResult(reply.text, reply.status === 200);
    } catch (error) {
      showResult(String(error.message || error), false);
    }
  };
  if (!p) {
    ruleText(container, 'rules', 'no plug-in parameters');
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
  if (track.type === 'Leader') {
    const hold = ruleField(container, 'hold time (s)', track.holdTime, () => send('holdTime', { holdTime: hold.value }));
  }
}

function showAlbum(album) {
  const container = $('tracks');
  rows.clear();
  container.replaceChildren();
  $('album-name').textContent = album ? `${album.name} · ${album.sampleRate} Hz · ${album.tracks.length} tracks` : 'No album loaded';
  fitPad(album ? album.locations : []);
  if (!album) return;
  const template = $('track-template');
  for (const track of album.tracks) {
    const element = template.content.firstElementChild.cloneNode(true);
    element.dataset.track = track.name;
    element.querySelector('.display-name').textContent = track.displayName;
    element.querySelector('.file-name').textContent = track.fileName;
    element.querySelector('.type').textContent = track.trigger ? `${track.type} · ${track.trigger}` : track.type;
    setState(element, 'Dormant');
    buildRules(element.querySelector('.rules'), track);
    container.append(element);
    rows.set(track.name, { element, frames: track.frames, peak: -Infinity, peakAt: 0 });
  }
}

function setState(element, state) {
  const badge = element.querySelector('.state');
  if (badge.dataset.state === state) return;
  badge.dataset.state = state;
  badge.textContent = state;
}

function levelFraction(db) {
  if (!Number.isFinite(db)) return 0;
  return Math.min(1, Math.max(0, (db - FLOOR_DB) / -FLOOR_DB));
}

function showMeters(tracks) {
  const now = performance.now();
  for (const [name, row] of rows) {
    const meter = tracks[name];
    const state = meter ? meter.state : 'Dormant';
    const level = meter && typeof meter.level === 'number' ? meter.level : -Infinity;
    setState(row.element, state);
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
  }
}

function showStatus(status) {
  const transport = $('transport');
  transport.textContent = status.album === null ? 'no album' : status.playing ? 'playing' : 'paused';
  transport.className = `badge ${status.playing ? 'ok' : ''}`;
  if (status.location && !pad.listener) moveListener(status.location, false);
}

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
  });
}

wireAlbum();
wireSensors();
connect();
