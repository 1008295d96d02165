// The walk timeline that sorvane_render --timeline writes, in a real browser: the demo album along
// the shipped night walk, drawn from the page alone (nothing fetched), on a phone and on a desktop.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';
import { artifactPath, DEMO_ALBUM, launchBrowser } from './harness.mjs';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the tests are run by CTest, which sets it)`);
  return value;
}

let browser;
let dir;
let page;
before(async () => {
  browser = await launchBrowser();
  dir = mkdtempSync(join(tmpdir(), 'sorvane-timeline-'));
  page = join(dir, 'walk.html');
  const rendered = spawnSync(required('SORVANE_RENDER'), [DEMO_ALBUM(), '--trace', required('SORVANE_TRACE'), '-o',
    join(dir, 'walk.wav'), '--timeline', page, '--quiet'], { encoding: 'utf8' });
  assert.equal(rendered.status, 0, rendered.stderr);
});
after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

for (const [device, viewport] of [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 800 }]]) {
  test(`the timeline draws every track, place and reading on a ${device}`, async (t) => {
    const context = await browser.newContext({ viewport, deviceScaleFactor: device === 'phone' ? 2 : 1 });
    t.after(() => context.close());
    const tab = await context.newPage();
    const problems = [];
    const fetched = [];
    tab.on('pageerror', (error) => problems.push(String(error)));
    tab.on('console', (message) => {
      if (message.type() === 'error') problems.push(message.text());
    });
    tab.on('request', (request) => {
      if (!request.url().startsWith('file:')) fetched.push(request.url());
    });
    await tab.goto(pathToFileURL(page).href);
    await tab.waitForSelector('#timeline svg');
    const seen = await tab.evaluate(() => {
      const svg = document.querySelector('#timeline svg');
      const all = (selector) => [...svg.querySelectorAll(selector)];
      return {
        width: svg.getBoundingClientRect().width,
        pageWidth: document.documentElement.scrollWidth,
        lanes: all('rect.lane').map((lane) => lane.dataset.file),
        labels: all('text.lane-label').map((label) => label.textContent),
        heard: all('rect.heard').length,
        syncTicks: all('line.sync').length,
        places: all('rect.place').length,
        curves: all('path.curve').map((curve) => curve.getAttribute('class')),
        distanceGains: all('path.distance-gain').length,
        quantized: all('line.quantized').length,
        ticks: all('text.tick').map((tick) => tick.textContent),
        summary: document.getElementById('summary').textContent,
      };
    });
    assert.deepEqual(problems, []);
    assert.deepEqual(fetched, [], 'the page fetches nothing');
    assert.deepEqual(seen.lanes, ['drums.wav', 'bass.wav', 'pad.wav', 'shaker.wav', 'whoosh.wav', 'bells.wav', 'drone.wav',
      'sting.wav', 'chime.wav']);
    assert.ok(seen.labels.every((label) => !label.includes('never heard')), seen.labels.join(', '));
    assert.ok(seen.heard >= 12, `heard stretches: ${seen.heard}`);
    assert.ok(seen.syncTicks >= 200, `sync ticks: ${seen.syncTicks}`);
    assert.equal(seen.places, 3);
    assert.deepEqual(seen.curves, ['curve velocity', 'curve acceleration']);
    assert.equal(seen.distanceGains, 1, 'the drone\'s gain by its distance to the second place');
    assert.equal(seen.quantized, 7, 'the chime on the beat after each of the walk\'s seven velocity readings');
    assert.ok(seen.ticks.includes('1:00') && seen.ticks[0] === '0:00', seen.ticks.join(' '));
    assert.equal(seen.summary, '9 of 9 tracks heard');
    assert.ok(seen.pageWidth <= viewport.width, `no sideways scrolling (${seen.pageWidth} px)`);
    await tab.screenshot({ path: artifactPath(`timeline-${device}.png`), fullPage: true });
  });
}
