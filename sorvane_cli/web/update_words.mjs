// Track update words, as the server decodes them:
//
//   bits 0-3 update code | 4-7 condition | 8-15 plug-in type | 16-19 operation
//   20-23 sub-index | 24-30 index | 31 set: a parameter update, clear: a settings update
//
// A settings word (sent to /trackSettingUpdate) carries an update code; a parameter word (sent to
// /trackUpdate, which sets bit 31 itself) carries a kind code. The REST bodies take the word as a
// signed 32-bit integer with the same bits.

export const UPDATE = Object.freeze({
  PLUGIN_GAIN: 0x1,
  PLUGIN_ACCELERATION: 0x2,
  PLUGIN_VELOCITY: 0x3,
  PLUGIN_FADE: 0x4,
  TRACK_SENSOR: 0x5,
  PLUGIN_PLUGINS: 0x6,
  TRACK_LOOP: 0x7,
  TRACK_LOCATION: 0x8,
  TRACK_GROUP: 0x9,
  TRIGGER_CONDITION: 0xa,
  TRACK_MAXTRIGGERS: 0xb,
  TRACK_HOLDTIME: 0xc,
  TRACK_SYNC_TRIGGER: 0xd,
});

export const CONDITION = Object.freeze({
  CONDITION_VELOCITY: 0x10,
  CONDITION_ACCELERATION: 0x20,
  CONDITION_LOOPS: 0x30,
  CONDITION_GEOLOCATION: 0x40,
  CONDITION_HEARTRATE: 0x50,
});

export const OPERATION = Object.freeze({
  OP_ADD: 0x10000,
  OP_REMOVE: 0x20000,
  OP_SWAP: 0x40000,
  OP_UPDATE: 0x80000,
});

// The update kinds of a parameter word.
export const KIND = Object.freeze({
  Gain: 0,
  Acceleration: 1,
  Velocity: 2,
  Fade: 3,
  Sensor: 4,
  PlugIns: 5,
  Loop: 6,
  Location: 7,
  Group: 8,
  Trigger: 9,
  MaxTriggers: 10,
  HoldTime: 11,
  SyncTrigger: 12,
});

// The plug-in type field names FadeOnDistance (its code 16) for the walk-music forms of the Fade
// (distance radii), Location (distance place) and Trigger (quantize grid) kinds.
export const PLUGIN_TYPE = Object.freeze({
  FADEONDISTANCE: 0x1000,
});

export const PARAMETER_MARKER = 0x80000000;
const INDEX_SHIFT = 24;
const SUB_INDEX_SHIFT = 20;

function field(value, low, high, what) {
  if (!Number.isInteger(value) || value < low || value > high) {
    throw new RangeError(`${what} must be an integer from ${low} to ${high}, not ${value}`);
  }
  return value;
}

function named(table, name, what) {
  if (name === undefined || name === null) return 0;
  if (!Object.hasOwn(table, name)) throw new RangeError(`unknown ${what} ${name}`);
  return table[name];
}

// A settings word from its fields, named as the constants are: settingsWord({update:
// 'TRIGGER_CONDITION', condition: 'CONDITION_VELOCITY', operation: 'OP_ADD', index: 2}).
export function settingsWord({ update, condition, operation, plugInType, subIndex = 0, index = 0 }) {
  const word =
    named(UPDATE, update, 'update code') |
    named(CONDITION, condition, 'condition') |
    named(PLUGIN_TYPE, plugInType, 'plug-in type') |
    named(OPERATION, operation, 'operation') |
    (field(subIndex, 0, 15, 'sub-index') << SUB_INDEX_SHIFT) |
    (field(index, 0, 127, 'index') << INDEX_SHIFT);
  return word >>> 0;
}

// A parameter word for a kind ('Gain', ...), with the marker bit as the engine sets it.
export function parameterWord(kind, plugInType) {
  return (named(KIND, kind, 'kind') | named(PLUGIN_TYPE, plugInType, 'plug-in type') | PARAMETER_MARKER) >>> 0;
}

// The "parameterId" of a REST body: the word's bits as a signed 32-bit integer.
export function parameterId(word) {
  return word | 0;
}

// The panel's rule controls: which settings update each one sends, and how its inputs become the
// update's two values.
export const RULES = Object.freeze({
  gain: { update: 'PLUGIN_GAIN', values: (v) => [v.gain, 0] },
  velocity: { update: 'PLUGIN_VELOCITY', values: (v) => [v.minVelocity, v.maxVelocity] },
  fade: { update: 'PLUGIN_FADE', values: (v) => [v.fadeIn, v.fadeOut] },
  acceleration: { update: 'PLUGIN_ACCELERATION', values: (v) => [v.minAccel, v.maxAccel] },
  maxTriggers: { update: 'TRACK_MAXTRIGGERS', values: (v) => [v.maxTriggers, 0] },
  holdTime: { update: 'TRACK_HOLDTIME', values: (v) => [v.holdTime, 0] },
  // FadeOnDistance's radii in metres and its place; the grid a sensor start waits for, which has
  // only a parameter form (the Trigger kind, sent to /trackUpdate without the marker bit).
  distanceRadii: { update: 'PLUGIN_FADE', plugInType: 'FADEONDISTANCE', values: (v) => [v.inner, v.outer] },
  distancePlace: { update: 'TRACK_LOCATION', plugInType: 'FADEONDISTANCE', values: (v) => [v.place, 0] },
  quantize: { kind: 'Trigger', plugInType: 'FADEONDISTANCE', values: (v) => [v.every, v.leader] },
});

// The request that changes one rule of a track: its route and JSON body.
export function ruleRequest(rule, trackName, inputs) {
  const definition = RULES[rule];
  if (!definition) throw new RangeError(`unknown rule ${rule}`);
  // An empty field is no number (Number('') would make it 0).
  const values = definition.values(inputs).map((value) => (String(value).trim() === '' ? NaN : Number(value)));
  if (values.some((value) => !Number.isFinite(value))) throw new RangeError(`${rule} needs numbers`);
  if (definition.kind) {
    const word = (parameterWord(definition.kind, definition.plugInType) & ~PARAMETER_MARKER) >>> 0;
    return { route: '/trackUpdate', body: { trackName, parameterId: parameterId(word), value: values } };
  }
  const word = settingsWord({ update: definition.update, plugInType: definition.plugInType });
  return { route: '/trackSettingUpdate', body: { trackName, parameterId: parameterId(word), value: values } };
}
