// The panel's update words against the table the server's decoder is tested on.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { parameterId, parameterWord, ruleRequest, settingsWord } from '../../web/update_words.mjs';

const rows = readFileSync(new URL('./update_words.tsv', import.meta.url), 'utf8')
  .split('\n')
  .filter((line) => line.trim() && !line.startsWith('#'))
  .map((line) => {
    const [word, form, update, condition, operation, sub, index, rule] = line.split('\t');
    const field = (text) => (text === '-' ? undefined : text);
    return {
      word: Number(word),
      form,
      update,
      condition: field(condition),
      operation: field(operation),
      subIndex: Number(sub),
      index: Number(index),
      rule: field(rule),
    };
  });

test('the table has rows of both forms', () => {
  assert.ok(rows.some((row) => row.form === 'settings'));
  assert.ok(rows.some((row) => row.form === 'parameter'));
});

test('every word of the table is built from its fields', () => {
  for (const row of rows) {
    const built = row.form === 'parameter' ? parameterWord(row.update) : settingsWord(row);
    assert.equal(built, row.word, `${row.update}: 0x${built.toString(16)} for 0x${row.word.toString(16)}`);
  }
});

test('each rule control sends its settings word as a signed parameterId', () => {
  const ruled = rows.filter((row) => row.rule);
  assert.equal(ruled.length, 6);
  for (const row of ruled) {
    const request = ruleRequest(row.rule, 'a.wav', {
      gain: 1, minVelocity: 1, maxVelocity: 2, fadeIn: 1, fadeOut: 2, minAccel: 1, maxAccel: 2, maxTriggers: 3, holdTime: 4,
    });
    assert.equal(request.route, '/trackSettingUpdate');
    assert.equal(request.body.parameterId, parameterId(row.word));
    assert.equal(request.body.trackName, 'a.wav');
    assert.equal(request.body.value.length, 2);
  }
});

test('a parameter word travels as a negative parameterId and fields out of range are refused', () => {
  assert.equal(parameterId(parameterWord('Gain')), -2147483648);
  assert.throws(() => settingsWord({ update: 'TRIGGER_CONDITION', index: 128 }), RangeError);
  assert.throws(() => settingsWord({ update: 'TRIGGER_CONDITION', subIndex: 16 }), RangeError);
  assert.throws(() => settingsWord({ update: 'NO_SUCH_CODE' }), RangeError);
  assert.throws(() => ruleRequest('gain', 'a.wav', { gain: 'loud' }), RangeError);
});
