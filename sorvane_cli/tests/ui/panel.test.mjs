// The control panel in a real browser, against the real program: what an album author sees on
// the panel and what the program plays (its wav: recording).
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import {
  artifactPath, bandLevel, checkApiReplies, DEMO_ALBUM, launchBrowser, readWav, recordApiReplies, Server, until, writeToneAlbum,
} from './harness.mjs';

// The demo album's parts by their bands (Hz).
const DRUMS = [25, 125];
const BASS = [165, 385];
const WHOOSH = [2500, 5500];
const BELLS = [1380, 1980];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A server, and a panel page in the given viewport that has loaded the demo album.
async function panelWithAlbum(t, { viewport = { width: 1280, height: 900 }, album = () => DEMO_ALBUM(), tracks = 9 } = {}) {
  const server = await Server.start();
  const directory = album(server);
  const context = await browser.newContext({ viewport });
  let replies = [];
  t.after(async () => {
    try {
      // Every reply the panel got from /api/ is one the API's document describes.
      await checkApiReplies(replies, server.dir);
    } finally {
      await context.close();
      await server.stop();
      server.cleanup();
    }
  });
  const page = await context.newPage();
  replies = recordApiReplies(page, server.origin);
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  const opened = await page.goto(`${server.origin}/`);
  assert.equal(new URL(opened.url()).pathname, '/ui', `/ leads to the panel (${opened.status()}, ${server.output()})`);
  await page.fill('#album-path', directory);
  await page.click('#play');
  await page.waitForFunction((count) => document.querySelectorAll('[data-track]').length === count, tracks);
  assert.equal(await page.textContent('#result'), `Playing ${directory}`);
  return { server, page, problems, loadedAt: Date.now() };
}

// Stops the server and checks its recording: the band is at least 20 dB louder in the last 0.4 s
// than from 0.1 s to `quietUntil` seconds, before anything started it.
async function recordedRise(server, keepAs, [low, high], quietUntil) {
  await server.stop(keepAs);
  const wav = readWav(server.recording);
  const seconds = wav.left.length / wav.rate;
  const before = bandLevel(wav, low, high, 0.1, quietUntil);
  const after = bandLevel(wav, low, high, seconds - 0.4, seconds);
  assert.ok(after > before + 20, `${low}-${high} Hz: ${before.toFixed(1)} dB before, ${after.toFixed(1)} dB after`);
}

function trackRow(page, name) {
  return page.locator(`[data-track="${name}"]`);
}

async function level(page, name) {
  const text = await trackRow(page, name).getAttribute('data-level');
  return text === '-inf' || text === null ? -Infinity : Number(text);
}

async function state(page, name) {
  return trackRow(page, name).locator('.state').textContent();
}

