// The control panel in a real browser, against the real program: what an album author sees on
// the panel and what the program plays (its wav: recording).
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { artifactPath, bandLevel, DEMO_ALBUM, launchBrowser, readWav, Server, until, writeToneAlbum } from './harness.mjs';

// The demo album's parts by their bands (Hz).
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
async function panelWithAlbum(t, { viewport = { width: 1280, height: 900 }, album = () => DEMO_ALBUM(), tracks = 6 } = {}) {
  const server = await Server.start();
  const directory = album(server);
  const context = await browser.newContext({ viewport });
  t.after(async () => {
    await context.close();
    await server.stop();
    server.cleanup();
  });
  const page = await context.newPage();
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
  return { server, page, problems };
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
  assert.deepEqual(names, ['Drums', 'Bass', 'Pad', 'Shaker', 'Whoosh', 'Bells']);
  await until(async () => (await state(page, 'drums.wav')) === 'Playing', 'the drums to play');
  await until(async () => (await level(page, 'drums.wav')) > -60, 'a drums level');
  assert.equal(await page.textContent('#transport'), 'playing');
  // The last album is offered again on the next visit.
  await page.reload();
  assert.equal(await page.inputValue('#album-path'), DEMO_ALBUM());
  await page.waitForFunction(() => document.querySelectorAll('[data-track]').length === 6);
  await until(async () => (await level(page, 'drums.wav')) > -60, 'a drums level after reloading');
  await page.screenshot({ path: artifactPath('panel-desktop.png'), fullPage: true });

  await page.setViewportSize({ width: 390, height: 844 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the phone layout fits the screen's width (${overflow} px too wide)`);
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
