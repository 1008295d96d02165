// A walk's timeline, drawn from a walk report (docs/render-report.schema.json): one lane per
// track shaded by its level, ticks for the sync events of its groups, a distance-faded track's
// gain as a curve and its quantized starts as tall ticks, bands for the places
// entered, the velocity and acceleration as curves, and a time axis in minutes and seconds. The
// renderer embeds this module in the page it writes; the panel can draw a live report with it.
// Plain SVG, sized to its container and redrawn when that changes, so it reads on a phone too.

const SVG = 'http://www.w3.org/2000/svg';
const LANE = 26;        // px per track lane
const LABEL = 16;       // px for a lane's name above it
const CURVES = 90;      // px for the velocity and acceleration panel
const AXIS = 22;        // px for the time axis
const PLACES = 18;      // px for the places row
const PAD = 8;
const QUIET_DB = -60;   // level shaded as nothing (the report's "heard" threshold)
const COLOURS = ['#e4a13a', '#5fb3e6', '#9ad16a', '#e07ad0', '#f06b5b', '#c8c35a', '#7d8cf0', '#4fd1b5'];

// "1:05" for 65 s; fractions only where the step between ticks needs them.
export function clockText(seconds, step = 1) {
  const sign = seconds < 0 ? '-' : '';
  const s = Math.abs(seconds);
  const minutes = Math.floor(s / 60);
  const rest = s - minutes * 60;
  const digits = step < 1 ? 1 : 0;
  let text = rest.toFixed(digits);
  if (Number(text) >= 60) return `${sign}${minutes + 1}:${digits ? '00.0' : '00'}`;
  if (rest < 10) text = `0${text}`;
  return `${sign}${minutes}:${text}`;
}

function tickStep(duration, width) {
  const wanted = Math.max(2, Math.floor(width / 70));
  for (const step of [0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600]) {
    if (duration / step <= wanted) return step;
  }
  return 3600;
}

function element(name, attributes = {}, parent = null) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  if (parent) parent.appendChild(node);
  return node;
}

function text(parent, x, y, content, attributes = {}) {
  const node = element('text', { x, y, fill: '#d8dde2', 'font-size': 12, ...attributes }, parent);
  node.textContent = content;
  return node;
}

