#!/usr/bin/env python3
"""Noisy walks through the renderer and gpsd: how often places misfire and how far the velocity is off.

Makes the walks with a fixed seed: the shared walk cerknicko-jezero.gpx with its glitch removed
and interpolated to one fix a second, a straight walk at 1.4 m/s, 60 s of standing still, and a
step from standing to 1.4 m/s; albums with places of radius 30 m along the walk and one whose
edge the walk follows; the same walks under independent Gaussian noise of sigma metres east and
north (3, 5, 10) with one 30 s dropout. Renders each with sorvane_render (SORVANE_LOG debug lines
give every reading, its place and its velocity) and prints:

- spurious place entries per km (an entry the clean walk does not have, or a repeat of one it
  has), with margin 0 and with margins of twice and four times sigma, over --seeds noise seeds,
  and how many of them were at the place whose edge the walk follows;
- the velocity's RMS and 95th percentile error against the clean walk's, and the RMS against what
  the renderer makes of the clean walk (the noise's share alone);
- the lag to 90 % of a step from standing to 1.4 m/s (of the mean curve and per seed, 5 m noise);
- the largest speed standing still 60 s under 5 m noise, and a 1.4 m/s walk under 3 m noise
  against a [1, 8] window.

With --player, the same through gpsd: gpsbabel writes each walk as RMC sentences, their speed
field blanked (a receiver without Doppler speeds), gpsfake replays them sentence by sentence to
sorvane_cli --gpsd --computed-speed; place entries are the stings heard in the recording (one
sting track for every place), velocities come from the player's info line (at most one a second,
so the step, standing and walking runs are replayed at one fix a second). Straight walk only: the
real walk would take two hours a run.

Usage: bench/gps_walks.py --render build/sorvane_render/sorvane_render
       [--player build/sorvane_cli/sorvane_cli] [--gpx ../shared/testdata/gpx/cerknicko-jezero.gpx]
       [--work DIR] [--seeds N] [--gpsd-seeds N] [--jobs N]
"""
import argparse
import bisect
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave
import xml.etree.ElementTree as ET
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timezone

EARTH_M = 6371008.8
DEG_M = EARTH_M * math.pi / 180.0
GLITCH_M_S = 60.0
RADIUS_M = 30.0
RATE = 8000  # the albums' sample rate: the audio is not what is measured


def distance_m(a, b):
    la1, la2 = math.radians(a[0]), math.radians(b[0])
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin(math.radians(b[1] - a[1]) / 2) ** 2
    return 2 * EARTH_M * math.asin(math.sqrt(min(1.0, max(0.0, h))))


def offset(p, north_m, east_m):
    return (p[0] + north_m / DEG_M, p[1] + east_m / (DEG_M * math.cos(math.radians(p[0]))))


def read_gpx(path):
    points = []
    for element in ET.parse(path).iter():
        if element.tag.split('}')[-1] != 'trkpt':
            continue
        time = next((c.text for c in element if c.tag.split('}')[-1] == 'time'), None)
        seconds = datetime.fromisoformat(time.strip().replace('Z', '+00:00')).timestamp()
        points.append((seconds, float(element.get('lat')), float(element.get('lon'))))
    return points


def clean_real_walk(points):
    """Removes the glitches, then interpolates to 1 Hz. Returns [(t, lat, lon, speed)] from t = 0.

    A glitch is a point that is off the track: the legs to it and from it imply more than the
    bound while the track without it does not. Dropping only the point after a fast leg would
    keep the glitch itself and make the next legs fast instead."""
    kept = [points[0]]
    for p in points[1:]:
        dt = p[0] - kept[-1][0]
        if dt <= 0:
            continue
        if distance_m(kept[-1][1:], p[1:]) / dt <= GLITCH_M_S:
            kept.append(p)
        elif len(kept) >= 2 and distance_m(kept[-2][1:], p[1:]) / (p[0] - kept[-2][0]) <= GLITCH_M_S:
            kept[-1] = p  # the last point kept was the glitch
    t0 = kept[0][0]
    walk = []
    for a, b in zip(kept, kept[1:]):
        dt = b[0] - a[0]
        speed = distance_m(a[1:], b[1:]) / dt
        for s in range(int(math.ceil(a[0] - t0)), int(math.ceil(b[0] - t0))):
            f = (s - (a[0] - t0)) / dt
            walk.append((float(s), a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2]), speed))
    last = kept[-1]
    walk.append((last[0] - t0, last[1], last[2], walk[-1][3] if walk else 0.0))
    return walk