test('the panel loads the demo album and shows its tracks, live, on a desktop and a phone', { timeout: 20000 }, async (t) => {
  const { page, problems } = await panelWithAlbum(t);
  const names = await page.locator('[data-track] .display-name').allTextContents();
  assert.deepEqual(names, ['Drums', 'Bass', 'Pad', 'Shaker', 'Whoosh', 'Bells', 'Drone', 'Sting', 'Chime']);
  assert.equal(await page.textContent('#place'), 'No location reading yet');
  await until(async () => (await state(page, 'drums.wav')) === 'Playing', 'the drums to play');
  await until(async () => (await level(page, 'drums.wav')) > -60, 'a drums level');
  assert.equal(await page.textContent('#transport'), 'playing');
  // The last album is offered again on the next visit.
  await page.reload();
  assert.equal(await page.inputValue('#album-path'), DEMO_ALBUM());
  await page.waitForFunction(() => document.querySelectorAll('[data-track]').length === 9);
  await until(async () => (await level(page, 'drums.wav')) > -60, 'a drums level after reloading');
  await page.screenshot({ path: artifactPath('panel-desktop.png'), fullPage: true });

  // The desktop's columns are filled: the album column holds the timeline below the album.
  const columns = await page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    return { album: box('album-section'), timeline: box('timeline-section'), sensors: box('sensors-section') };
  });
  assert.ok(Math.abs(columns.timeline.bottom - columns.sensors.bottom) < 2,
    `the left column ends with the right one (${columns.timeline.bottom} and ${columns.sensors.bottom})`);
  await until(() => page.evaluate(() => document.querySelectorAll('#timeline svg .lane').length === 9), 'the timeline lanes');
  // No card, nor track card, holds empty space below what it shows (more than a line's margin).
  const emptiest = await page.evaluate(() => {
    let worst = { gap: 0, card: '' };
    for (const card of document.querySelectorAll('main > .card, #tracks > .track')) {
      const style = getComputedStyle(card);
      const inner = card.getBoundingClientRect().bottom - parseFloat(style.borderBottomWidth) - parseFloat(style.paddingBottom);
      let content = card.getBoundingClientRect().top;
      for (const child of card.children) {
        if (child.hidden || getComputedStyle(child).display === 'none') continue;
        content = Math.max(content, child.getBoundingClientRect().bottom + parseFloat(getComputedStyle(child).marginBottom));
      }
      const gap = inner - content;
      if (gap > worst.gap) worst = { gap, card: card.id || card.querySelector('.display-name')?.textContent };
    }
    return worst;
  });
  assert.ok(emptiest.gap < 20, `${emptiest.card} ends with ${emptiest.gap} px of empty space`);

  await page.setViewportSize({ width: 390, height: 844 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the phone layout fits the screen's width (${overflow} px too wide)`);
  // No text on the phone below 12 px: the page's, the timeline's (SVG) and the pad's (drawn at
  // the screen's resolution, so its 13 px stay 13 px).
  const smallest = await page.evaluate(() => {
    let least = { size: Infinity, text: '' };
    for (const node of document.querySelectorAll('body *')) {
      const own = [...node.childNodes].some((child) => child.nodeType === Node.TEXT_NODE && child.textContent.trim());
      if (!own || node.closest('[hidden]') || node.closest('template')) continue;
      const size = parseFloat(getComputedStyle(node).fontSize);
      const scale = node instanceof SVGElement ? node.ownerSVGElement.getScreenCTM().a : 1;
      if (size * scale < least.size) least = { size: size * scale, text: node.textContent.trim().slice(0, 40) };
    }
    const pad = document.getElementById('pad');
    return { ...least, padScale: pad.getBoundingClientRect().width / (pad.width / devicePixelRatio) };
  });
  assert.ok(smallest.size >= 12, `the smallest text is ${smallest.size} px ("${smallest.text}")`);
  assert.ok(Math.abs(smallest.padScale - 1) < 0.02, `the pad is drawn at its own size (${smallest.padScale})`);
  await page.screenshot({ path: artifactPath('panel-phone.png'), fullPage: true });
  assert.deepEqual(problems, []);
});

test('the velocity slider moved into the whoosh window raises its level on the panel and in the recording', { timeout: 20000 }, async (t) => {
  const { server, page } = await panelWithAlbum(t);
  await until(async () => (await state(page, 'drums.wav')) === 'Playing', 'playback');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(await state(page, 'whoosh.wav'), 'Dormant');
  const started = Date.now();
  await page.locator('#velocity-slider').fill('5');
  assert.equal(await page.inputValue('#velocity-value'), '5');
  await until(async () => (await state(page, 'whoosh.wav')) === 'Playing', 'the whoosh to start');
  await until(async () => (await level(page, 'whoosh.wav')) > -40, 'the whoosh level to rise', 3000);
  assert.equal((await server.status()).velocity, 5);
  // Past its fade-in, then the recording is read.
  await new Promise((resolve) => setTimeout(resolve, Math.max(0, 1200 - (Date.now() - started))));
  await recordedRise(server, 'velocity.wav', WHOOSH, 0.9);
});

