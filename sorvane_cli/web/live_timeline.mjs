// The panel's live timeline: the last two minutes of the meter stream as a walk report, drawn by
// the renderer's own timeline module (timeline.js), so that one drawing serves both. Levels are
// kept per step (the loudest snapshot in it), readings as steps, places as they were entered and
// left, and the leaders' trigger firings as ticks on the lanes of their groups.
import { timelineSvg } from '/ui/timeline.js';

export const WINDOW_SECONDS = 120;
const STEP_SECONDS = 0.5;
const REDRAW_MS = 1000;

export class LiveTimeline {
  constructor(container, now = () => Date.now()) {
    this.container = container;
    this.now = now;
    this.album = null;
    this.reset(null);
    this.lastDraw = 0;
    // Redrawn at once for a new width (a phone turned, a window resized), not at the next second.
    if (container && typeof ResizeObserver !== 'undefined') {
      let width = container.clientWidth;
      new ResizeObserver(() => {
        if (container.clientWidth === width) return;
        width = container.clientWidth;
        this.draw();
      }).observe(container);
    }
  }

  reset(album) {
    this.album = album;
    this.levels = new Map(); // track name -> Map(step index -> dB)
    this.velocity = [];
    this.acceleration = [];
    this.places = [];
    this.fires = []; // { at, group, loop, type }
    this.seen = new Map(); // leader name -> counts of each trigger already noted
  }

  // One snapshot of the meter stream.
  add(status, tracks) {
    const at = this.now();
    const step = Math.floor(at / 1000 / STEP_SECONDS);
    for (const [name, meter] of Object.entries(tracks)) {
      if (typeof meter.level !== 'number') continue;
      let lane = this.levels.get(name);
      if (!lane) this.levels.set(name, (lane = new Map()));
      lane.set(step, Math.max(lane.get(step) ?? -Infinity, meter.level));
      if (!meter.fired) continue;
      const counts = this.seen.get(name) || [];
      meter.fired.forEach((fired, index) => {
        if (!fired || counts[index] === fired.count) return;
        // The first snapshot of a leader names what fired before the panel watched.
        if (counts[index] !== undefined || at - fired.at < 1000) {
          const trigger = this.leaderTrigger(name, index);
          if (trigger) this.fires.push({ at: fired.at, group: trigger.groupId, loop: fired.loop, type: `#${index + 1}` });
        }
        counts[index] = fired.count;
      });
      this.seen.set(name, counts);
    }
    this.reading(this.velocity, at, status.velocity);
    this.reading(this.acceleration, at, status.acceleration);
    const open = this.places.at(-1);
    const id = status.locationId ?? null;
    if (open && open.exit === null && open.id !== id) open.exit = at;
    if (id !== null && (!open || open.exit !== null || open.id !== id)) this.places.push({ id, enter: at, exit: null });
    this.forget(at);
    if (at - this.lastDraw >= REDRAW_MS) this.draw(at);
  }

  leaderTrigger(name, index) {
    const leader = this.album?.tracks.find((track) => track.name === name);
    return leader?.syncTriggers[index];
  }

  reading(series, at, value) {
    if (series.length && series.at(-1)[1] === value) return;
    series.push([at, value]);
  }

  forget(at) {
    const start = at - WINDOW_SECONDS * 1000;
    const first = Math.floor(start / 1000 / STEP_SECONDS);
    for (const lane of this.levels.values()) {
      for (const step of lane.keys()) {
        if (step < first) lane.delete(step);
        else break;
      }
    }
    // The reading in force at the start stays, moved to the start.
    for (const series of [this.velocity, this.acceleration]) {
      while (series.length > 1 && series[1][0] <= start) series.shift();
    }
    this.places = this.places.filter((place) => place.exit === null || place.exit > start);
    this.fires = this.fires.filter((fire) => fire.at > start);
  }

  // The window as a walk report, in seconds from its start.
  report(at = this.now()) {
    const start = at - WINDOW_SECONDS * 1000;
    const seconds = (time) => Math.max(0, (time - start) / 1000);
    const firstStep = Math.floor(start / 1000 / STEP_SECONDS);
    const steps = Math.ceil(WINDOW_SECONDS / STEP_SECONDS);
    const tracks = (this.album?.tracks || []).map((track) => {
      const lane = this.levels.get(track.name) || new Map();
      const levels = [];
      for (let k = 0; k < steps; ++k) levels.push(lane.get(firstStep + k) ?? null);
      return {
        name: track.displayName,
        file: track.name,
        heard: levels.some((db) => db !== null && db > -60),
        levels,
        syncEvents: this.fires
          .filter((fire) => track.groupIds.includes(fire.group))
          .map((fire) => ({ time: seconds(fire.at), type: `trigger ${fire.type}`, group: fire.group, loop: fire.loop })),
      };
    });
    return {
      duration: WINDOW_SECONDS,
      levelStep: STEP_SECONDS,
      summary: 'the last 2 minutes',
      tracks,
      velocity: this.velocity.map(([time, value]) => [seconds(time), value]),
      acceleration: this.acceleration.map(([time, value]) => [seconds(time), value]),
      places: this.places.map((place) => ({
        id: place.id,
        enter: seconds(place.enter),
        exit: place.exit === null ? null : seconds(place.exit),
      })),
    };
  }

  draw(at = this.now()) {
    this.lastDraw = at;
    if (!this.container || this.container.clientWidth === 0) return;
    const width = Math.max(280, Math.floor(this.container.clientWidth));
    this.container.replaceChildren(timelineSvg(this.report(at), width));
  }
}
