// The panel's words for the engine's rules (sorvane_cli/web/reasons.mjs): conditions, triggers,
// a gated track's reason and what a Dormant track waits for, on the demo album's rules.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { describeCondition, trackReason, triggerWords } from '../../web/reasons.mjs';

const acceleration = (threshold) => ({ min_accel: [threshold, 0, 0], max_accel: [9.81, 9.81, 0], curve: 'Linear' });
const album = {
  tracks: [
    { name: 'drums.wav', displayName: 'Drums', type: 'Leader', groupIds: [0], plugIns: [], parameters: null, locationIds: [],
      syncTriggers: [
        { pos: 0, seconds: 0, groupId: 1, conditions: [{ type: 'Velocity', range: [1, 8] }] },
        { pos: 48000, seconds: 1, groupId: 2, conditions: [{ type: 'Loops', range: [2, 1000000] }, { type: 'GeoLocationId', ids: [1, -2] }] },
      ] },
    { name: 'bass.wav', displayName: 'Bass', type: 'Group', groupIds: [1], plugIns: [], parameters: null, locationIds: [], syncTriggers: [] },
    { name: 'shaker.wav', displayName: 'Shaker', type: 'Group', groupIds: [5], plugIns: ['FadeOnAccel'], locationIds: [], syncTriggers: [],
      parameters: { acceleration: acceleration(1.5), velocity: null, fade: { fadeIn: 0.05, fadeOut: 0.05, curve: 'Linear' }, gain: 0, maxTriggers: 2 } },
    { name: 'gate.wav', displayName: 'Gate', type: 'Sensor', trigger: 'Velocity', groupIds: [], plugIns: ['OnlyAboveVelocity'], locationIds: [], syncTriggers: [],
      parameters: { acceleration: acceleration(0), velocity: { minVelocity: 2, maxVelocity: 12 }, fade: null, gain: 0, maxTriggers: null } },
    { name: 'bells.wav', displayName: 'Bells', type: 'Sensor', trigger: 'Geo', groupIds: [], plugIns: [], parameters: null, locationIds: [1], syncTriggers: [] },
    { name: 'sting.wav', displayName: 'Sting', type: 'Sensor', trigger: 'GeoExit', groupIds: [], plugIns: [], parameters: null, locationIds: [1, 2], syncTriggers: [] },
    { name: 'drone.wav', displayName: 'Drone', type: 'Group', groupIds: [3], plugIns: ['FadeOnDistance'], locationIds: [], syncTriggers: [],
      parameters: { acceleration: acceleration(0), velocity: null, fade: null, gain: 0, maxTriggers: 2,
                    distance: { locationId: 2, inner: 300, outer: 1200, curve: 'Linear' } } },
    { name: 'lost.wav', displayName: 'Lost', type: 'Group', groupIds: [3], plugIns: ['FadeOnDistance'], locationIds: [], syncTriggers: [],
      parameters: { acceleration: acceleration(0), velocity: null, fade: null, gain: 0, maxTriggers: 2,
                    distance: { locationId: 9, inner: 300, outer: 1200, curve: 'Linear' } } },
  ],
  // The demo's second place.
  locations: [{ id: 2, longitude: -118.23, latitude: 34.05, radius: 0.3 }],
};
const track = (name) => album.tracks.find((t) => t.name === name);

test('conditions in words', () => {
  const cases = [
    [{ type: 'Velocity', range: [1, 8] }, 'velocity 1-8 m/s'],
    [{ type: 'Velocity', range: [0.5, 2.25] }, 'velocity 0.5-2.25 m/s'],
    [{ type: 'Loops', range: [2, 1000000] }, 'loop 2 or later'],
    [{ type: 'Loops', range: [3, 3] }, 'loop 3'],
    [{ type: 'Loops', range: [1, 4] }, 'loops 1-4'],
    [{ type: 'GeoLocationId', ids: [1] }, 'in place #1'],
    [{ type: 'GeoLocationId', ids: [1, 3, -2] }, 'in place #1 or #3 and not in place #2'],
    [{ type: 'Acceleration', range: [1, 2] }, 'acceleration 1-2 m/s² (never holds: not evaluated by the engine)'],
  ];
  for (const [condition, words] of cases) assert.equal(describeCondition(condition), words);
});

test('a trigger names its place in the loop, its group with its tracks and its conditions', () => {
  const drums = track('drums.wav');
  assert.deepEqual(triggerWords(drums.syncTriggers[0], album), {
    where: 'at 0.000 s (frame 0)', group: 'group 1 (Bass)', conditions: 'velocity 1-8 m/s',
  });
  assert.deepEqual(triggerWords(drums.syncTriggers[1], album), {
    where: 'at 1.000 s (frame 48000)', group: 'group 2 (no tracks)', conditions: 'loop 2 or later and in place #1 and not in place #2',
  });
});

test('reasons: gated by a plug-in, waiting for a trigger or a sensor, or none', () => {
  const status = (velocity, acceleration) => ({ velocity, acceleration, location: null });
  const at = (latitude, longitude) => ({ velocity: 0, acceleration: 0, location: { latitude, longitude } });
  const cases = [
    ['shaker.wav', 'Playing', status(0, 0.4), 'gated: acceleration 0.4 < 1.5'],
    ['shaker.wav', 'Playing', status(0, 1.5), ''],
    ['gate.wav', 'Playing', status(1, 0), 'gated: velocity 1 < 2'],
    ['gate.wav', 'Hold', status(12, 0), 'gated: velocity 12 ≥ 12'],
    ['gate.wav', 'Playing', status(5, 0), ''],
    ['gate.wav', 'Dormant', status(0, 0), 'waiting for velocity ≥ 2 m/s'],
    ['bass.wav', 'Dormant', status(0, 0), 'waiting for Drums trigger #1 (velocity 1-8 m/s)'],
    ['shaker.wav', 'Dormant', status(0, 0), 'waiting: no leader triggers its groups'],
    ['bells.wav', 'Dormant', status(0, 0), 'waiting to enter place #1'],
    ['drums.wav', 'Dormant', status(0, 0), ''],
    ['sting.wav', 'Dormant', status(0, 0), 'waiting to leave place #1 or #2'],
    ['drone.wav', 'Playing', status(0, 0), 'gated: no location reading yet'],
    ['drone.wav', 'Playing', at(34.05, -118.25), 'gated: 1.8 km from place #2, silent beyond 1200 m'],
    ['drone.wav', 'Playing', at(34.055, -118.23), 'fading: 557 m from place #2, full within 300 m'],
    ['drone.wav', 'Playing', at(34.051, -118.23), ''],
    ['lost.wav', 'Playing', at(34.05, -118.23), 'gated: no place #9 to measure from'],
  ];
  for (const [name, state, now, words] of cases) assert.equal(trackReason(track(name), state, now, album), words, `${name} ${state}`);
});