def straight_walk(start, speed, seconds, still_first=0):
    walk = []
    for t in range(seconds + 1):
        moving = max(0, t - still_first)
        walk.append((float(t), *offset(start, speed * moving, 0.0), speed if t >= still_first else 0.0))
    return walk


def noisy(walk, sigma, seed, dropout_at=None):
    rng = random.Random(seed)
    out = []
    for t, lat, lon, v in walk:
        n, e = rng.gauss(0, sigma), rng.gauss(0, sigma)
        if dropout_at is not None and dropout_at <= t < dropout_at + 30:
            continue
        out.append((t, *offset((lat, lon), n, e), v))
    return out


def write_gpx(path, walk):
    with open(path, 'w') as f:
        f.write('<?xml version="1.0"?>\n<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>\n')
        for t, lat, lon, _ in walk:
            stamp = datetime.fromtimestamp(1281090000 + t, timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')
            f.write(f'<trkpt lat="{lat:.8f}" lon="{lon:.8f}"><time>{stamp}</time></trkpt>\n')
        f.write('</trkseg></trk></gpx>\n')


def write_album(directory, places):
    os.makedirs(directory, exist_ok=True)
    frames = RATE // 10
    with wave.open(os.path.join(directory, 'sting.wav'), 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b''.join(struct.pack('<hh', v, v) for v in
                               (int(8000 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(frames))))
    tracks = [{"fileName": "sting.wav", "displayName": "sting", "groupIds": [], "trackType": "Sensor",
               "trigger": "Geo", "locationIds": [pid for pid, _ in places]}]
    description = {"version": 1, "albumName": "walks", "numTracks": 1, "sampleRate": float(RATE), "format": 1,
                   "type": "wav", "bitDepth": 32, "tracks": tracks,
                   "locations": [{"locationId": pid, "latitude": p[0], "longitude": p[1], "radius": RADIUS_M / 1000}
                                 for pid, p in places]}
    with open(os.path.join(directory, os.path.basename(directory) + '.json'), 'w') as f:
        json.dump(description, f)


LINE = re.compile(r'At ([0-9.]+) s: (?:latitude \S+ longitude \S+ in (?:place (\d+)|no place)|velocity ([0-9.]+) m/s)')


def render(renderer, album, gpx, margin_m):
    """The place entries [(t, place)] and velocities [(t, m/s)] of one render."""
    env = dict(os.environ, SORVANE_LOG='sorvane_render=debug', SORVANE_LOG_STYLE='never')
    with tempfile.TemporaryDirectory(prefix='gps_walks.') as scratch:
        result = subprocess.run([renderer, album, '--trace', gpx, '-o', os.path.join(scratch, 'out.wav'),
                                 '--tail', '0', '-q', '--place-margin', str(margin_m)],
                                env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f'render failed: {result.stderr[-2000:]}')
    entries, velocities, place = [], [], None
    for line in result.stderr.splitlines():
        m = LINE.search(line.replace(',', ''))
        if not m:
            continue
        t = float(m.group(1))
        if m.group(3) is not None:
            velocities.append((t, float(m.group(3))))
        else:
            now = int(m.group(2)) if m.group(2) else None
            if now is not None and now != place:
                entries.append((t, now))
            place = now
    return entries, velocities


def spurious(clean_entries, noisy_entries, only=None):
    """Entries the clean walk does not have, or repeats of one it has; of place `only` if given."""
    clean, seen = Counter(p for _, p in clean_entries), Counter(p for _, p in noisy_entries)
    return sum(max(0, n - clean.get(p, 0)) for p, n in seen.items() if only is None or p == only)


def reference(velocities):
    """A step function of the filter's velocities: the one in force at each whole second."""
    by_second = {}
    for t, v in velocities:
        by_second[int(round(t))] = v
    return by_second


def velocity_errors(truth, velocities):
    """RMS and 95th percentile of velocity minus truth(t), over readings truth has a value for."""
    errors = [v - truth(t) for t, v in velocities if truth(t) is not None]
    if not errors:
        return float('nan'), float('nan'), 0
    rms = math.sqrt(sum(e * e for e in errors) / len(errors))
    p95 = sorted(abs(e) for e in errors)[int(0.95 * (len(errors) - 1))]
    return rms, p95, len(errors)


def walk_speed(walk):
    times = [w[0] for w in walk]
    return lambda t: walk[min(len(walk) - 1, bisect.bisect_left(times, t))][3]


def length_km(walk):
    return sum(distance_m(a[1:3], b[1:3]) for a, b in zip(walk, walk[1:])) / 1000


def places_along(walk, every_m):
    places, travelled, last = [], 0.0, walk[0]
    for w in walk[1:]:
        travelled += distance_m(last[1:3], w[1:3])
        last = w
        if travelled >= every_m:
            places.append((len(places) + 1, (w[1], w[2])))
            travelled = 0.0
    return places


EDGE_PLACE = 900
SIGMAS = (3.0, 5.0, 10.0)


def the_walks(gpx):
    real = clean_real_walk(read_gpx(gpx))
    start = (real[0][1], real[0][2])
    straight = straight_walk(start, 1.4, 900)
    # The place whose edge the walk follows: its centre 29 m east of the straight walk's middle,
    # so that the walk runs within 1.5 m inside its edge for 20 m.
    middle = straight[len(straight) // 2]
    edge_place = (EDGE_PLACE, offset((middle[1], middle[2]), 0, RADIUS_M - 1.0))
    return start, {
        'real walk': (real, places_along(real, 400)),
        'straight 1.4 m/s': (straight, places_along(straight, 150) + [edge_place]),
    }


def noisy_seed(sigma, k):
    return int(sigma * 100) + k


def dropout(walk):
    return walk[len(walk) // 3][0]


def render_table(args, work, walks, pool):
    print('Through the renderer (sorvane_render, every GPX point a reading):')
    print()
    print(f'| walk | sigma m | margin m | km x {args.seeds} seeds | clean entries | spurious entries | per km '
          f'| of which at the edge place | velocity RMS m/s | p95 m/s | RMS against the clean render m/s |')
    print('|---|---|---|---|---|---|---|---|---|---|---|')
    for name, (walk, places) in walks.items():
        album = os.path.join(work, re.sub(r'\W+', '_', name))
        write_album(album, places)
        km = length_km(walk)
        clean_gpx = os.path.join(work, album + '.clean.gpx')
        write_gpx(clean_gpx, walk)
        clean_entries, clean_v = render(args.render, album, clean_gpx, 0.0)
        truth = walk_speed(walk)
        rms, p95, _ = velocity_errors(truth, clean_v)
        print(f'| {name} | 0 | 0 | {km:.2f} | {len(clean_entries)} | 0 | 0 | 0 | {rms:.3f} | {p95:.3f} | 0 |')
        clean_at = reference(clean_v)
        jobs = []
        for sigma in SIGMAS:
            for k in range(args.seeds):
                gpx = os.path.join(work, f'{os.path.basename(album)}.{sigma:g}.{k}.gpx')
                write_gpx(gpx, noisy(walk, sigma, noisy_seed(sigma, k), dropout_at=dropout(walk)))
                for margin in (0.0, 2 * sigma, 4 * sigma):
                    jobs.append(((sigma, margin), pool.submit(render, args.render, album, gpx, margin)))
        for sigma in SIGMAS:
            for margin in (0.0, 2 * sigma, 4 * sigma):
                runs = [job.result() for key, job in jobs if key == (sigma, margin)]
                extra = sum(spurious(clean_entries, entries) for entries, _ in runs)
                edge = sum(spurious(clean_entries, entries, EDGE_PLACE) for entries, _ in runs)
                velocities = [v for _, vs in runs for v in vs]
                rms, p95, _ = velocity_errors(truth, velocities)
                rms_clean, _, _ = velocity_errors(lambda t: clean_at.get(int(round(t))), velocities)
                print(f'| {name} | {sigma:g} | {margin:g} | {km * args.seeds:.1f} | {len(clean_entries) * args.seeds} '
                      f'| {extra} | {extra / (km * args.seeds):.2f} | {edge} | {rms:.3f} | {p95:.3f} | {rms_clean:.3f} |',
                      flush=True)
    print()


def step_lag(step_runs):
    """The lag to 90 % of 1.4 m/s of the mean over runs of the velocity in force each second,
    counted from the step at 60 s, and each run's own lag."""
    sums, counts, own = [0.0] * 181, [0] * 181, []
    for velocities in step_runs:
        latest, by_second, reached = None, reference(velocities), None
        for s in range(181):
            latest = by_second.get(s, latest)
            if latest is not None:
                sums[s] += latest
                counts[s] += 1
                if reached is None and s >= 60 and latest >= 0.9 * 1.4:
                    reached = s - 60
        own.append(reached)
    mean = next((s - 60 for s in range(60, 181) if counts[s] and sums[s] / counts[s] >= 0.9 * 1.4), None)
    return mean, own


def first_open(velocities):
    return next((t for t, v in velocities if 1.0 <= v <= 8.0), None)


def still_and_moving(args, work, start, pool):
    album = os.path.join(work, 'nowhere')
    write_album(album, [(1, offset(start, 5000, 5000))])
    jobs = {'step': [], 'standing': [], 'walking': []}
    for seed in range(1, args.seeds + 1):
        for kind, walk, sigma, base in (('step', straight_walk(start, 1.4, 180, still_first=60), 5.0, 0),
                                        ('standing', straight_walk(start, 0.0, 60), 5.0, 1000),
                                        ('walking', straight_walk(start, 1.4, 180), 3.0, 2000)):
            gpx = os.path.join(work, f'{kind}.{seed}.gpx')
            write_gpx(gpx, noisy(walk, sigma, base + seed))
            jobs[kind].append(pool.submit(render, args.render, album, gpx, 0.0))
    runs = {kind: [job.result()[1] for job in futures] for kind, futures in jobs.items()}
    report_still_and_moving('the renderer', args.seeds, runs)


def report_still_and_moving(how, seeds, runs):
    mean, own = step_lag(runs['step'])
    standing_max = max([0.0] + [v for vs in runs['standing'] for _, v in vs])
    opened = sum(1 for vs in runs['standing'] if first_open(vs) is not None)
    walking = [v for vs in runs['walking'] for _, v in vs]
    inside = sum(1 for v in walking if 1.0 <= v <= 8.0)
    opens = [first_open(vs) for vs in runs['walking']]
    print(f'Through {how}, {seeds} seeds each:')
    print(f'- lag to 90 % of a 0 -> 1.4 m/s step under 5 m noise: {mean} s (mean curve); per seed {own}')
    print(f'- standing still 60 s under 5 m noise: largest speed {standing_max:.2f} m/s; a [1, 8] window '
          f'opened in {opened} of {len(runs["standing"])} runs')
    print(f'- walking 1.4 m/s under 3 m noise: {inside}/{len(walking)} velocity readings inside [1, 8]; '
          f'the window opened in {sum(o is not None for o in opens)} of {len(opens)} runs, first at '
          f'{[None if o is None else round(o) for o in opens]} s')
    print(flush=True)


# ---- through gpsd: gpsbabel makes RMC sentences, gpsfake replays them to the player ----

RMC_TIME = re.compile(r'^\$GPRMC,(\d\d)(\d\d)(\d\d(?:\.\d+)?),A,([0-9.]+),([NS]),([0-9.]+),([EW]),')
INFO = re.compile(r'At latitude (-?[0-9.]+), longitude (-?[0-9.]+): (?:speed ([0-9.]+) m/s computed|no speed)')
PACE_S = 0.12  # slower than the player's 10 readings a second, so each fix is a reading


def nmea_degrees(value, hemisphere):
    number = float(value)
    degrees = math.floor(number / 100) + math.fmod(number, 100) / 60
    return -degrees if hemisphere in 'SW' else degrees


def without_speed(sentence):
    """The RMC sentence with its speed field blanked and its checksum made again: a receiver
    without Doppler speeds."""
    fields = sentence.split('*')[0].split(',')
    fields[7] = ''
    body = ','.join(fields)
    checksum = 0
    for c in body[1:]:
        checksum ^= ord(c)
    return f'{body}*{checksum:02X}'


def rmc_fixes(gpx, scratch):
    """[(t, lat, lon, sentence)] of the walk as gpsbabel writes it, speeds blanked."""
    nmea = os.path.join(scratch, 'walk.nmea')
    subprocess.run(['gpsbabel', '-i', 'gpx', '-f', gpx, '-x', 'track,speed,fix=3d',
                    '-o', 'nmea,gprmc=1,gpgga=0,gpgsa=0,gpvtg=0', '-F', nmea], check=True, capture_output=True)
    fixes, first = [], None
    with open(nmea) as f:
        for line in f:
            m = RMC_TIME.match(line.strip())
            if not m:
                continue
            seconds = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
            first = seconds if first is None else first
            fixes.append((seconds - first, nmea_degrees(m.group(4), m.group(5)), nmea_degrees(m.group(6), m.group(7)),
                          without_speed(line.strip())))
    return fixes


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wav_onsets(path, block_s=0.01):
    """How many times the recording goes from silence to sound (RIFF, 16-bit or 32-bit float)."""
    with open(path, 'rb') as f:
        data = f.read()
    at, rate, channels, fmt, bits, samples = 12, 0, 0, 0, 0, b''
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack('<I', data[at + 4:at + 8])[0]
        if tag == b'fmt ':
            fmt, channels, rate = struct.unpack('<HHI', data[at + 8:at + 16])
            bits = struct.unpack('<H', data[at + 22:at + 24])[0]
        elif tag == b'data':
            samples = data[at + 8:at + 8 + size]
            break
        at += 8 + size + (size & 1)
    code, scale = ('f', 1.0) if fmt == 3 or (fmt == 0xFFFE and bits == 32) else ('h', 1 / 32768)
    values = memoryview(samples[:len(samples) - len(samples) % (bits // 8)]).cast(code)
    block = max(1, int(rate * block_s)) * channels
    onsets, sounding = 0, False
    for i in range(0, len(values) - block + 1, block):
        loud = max(abs(v) for v in values[i:i + block]) * scale > 0.01
        onsets += loud and not sounding
        sounding = loud
    return onsets


def through_gpsd(player, album, fixes, margin_m, scratch, pace_s=PACE_S):
    """Replays the fixes through gpsfake to the player. The stings heard and the velocities
    [(t, m/s)] of the player's info lines (at most one a second: every ~1/pace_s-th fix)."""
    port, wav = free_port(), os.path.join(scratch, 'out.wav')
    log = os.path.join(scratch, 'walk.log')
    with open(log, 'w') as f:
        f.write(''.join(fix[3] + '\r\n' for fix in fixes))
    fake = subprocess.Popen(['setsid', 'gpsfake', '-i', '-1', '-p', '-q', '-P', str(port), log],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=dict(os.environ, TMPDIR=scratch))
    env = dict(os.environ, SORVANE_AUDIO_OUTPUT='wav:' + wav, SORVANE_LOG='sorvane_cli::gpsd=info',
               SORVANE_LOG_STYLE='never')
    err = open(os.path.join(scratch, 'player.err'), 'w+')
    play = None
    try:
        prompts = 0

        def prompted():
            nonlocal prompts
            text = ''
            while 'gpsfake: line' not in text:
                char = fake.stdout.read(1)
                if not char:
                    sys.exit(f'gpsfake ended after {prompts} sentences')
                text = text + char if char != '\n' else ''
            prompts += 1

        prompted()  # gpsd is up and watching
        play = subprocess.Popen([player, '--album', album, '--gpsd', f'127.0.0.1:{port}', '--computed-speed',
                                 '--place-margin', str(margin_m)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=err, text=True, env=env)
        deadline = time.monotonic() + 20
        while 'Connected to gpsd' not in open(err.name).read():
            if time.monotonic() > deadline:
                sys.exit('the player did not connect: ' + open(err.name).read()[-2000:])
            time.sleep(0.05)
        time.sleep(0.5)
        for i in range(len(fixes)):
            if i:
                prompted()
            fake.stdin.write('\n')
            fake.stdin.flush()
            time.sleep(pace_s)
        time.sleep(0.5)
        play.stdin.write('stop\n')
        play.stdin.flush()
        play.wait(20)
    finally:
        if play and play.poll() is None:
            play.kill()
        os.killpg(fake.pid, signal.SIGKILL)
        fake.wait()
    err.seek(0)
    where = {(round(lat, 6), round(lon, 6)): t for t, lat, lon, _ in fixes}
    velocities = []
    for line in err:
        m = INFO.search(line)
        if m and m.group(3):
            lat, lon = float(m.group(1)), float(m.group(2))
            key = min(where, key=lambda k: (k[0] - lat) ** 2 + (k[1] - lon) ** 2)
            velocities.append((where[key], float(m.group(3))))
    err.close()
    return wav_onsets(wav), velocities


def gpsd_table(args, work, walks, start, pool):
    name, (walk, places) = 'straight 1.4 m/s', walks['straight 1.4 m/s']
    album = os.path.join(work, 'gpsd_straight')
    write_album(album, places)
    km = length_km(walk)
    seeds = args.gpsd_seeds

    def run(gpx_walk, tag, margins):
        scratch = tempfile.mkdtemp(prefix=f'{tag}.', dir=work)
        gpx = os.path.join(scratch, 'walk.gpx')
        write_gpx(gpx, gpx_walk)
        fixes = rmc_fixes(gpx, scratch)
        out = []
        for margin in margins:
            os.makedirs(os.path.join(scratch, f'm{margin:g}'), exist_ok=True)
            out.append(through_gpsd(args.player, album, fixes, margin, os.path.join(scratch, f'm{margin:g}')))
        return out

    print(f'Through gpsd (gpsbabel RMC sentences with the speed blanked, gpsfake one fix each {PACE_S} s, '
          f'sorvane_cli --gpsd --computed-speed; entries counted as stings in the recording, velocities '
          f'from the info line, at most one a second):')
    print()
    print(f'| walk | sigma m | margin m | km x {seeds} seeds | clean stings | spurious stings | per km '
          f'| velocity RMS m/s | p95 m/s | velocities |')
    print('|---|---|---|---|---|---|---|---|---|---|')
    [(clean, clean_v)] = run(walk, 'clean', [0.0])
    truth = walk_speed(walk)
    rms, p95, n = velocity_errors(truth, clean_v)
    print(f'| {name} | 0 | 0 | {km:.2f} | {clean} | 0 | 0 | {rms:.3f} | {p95:.3f} | {n} |', flush=True)
    jobs = {(sigma, k): pool.submit(run, noisy(walk, sigma, noisy_seed(sigma, k), dropout_at=dropout(walk)),
                                    f's{sigma:g}.{k}', [0.0, 2 * sigma])
            for sigma in SIGMAS for k in range(seeds)}
    for sigma in SIGMAS:
        for index, margin in enumerate((0.0, 2 * sigma)):
            runs = [jobs[(sigma, k)].result()[index] for k in range(seeds)]
            extra = sum(max(0, stings - clean) for stings, _ in runs)
            velocities = [v for _, vs in runs for v in vs]
            rms, p95, n = velocity_errors(truth, velocities)
            print(f'| {name} | {sigma:g} | {margin:g} | {km * seeds:.1f} | {clean * seeds} | {extra} '
                  f'| {extra / (km * seeds):.2f} | {rms:.3f} | {p95:.3f} | {n} |', flush=True)
    print()

    # Step, standing, walking, one fix a second so that each fix has its info line.
    nowhere = os.path.join(work, 'nowhere')
    write_album(nowhere, [(1, offset(start, 5000, 5000))])

    def slow(gpx_walk, tag):
        scratch = tempfile.mkdtemp(prefix=f'{tag}.', dir=work)
        gpx = os.path.join(scratch, 'walk.gpx')
        write_gpx(gpx, gpx_walk)
        return through_gpsd(args.player, nowhere, rmc_fixes(gpx, scratch), 0.0, scratch, pace_s=1.0)[1]

    kinds = {'step': (straight_walk(start, 1.4, 180, still_first=60), 5.0, 0),
             'standing': (straight_walk(start, 0.0, 60), 5.0, 1000),
             'walking': (straight_walk(start, 1.4, 180), 3.0, 2000)}
    futures = {kind: [pool.submit(slow, noisy(w, sigma, base + seed), f'{kind}.{seed}') for seed in range(1, seeds + 1)]
               for kind, (w, sigma, base) in kinds.items()}
    report_still_and_moving('gpsd (one fix a second)', seeds, {k: [f.result() for f in fs] for k, fs in futures.items()})


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--render', required=True, help='the sorvane_render program')
    parser.add_argument('--player', help='the sorvane_cli program: also replay through gpsfake (needs gpsd, '
                                         'gpsd-clients, gpsbabel)')
    parser.add_argument('--gpx', default=os.path.join(here, '..', '..', 'shared', 'testdata', 'gpx',
                                                      'cerknicko-jezero.gpx'))
    parser.add_argument('--work', default=None)
    parser.add_argument('--seeds', type=int, default=10, help='noise seeds per case through the renderer')
    parser.add_argument('--gpsd-seeds', type=int, default=2, help='noise seeds per case through gpsd')
    parser.add_argument('--jobs', type=int, default=3, help='renders or replays at once')
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix='gps_walks.')
    os.makedirs(work, exist_ok=True)
    print(f'work directory: {work}')
    print()
    start, walks = the_walks(args.gpx)
    with ThreadPoolExecutor(args.jobs) as pool:
        render_table(args, work, walks, pool)
        still_and_moving(args, work, start, pool)
        if args.player:
            for program in ('gpsd', 'gpsfake', 'gpsbabel', 'setsid'):
                if shutil.which(program) is None:
                    sys.exit(f'{program} is not installed: no replay through gpsd')
            gpsd_table(args, work, walks, start, pool)


if __name__ == '__main__':
    main()
