// Why the music does what it does, in words: a leader's sync triggers and their conditions, why
// a playing track is silent (its plug-in gates it), and what a Dormant track waits for. The rules
// are the engine's (vorla_descriptions: the conditions and the plug-ins), read from /album and the
// status the panel already has.

const LOOPS_WITHOUT_END = 1000000; // a Loops range this high means "from this loop on"

function number(value) {
  return Number.isInteger(value) ? String(value) : String(Number(value.toFixed(3)));
}

function places(ids) {
  return ids.map((id) => `#${id}`).join(' or ');
}

// "velocity 1-8 m/s", "loop 2 or later", "in place #1", "not in place #2".
export function describeCondition(condition) {
  const [low, high] = condition.range || [];
  switch (condition.type) {
    case 'Velocity':
      return `velocity ${number(low)}-${number(high)} m/s`;
    case 'Acceleration':
      // The engine does not evaluate these: a trigger with one never fires.
      return `acceleration ${number(low)}-${number(high)} m/s² (never holds: not evaluated by the engine)`;
    case 'Loops': {
      const from = Math.trunc(low);
      const to = Math.trunc(high);
      if (to >= LOOPS_WITHOUT_END) return `loop ${from} or later`;
      if (from === to) return `loop ${from}`;
      return `loops ${from}-${to}`;
    }
    case 'GeoLocationId': {
      const inside = condition.ids.filter((id) => id > 0);
      const outside = condition.ids.filter((id) => id < 0).map((id) => -id);
      const words = [];
      if (inside.length) words.push(`in place ${places(inside)}`);
      if (outside.length) words.push(`not in place ${places(outside)}`);
      return words.join(' and ') || 'anywhere';
    }
    default:
      return `${condition.type}`;
  }
}

function groupMembers(album, group) {
  return album.tracks.filter((track) => track.groupIds.includes(group)).map((track) => track.displayName);
}

// One trigger in words: where in the loop (time and frames), which group and its tracks, and on
// what conditions.
export function triggerWords(trigger, album) {
  const members = groupMembers(album, trigger.groupId);
  const conditions = trigger.conditions.length ? trigger.conditions.map(describeCondition).join(' and ') : 'always';
  return {
    where: `at ${trigger.seconds.toFixed(3)} s (frame ${trigger.pos})`,
    group: `group ${trigger.groupId}${members.length ? ` (${members.join(', ')})` : ' (no tracks)'}`,
    conditions,
  };
}

// Metres between two readings on a small patch of the Earth (the engine measures on its own
// projection; this is for words, to the metre or so).
function metresBetween(a, b) {
  const METRES_PER_DEGREE = 111320;
  const x = (b.longitude - a.longitude) * Math.cos(((a.latitude + b.latitude) / 2) * (Math.PI / 180));
  return Math.hypot(x, b.latitude - a.latitude) * METRES_PER_DEGREE;
}

function distanceWords(metres) {
  return metres >= 1000 ? `${number(Math.round(metres / 100) / 10)} km` : `${Math.round(metres)} m`;
}

// FadeOnDistance: silent beyond the outer radius (and before any reading), fading between.
function distanceGate(distance, status, album) {
  const place = album?.locations?.find((location) => location.id === distance.locationId);
  if (!place) return `gated: no place #${distance.locationId} to measure from`;
  if (!status.location) return 'gated: no location reading yet';
  const metres = metresBetween(status.location, place);
  if (metres >= distance.outer) {
    return `gated: ${distanceWords(metres)} from place #${place.id}, silent beyond ${number(distance.outer)} m`;
  }
  if (metres > distance.inner) {
    return `fading: ${distanceWords(metres)} from place #${place.id}, full within ${number(distance.inner)} m`;
  }
  return '';
}

function below(what, value, threshold, unit) {
  return `${what} ${number(value)} < ${number(threshold)}${unit}`;
}

// Why a Playing or Hold track is silent or fading because of its plug-ins; '' when none gates it.
function gate(track, status, album) {
  const p = track.parameters;
  if (!p) return '';
  const a = status.acceleration;
  const v = status.velocity;
  const reasons = [];
  for (const plugIn of track.plugIns) {
    if (plugIn === 'OnlyOnAccel' && p.acceleration.min_accel[0] > a) {
      reasons.push(`gated: ${below('acceleration', a, p.acceleration.min_accel[0], '')}`);
    } else if (plugIn === 'FadeOnAccel' && p.fade && a < p.acceleration.min_accel[0]) {
      reasons.push(`gated: ${below('acceleration', a, p.acceleration.min_accel[0], '')}`);
    } else if ((plugIn === 'OnlyAboveVelocity' || plugIn === 'FadeOnVelocity') && p.velocity) {
      if (plugIn === 'FadeOnVelocity' && !p.fade) continue;
      if (v < p.velocity.minVelocity) reasons.push(`gated: ${below('velocity', v, p.velocity.minVelocity, '')}`);
      else if (v >= p.velocity.maxVelocity) {
        reasons.push(`gated: velocity ${number(v)} ≥ ${number(p.velocity.maxVelocity)}`);
      }
    } else if (plugIn === 'FadeOnDistance' && p.distance) {
      const words = distanceGate(p.distance, status, album);
      if (words) reasons.push(words);
    }
  }
  return reasons.join('; ');
}

// What a Dormant track waits for: its sensor, or the leaders' triggers of its groups.
function waiting(track, album) {
  if (track.type === 'Sensor') {
    const p = track.parameters;
    if (track.trigger === 'Velocity' && p?.velocity) return `waiting for velocity ≥ ${number(p.velocity.minVelocity)} m/s`;
    if (track.trigger === 'LinearAcceleration' && p) {
      return `waiting for acceleration ≥ ${number(p.acceleration.min_accel[0])}`;
    }
    if (track.trigger === 'Geo') {
      return track.locationIds.length ? `waiting to enter place ${places(track.locationIds)}` : 'waiting: no place to enter';
    }
    if (track.trigger === 'GeoExit') {
      return track.locationIds.length ? `waiting to leave place ${places(track.locationIds)}` : 'waiting: no place to leave';
    }
    return track.trigger ? `waiting for its ${track.trigger} sensor` : '';
  }
  if (track.type === 'Leader') return '';
  const waits = [];
  for (const leader of album.tracks) {
    if (leader.type !== 'Leader') continue;
    leader.syncTriggers.forEach((trigger, index) => {
      if (!track.groupIds.includes(trigger.groupId)) return;
      const words = triggerWords(trigger, album);
      waits.push(`${leader.displayName} trigger #${index + 1} (${words.conditions})`);
    });
  }
  return waits.length ? `waiting for ${waits.join(' or ')}` : 'waiting: no leader triggers its groups';
}

// The reason shown beside a track's state, from its rules, its state and the engine's readings.
export function trackReason(track, trackState, status, album) {
  if (trackState === 'Dormant') return waiting(track, album);
  return gate(track, status, album);
}