test('dragging the listener into a location starts its location track', { timeout: 20000 }, async (t) => {
  const { server, page } = await panelWithAlbum(t);
  await until(async () => (await state(page, 'drums.wav')) === 'Playing', 'playback');
  await new Promise((resolve) => setTimeout(resolve, 800));
  const pad = page.locator('#pad');
  const box = await pad.boundingBox();
  const locations = JSON.parse(await pad.getAttribute('data-locations'));
  const first = locations.find((l) => l.id === 1);
  assert.ok(first, 'the pad draws location 1');
  await page.mouse.move(box.x + box.width * 0.02, box.y + box.height * 0.98);
  await page.mouse.down();
  await until(async () => (await server.status()).location !== null, 'the first reading');
  assert.equal((await server.status()).locationId, null);
  assert.equal(await state(page, 'bells.wav'), 'Dormant');
  await page.mouse.move(box.x + box.width * first.x, box.y + box.height * first.y, { steps: 10 });
  await page.mouse.up();
  await until(async () => (await server.status()).locationId === 1, 'the listener to be in location 1');
  // The place is named in words and highlighted on the pad.
  await until(async () => (await page.textContent('#place')) === 'In place #1 (500 m radius)', 'the place to be named');
  assert.equal(await pad.getAttribute('data-current'), '1');
  await until(async () => (await state(page, 'bells.wav')) === 'Playing', 'the bells to start');
  await until(async () => (await level(page, 'bells.wav')) > -40, 'a bells level');
  await new Promise((resolve) => setTimeout(resolve, 500));
  await recordedRise(server, 'location.wav', BELLS, 0.6);
});

test('editing a gain changes the level on the panel and in the recording', { timeout: 20000 }, async (t) => {
  const { server, page } = await panelWithAlbum(t, { album: (server) => writeToneAlbum(server.dir), tracks: 1 });
  await until(async () => (await level(page, 'tone.wav')) > -20, 'the tone to be heard');
  const loud = await level(page, 'tone.wav');
  await new Promise((resolve) => setTimeout(resolve, 300));
  const gain = trackRow(page, 'tone.wav').locator('input[data-rule^="gain"]');
  assert.equal(await gain.inputValue(), '0');
  await gain.fill('-5');
  await gain.press('Enter');
  await until(async () => (await page.textContent('#result')) === 'tone.wav updated Successfully', 'the reply');
  // Every sample times 10^(-5/10): 10 dB down.
  await until(async () => (await level(page, 'tone.wav')) < loud - 8, 'the level to fall', 3000);
  const quiet = await level(page, 'tone.wav');
  assert.ok(Math.abs(loud - quiet - 10) < 1, `${loud} dB, then ${quiet} dB`);
  const album = await (await fetch(`${server.origin}/album`)).json();
  assert.equal(album.tracks[0].parameters.gain, -5);
  await new Promise((resolve) => setTimeout(resolve, 300));
  await server.stop('gain.wav');
  const wav = readWav(server.recording);
  const seconds = wav.left.length / wav.rate;
  const early = bandLevel(wav, 900, 1100, 0.1, 0.4);
  const late = bandLevel(wav, 900, 1100, seconds - 0.25, seconds);
  assert.ok(Math.abs(early - late - 10) < 1, `tone ${early.toFixed(1)} dB, then ${late.toFixed(1)} dB`);
});

test('a page of another origin cannot drive the engine', { timeout: 20000 }, async (t) => {
  const server = await Server.start();
  const reply = await fetch(`${server.origin}/play`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ albumDirectory: DEMO_ALBUM() }),
  });
  assert.equal(await reply.text(), `Playing ${DEMO_ALBUM()}`);
  const foreign = createServer((request, response) => {
    response.setHeader('Content-Type', 'text/html');
    response.end(`<!doctype html><body><script>
      fetch('${server.origin}/pause', {method: 'POST', mode: 'no-cors', body: 'x'});
      fetch('${server.origin}/engineUpdate', {method: 'POST', headers: {'Content-Type': 'application/json'},
            body: JSON.stringify({update: 'V', value: 9})}).catch(() => {});
      const image = new Image(); image.src = '${server.origin}/pause';
    </script></body>`);
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  const context = await browser.newContext();
  t.after(async () => {
    await context.close();
    foreign.close();
    await server.stop();
    server.cleanup();
  });
  const page = await context.newPage();
  const refused = [];
  page.on('response', (response) => {
    if (response.url().startsWith(server.origin)) refused.push(response.status());
  });
  await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
  // The JSON post is stopped at its preflight, which the browser does not report; the other two
  // reach the server and are refused.
  await until(() => refused.length >= 2, `the requests to be answered (${refused})`);
  assert.deepEqual(refused, [403, 403]);
  const status = await server.status();
  assert.equal(status.playing, true, 'still playing');
  assert.equal(status.velocity, 0, 'no velocity reading arrived');
});

