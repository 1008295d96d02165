// The timeline's time axis text, in Node: minutes and seconds, tenths only for sub-second ticks.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clockText } from '../../web/timeline.js';

test('times read as m:ss, with tenths where the ticks are closer than a second', () => {
  const cases = [
    [0, 1, '0:00'], [5, 1, '0:05'], [65, 10, '1:05'], [600, 60, '10:00'], [119.6, 1, '2:00'],
    [2.5, 0.5, '0:02.5'], [59.96, 0.5, '1:00.0'], [-3, 1, '-0:03'],
  ];
  for (const [seconds, step, expected] of cases) assert.equal(clockText(seconds, step), expected, `${seconds} s by ${step}`);
});
