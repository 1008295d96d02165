// What the panel's browser tests share: the program serving on its port with a wav: recording,
// the browser, and reading the recording back.
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';


function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the tests are run by CTest, which sets it)`);
  return value;
}

export const CLI = () => required('SORVANE_CLI');
export const DEMO_ALBUM = () => required('SORVANE_DEMO_ALBUM');
export const ARTIFACTS = () => required('SORVANE_UI_ARTIFACTS');
export const CHROMIUM = process.env.SORVANE_CHROMIUM || '/usr/bin/chromium';

export async function until(condition, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The program in --serve mode, recording what it plays.
export class Server {
  static async start() {
    const dir = mkdtempSync(join(tmpdir(), 'sorvane-ui-'));
    const recording = join(dir, 'played.wav');
    // A free port of its own, announced on standard output, so that tests never meet another
    // program on the default one.
    const child = spawn(CLI(), ['--serve', '--port', '0'], {
      env: { ...process.env, SORVANE_AUDIO_OUTPUT: `wav:${recording}`, SORVANE_LOG: process.env.SORVANE_LOG || 'sorvane_cli=info' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    const origin = await until(() => {
      if (child.exitCode !== null) throw new Error(`the server ended: ${output}`);
      return /^Listening on (http:\/\/127\.0\.0\.1:\d+)\n/m.exec(output)?.[1];
    }, 'the server to listen');
    return new Server(child, dir, recording, () => output, origin);
  }

  constructor(child, dir, recording, output, origin) {
    this.origin = origin;
    this.child = child;
    this.dir = dir;
    this.recording = recording;
    this.output = output;
  }

  async status() {
    const response = await fetch(`${this.origin}/status`);
    return response.json();
  }

  // Ends the program; the recording is complete once it has gone. A copy is kept with the
  // screenshots, to be listened to.
  async stop(keepAs) {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const gone = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await gone;
    }
    if (keepAs) copyFileSync(this.recording, artifactPath(keepAs));
  }

  cleanup() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

const HERE = dirname(fileURLToPath(import.meta.url));
const VALIDATOR = join(HERE, '..', 'api', 'validate_replies.py');
const OPENAPI = join(HERE, '..', '..', '..', 'docs', 'openapi.yaml');
const PYTHON = process.env.SORVANE_PYTHON || '/usr/bin/python3';

// Every /api/ reply a page gets, as {method, path, status, body}, to be checked against
// docs/openapi.yaml by checkApiReplies.
export function recordApiReplies(page, origin) {
  const replies = [];
  page.on('response', (response) => {
    const url = new URL(response.url());
    if (url.origin !== origin || !url.pathname.startsWith('/api/')) return;
    replies.push(
      response.text().then(
        (body) => ({ method: response.request().method(), path: url.pathname, status: response.status(), body }),
        () => null,
      ),
    );
  });
  return replies;
}

// Validates the recorded replies against the API's document; throws with the validator's report.
export async function checkApiReplies(recorded, dir) {
  const replies = (await Promise.all(recorded)).filter((reply) => reply !== null);
  if (replies.length === 0) return 0;
  const file = join(dir, 'api-replies.jsonl');
  writeFileSync(file, replies.map((reply) => JSON.stringify(reply)).join('\n') + '\n');
  const run = spawnSync(PYTHON, [VALIDATOR, OPENAPI, file], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`/api/ replies do not match docs/openapi.yaml:\n${run.stdout}${run.stderr}`);
  return replies.length;
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'], headless: true });
}

export function artifactPath(name) {
  const dir = join(ARTIFACTS(), 'screenshots');
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

// A 32-bit float stereo WAV as its left channel and rate.
export function readWav(path) {
  const bytes = readFileSync(path);
  if (bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE') {
    throw new Error(`${path} is not a WAV file`);
  }
  let offset = 12;
  let rate = 0;
  let channels = 0;
  while (offset + 8 <= bytes.length) {
    const id = bytes.toString('latin1', offset, offset + 4);
    const size = bytes.readUInt32LE(offset + 4);
    const body = offset + 8;
    if (id === 'fmt ') {
      channels = bytes.readUInt16LE(body + 2);
      rate = bytes.readUInt32LE(body + 4);
    } else if (id === 'data') {
      const end = Math.min(bytes.length, body + size);
      const frames = Math.floor((end - body) / (4 * channels));
      const left = new Float32Array(frames);
      for (let i = 0; i < frames; i++) left[i] = bytes.readFloatLE(body + i * 4 * channels);
      return { rate, left };
    }
    offset = body + size + (size % 2);
  }
  throw new Error(`${path} has no data chunk`);
}

function fftMagnitudes(samples) {
  const n = samples.length;
  const re = Float64Array.from(samples, (s, i) => s * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / n)));
  const im = new Float64Array(n);
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const angle = (-2 * Math.PI) / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; k++) {
        const wr = Math.cos(angle * k);
        const wi = Math.sin(angle * k);
        const a = i + k;
        const b = a + len / 2;
        const tr = re[b] * wr - im[b] * wi;
        const ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
  return { re, im };
}

// Energy in dB of the band low..high Hz, averaged over 4096-sample windows from `from` to `to`
// seconds of the recording.
export function bandLevel(wav, low, high, from, to) {
  const size = 4096;
  let total = 0;
  let windows = 0;
  for (let start = Math.floor(from * wav.rate); start + size <= Math.min(wav.left.length, to * wav.rate); start += size) {
    const { re, im } = fftMagnitudes(wav.left.subarray(start, start + size));
    for (let bin = Math.ceil((low * size) / wav.rate); bin <= Math.floor((high * size) / wav.rate); bin++) {
      total += re[bin] * re[bin] + im[bin] * im[bin];
    }
    windows++;
  }
  if (windows === 0) throw new Error(`the recording has no audio from ${from} s to ${to} s`);
  return 10 * Math.log10(total / windows + 1e-20);
}

// An album of one looping leader, a 1 kHz tone through the Gain plug-in, in a new directory.
export function writeToneAlbum(parent) {
  const dir = join(parent, 'tone');
  mkdirSync(dir, { recursive: true });
  const rate = 48000;
  const frames = rate;
  const data = Buffer.alloc(frames * 8);
  for (let i = 0; i < frames; i++) {
    const sample = 0.5 * Math.sin((2 * Math.PI * 1000 * i) / rate);
    data.writeFloatLE(sample, i * 8);
    data.writeFloatLE(sample, i * 8 + 4);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20); // IEEE float
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 8, 28);
  header.writeUInt16LE(8, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(data.length, 40);
  writeFileSync(join(dir, 'tone.wav'), Buffer.concat([header, data]));
  writeFileSync(
    join(dir, 'tone.json'),
    JSON.stringify({
      version: 1, albumName: 'Tone', numTracks: 1, sampleRate: rate, format: 3, type: 'wav', bitDepth: 32,
      tracks: [{
        fileName: 'tone.wav', displayName: 'Tone', trackType: 'Leader', start: true, groupIds: [0],
        // It starts and restarts itself, as the demo's drums do.
        syncTriggers: [{ pos: 0, group_id: 0, conditions: [] }], plugIns: ['Gain'],
        parameters: { acceleration: { min_accel: [0, 0, 0], max_accel: [9.81, 9.81, 0], curve: 'Linear' }, gain: 0.0 },
      }],
    }),
  );
  return dir;
}