test('a typo in the album path is caught before it stops the music', { timeout: 30000 }, async (t) => {
  const { server, page, problems } = await panelWithAlbum(t);
  await until(async () => (await state(page, 'drums.wav')) === 'Playing', 'playback');
  const typo = `${DEMO_ALBUM()}x`;
  await page.fill('#album-path', typo);
  await page.click('#play');
  await until(async () => (await page.textContent('#result')).startsWith('Not loaded'), 'the refusal');
  assert.equal(await page.textContent('#result'), `Not loaded: 1 error in ${typo} (Night Walk keeps playing)`);
  const findings = await page.locator('#check-findings li').allTextContents();
  assert.equal(findings.length, 1);
  assert.match(findings[0], /^error: /);
  assert.ok(await page.isVisible('#confirm-load'), 'loading anyway is offered');
  assert.equal(await page.textContent('#confirm-load'), 'Load anyway (stops Night Walk)');
  // Still playing, with the same album, and still heard.
  await new Promise((resolve) => setTimeout(resolve, 2500));
  const status = await server.status();
  assert.equal(status.playing, true);
  assert.equal(status.album, 'Night Walk');
  assert.equal(await page.locator('[data-track]').count(), 9);
  await page.screenshot({ path: artifactPath('typo-refused.png'), fullPage: true });
  await server.stop('typo.wav');
  const wav = readWav(server.recording);
  const seconds = wav.left.length / wav.rate;
  // The drums' two-second loop as loud in its last pass as in its first.
  const first = bandLevel(wav, DRUMS[0], DRUMS[1], 0.1, 2.1);
  const last = bandLevel(wav, DRUMS[0], DRUMS[1], seconds - 2.0, seconds);
  assert.ok(last > first - 6, `the drums still play at the end (${first.toFixed(1)} dB, then ${last.toFixed(1)} dB)`);
  assert.deepEqual(problems, []);
});

test("a leader's triggers are shown in words, the one that fired marked, as the recording hears it", { timeout: 30000 }, async (t) => {
  const { server, page, loadedAt } = await panelWithAlbum(t);
  const drums = trackRow(page, 'drums.wav');
  assert.deepEqual(await drums.locator('.trigger .trigger-words').allTextContents(), [
    '#1 at 0.000 s (frame 0) → group 0 (Drums): always',
    '#2 at 0.000 s (frame 0) → group 1 (Bass): velocity 1-8 m/s',
    '#3 at 0.000 s (frame 0) → group 2 (Pad): loop 1 or later',
    '#4 at 0.000 s (frame 0) → group 3 (Shaker, Drone): always',
  ]);
  const bass = trackRow(page, 'bass.wav');
  await until(async () => (await bass.locator('.reason').textContent()) === 'waiting for Drums trigger #2 (velocity 1-8 m/s)',
    'the bass to say what it waits for');
  // The drums restart every 2 s: by the first restart #1 has fired and #2 (velocity 0) has not.
  const second = drums.locator('.trigger[data-trigger="1"]');
  await until(async () => (await drums.locator('.trigger[data-trigger="0"]').getAttribute('data-fired-count')) !== null,
    'the first loop restart', 4000);
  assert.equal(await second.getAttribute('data-fired-count'), null);
  assert.equal(await second.locator('.fired').textContent(), 'not fired yet');
  await page.locator('#velocity-value').fill('1.5');
  const velocitySet = Date.now();
  await until(async () => (await second.getAttribute('data-fired-count')) === '1', 'trigger #2 to fire', 4000);
  const firedAt = Number(await second.getAttribute('data-fired-at'));
  assert.ok(firedAt >= velocitySet - 100, 'it fired after the velocity was in its range');
  assert.ok(await second.evaluate((item) => item.classList.contains('just-fired')), 'the trigger that just fired is marked');
  assert.match(await second.locator('.fired').textContent(), /^fired \d+\.\d s ago, loop \d+ \(1×\)$/);
  await until(async () => (await state(page, 'bass.wav')) === 'Playing', 'the bass to play');
  assert.equal(await bass.locator('.reason').textContent(), '');
  await page.screenshot({ path: artifactPath('trigger-fired.png'), fullPage: true });
  await new Promise((resolve) => setTimeout(resolve, 800));
  // The recording: no bass before the velocity came into range, bass after the trigger fired.
  await recordedRise(server, 'trigger.wav', BASS, Math.max(0.3, (velocitySet - loadedAt) / 1000 - 0.3));
});