// The drawing for one width. Returns the <svg>.
export function timelineSvg(report, width) {
  const tracks = report.tracks || [];
  const duration = Math.max(report.duration || 0, report.to || 0, 0.001);
  const left = PAD;
  const right = width - PAD;
  const x = (t) => left + (Math.min(Math.max(t, 0), duration) / duration) * (right - left);
  const lanesTop = PAD + PLACES + 4;
  const curvesTop = lanesTop + tracks.length * (LANE + LABEL) + 6;
  const axisTop = curvesTop + CURVES + 4;
  const height = axisTop + AXIS + PAD;
  const svg = element('svg', {
    width, height, viewBox: `0 0 ${width} ${height}`, role: 'img',
    'aria-label': `timeline of ${duration.toFixed(1)} s: ${report.summary || ''}`,
  });
  // Through the style object, which a page whose policy forbids inline style attributes allows.
  svg.style.cssText = 'display:block; background:#161a1f; border-radius:6px';

  // Places: a band in their row and a faint one behind every lane.
  text(svg, left, PAD + 12, 'places', { fill: '#8a949e' });
  for (const place of report.places || []) {
    const x0 = x(place.enter);
    const x1 = x(place.exit ?? duration);
    const w = Math.max(1, x1 - x0);
    element('rect', { x: x0, y: lanesTop - 2, width: w, height: curvesTop - lanesTop, fill: '#3f6fa0', opacity: 0.15 }, svg);
    const band = element('rect', { x: x0, y: PAD, width: w, height: PLACES - 2, fill: '#3f6fa0', rx: 3, class: 'place' }, svg);
    element('title', {}, band).textContent = `place ${place.id}: ${clockText(place.enter, 0.5)}–${place.exit == null ? 'end' : clockText(place.exit, 0.5)}`;
    if (w > 56) text(svg, x0 + 4, PAD + 12, `place ${place.id}`, { fill: '#ffffff' });
  }

  // Track lanes.
  const step = report.levelStep || 0.1;
  tracks.forEach((track, index) => {
    const top = lanesTop + index * (LANE + LABEL);
    const colour = COLOURS[index % COLOURS.length];
    const label = track.name && track.name !== track.file ? `${track.name} (${track.file})` : track.file;
    text(svg, left, top + 12, track.heard ? label : `${label}: never heard`,
      { fill: track.heard ? '#d8dde2' : '#f08a7a', class: 'lane-label' });
    const laneTop = top + LABEL;
    element('rect', { x: left, y: laneTop, width: right - left, height: LANE, fill: '#20262d', class: 'lane', 'data-file': track.file }, svg);
    // Level shading: opacity rises from the quiet level to full scale.
    const levels = track.levels || [];
    for (let k = 0; k < levels.length; ++k) {
      const db = levels[k];
      if (db == null || db <= QUIET_DB) continue;
      const strength = Math.min(1, (db - QUIET_DB) / -QUIET_DB);
      const x0 = x(k * step);
      element('rect', { x: x0, y: laneTop, width: Math.max(1, x((k + 1) * step) - x0), height: LANE,
        fill: colour, opacity: (0.15 + 0.85 * strength).toFixed(2) }, svg);
    }
    // Where it was heard, outlined, so that a quiet stretch still shows.
    for (const [begin, end] of track.intervals || []) {
      const interval = element('rect', { x: x(begin), y: laneTop + LANE - 3, width: Math.max(1, x(end) - x(begin)), height: 3,
        fill: colour, class: 'heard' }, svg);
      element('title', {}, interval).textContent = `${track.file} heard ${clockText(begin, 0.5)}–${clockText(end, 0.5)}`;
    }
    // A distance-faded track: its gain as a curve across the lane, 0 at the bottom, 1 at the top.
    const gains = track.distanceGain || [];
    let gainPath = '';
    gains.forEach((gain, k) => {
      if (gain == null) return;
      const y = laneTop + LANE - 2 - gain * (LANE - 4);
      gainPath += `${gainPath && gains[k - 1] != null ? 'L' : 'M'}${x(k * step).toFixed(1)},${y.toFixed(1)} L${x((k + 1) * step).toFixed(1)},${y.toFixed(1)} `;
    });
    if (gainPath) {
      const curve = element('path', { d: gainPath, fill: 'none', stroke: '#ffffff', 'stroke-width': 1.5, opacity: 0.85,
        class: 'distance-gain' }, svg);
      element('title', {}, curve).textContent = `${track.file}: gain by the distance to its place`;
    }
    // Starts that waited for a leader's grid: a tall tick on the grid frame they started on.
    for (const start of track.quantizedStarts || []) {
      const mark = element('line', { x1: x(start.time), x2: x(start.time), y1: laneTop - 3, y2: laneTop + LANE,
        stroke: '#ffd24a', 'stroke-width': 2, class: 'quantized' }, svg);
      element('title', {}, mark).textContent =
        `started on the grid of leader group ${start.leader} (every ${start.every} frames) at ${clockText(start.time, 0.5)}`;
    }
    for (const event of track.syncEvents || []) {
      const tick = element('line', { x1: x(event.time), x2: x(event.time), y1: laneTop, y2: laneTop + 7,
        stroke: '#ffffff', 'stroke-width': 1, class: 'sync' }, svg);
      element('title', {}, tick).textContent = `${event.type} group ${event.group}, loop ${event.loop} at ${clockText(event.time, 0.5)}`;
    }
  });

  // Velocity and acceleration, each a step curve on its own scale.
  element('rect', { x: left, y: curvesTop, width: right - left, height: CURVES, fill: '#1c2127' }, svg);
  const series = [
    { key: 'velocity', unit: 'm/s', colour: '#6fd08c' },
    { key: 'acceleration', unit: 'm/s²', colour: '#e88a5a' },
  ];
  series.forEach((s, n) => {
    const points = report[s.key] || [];
    const top = Math.max(1, ...points.map((p) => p[1]));
    const y = (v) => curvesTop + CURVES - 4 - (Math.max(0, v) / top) * (CURVES - 18);
    let path = '';
    points.forEach(([time, value], k) => {
      const next = k + 1 < points.length ? points[k + 1][0] : duration;
      path += `${k === 0 ? 'M' : 'L'}${x(time).toFixed(1)},${y(value).toFixed(1)} L${x(next).toFixed(1)},${y(value).toFixed(1)} `;
    });
    if (path) element('path', { d: path, fill: 'none', stroke: s.colour, 'stroke-width': 1.5, class: `curve ${s.key}` }, svg);
    text(svg, left + 4 + n * 150, curvesTop + 12, `${s.key} (max ${top.toFixed(1)} ${s.unit})`, { fill: s.colour });
  });

  // Time axis.
  const tick = tickStep(duration, right - left);
  element('line', { x1: left, x2: right, y1: axisTop, y2: axisTop, stroke: '#59626b' }, svg);
  for (let t = 0; t <= duration + 1e-9; t += tick) {
    element('line', { x1: x(t), x2: x(t), y1: axisTop, y2: axisTop + 4, stroke: '#59626b' }, svg);
    const anchor = t === 0 ? 'start' : (x(t) > right - 20 ? 'end' : 'middle');
    text(svg, x(t), axisTop + 16, clockText(t, tick), { 'text-anchor': anchor, fill: '#aab3bb', class: 'tick' });
  }
  return svg;
}

// Draws `report` into `container` and keeps it fitted to the container's width.
export function drawTimeline(container, report) {
  const draw = () => {
    const width = Math.max(280, Math.floor(container.clientWidth || 800));
    container.replaceChildren(timelineSvg(report, width));
  };
  draw();
  if (typeof ResizeObserver !== 'undefined') {
    let last = container.clientWidth;
    new ResizeObserver(() => {
      if (container.clientWidth !== last) {
        last = container.clientWidth;
        draw();
      }
    }).observe(container);
  }
}