test('a track silent because of its plug-in says why, and the reason goes when the gate opens', { timeout: 30000 }, async (t) => {
  const { page } = await panelWithAlbum(t);
  const shaker = trackRow(page, 'shaker.wav');
  await until(async () => (await state(page, 'shaker.wav')) === 'Playing', 'the shaker to be triggered', 4000);
  await until(async () => (await shaker.locator('.reason').textContent()) === 'gated: acceleration 0 < 1.5', 'the reason');
  assert.equal(await level(page, 'shaker.wav'), -Infinity);
  assert.ok(await shaker.evaluate((row) => row.classList.contains('gated')));
  await page.locator('#acceleration-value').fill('3');
  await until(async () => (await shaker.locator('.reason').textContent()) === '', 'the gate to open');
  await until(async () => (await level(page, 'shaker.wav')) > -60, 'the shaker to be heard', 3000);
});

test('inputs refuse what the engine should not take and say why; a click the server missed says so', { timeout: 30000 }, async (t) => {
  const { server, page } = await panelWithAlbum(t);
  const cases = [
    ['#velocity-value', '#velocity-reason', '500', 'velocity 500 m/s is above 100 m/s'],
    ['#velocity-value', '#velocity-reason', '-5', 'velocity -5 m/s is negative'],
    ['#acceleration-value', '#acceleration-reason', '101', 'acceleration 101 m/s^2 is above 100 m/s^2'],
  ];
  for (const [field, reason, value, text] of cases) {
    await page.locator(field).fill(value);
    await until(async () => (await page.textContent(reason)) === text, `the refusal of ${value}`);
    assert.ok(await page.isVisible(reason));
    assert.equal(await page.locator(field).getAttribute('aria-invalid'), 'true');
  }
  const status = await server.status();
  assert.equal(status.velocity, 0, 'no refused velocity reached the engine');
  assert.equal(status.acceleration, 0);
  await page.screenshot({ path: artifactPath('input-refused.png'), fullPage: true });
  // An accepted value clears the reason.
  await page.locator('#velocity-value').fill('3');
  await until(async () => !(await page.isVisible('#velocity-reason')), 'the reason to go');
  assert.equal((await server.status()).velocity, 3);
  // A rule the engine cannot take: a gain that is not a number never leaves the panel.
  const gain = trackRow(page, 'shaker.wav').locator('input[data-rule="gain"]');
  await gain.fill('');
  await gain.press('Enter');
  await until(async () => (await trackRow(page, 'shaker.wav').locator('.refusal').textContent()) === 'gain needs numbers',
    'the gain refusal');
  await server.stop();
  await page.click('#pause');
  await until(async () => (await page.textContent('#result')).startsWith('Pause failed: the server did not answer'),
    'the lost click to be reported');
});
