#!/usr/bin/env python3
"""Noisy walks through the renderer: how often places misfire and how far the velocity is off.

Makes the walks with a fixed seed: the shared walk cerknicko-jezero.gpx with its glitch removed
and interpolated to one fix a second, a straight walk at 1.4 m/s, 60 s of standing still, and a
step from standing to 1.4 m/s; albums with places of radius 30 m along the walk and one whose
edge the walk follows; the same walks under independent Gaussian noise of sigma metres east and
north (3, 5, 10) with one 30 s dropout. Renders each with sorvane_render (SORVANE_LOG debug lines
give every reading, its place and its velocity) and prints:

- spurious place entries per km (an entry the clean walk does not have, or a repeat of one it
  has), with margin 0 and with a margin of twice sigma;
- the velocity's RMS and 95th percentile error against the clean walk's;
- the lag to 90 % of a step from standing to 1.4 m/s (mean over seeds, 5 m noise);
- the largest speed standing still 60 s under 5 m noise, and the share of a 1.4 m/s walk under
  3 m noise inside a [1, 8] window.

Usage: bench/gps_walks.py --render build/sorvane_render/sorvane_render
       [--gpx ../shared/testdata/gpx/cerknicko-jezero.gpx] [--work DIR] [--seeds N]
"""
import argparse
import bisect
import json
import math
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import wave
import xml.etree.ElementTree as ET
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
    """Drops points implying more than the glitch bound, then interpolates to 1 Hz.
    Returns [(t, lat, lon, speed)] from t = 0."""
    kept = [points[0]]
    for p in points[1:]:
        dt = p[0] - kept[-1][0]
        if dt <= 0:
            continue
        if distance_m(kept[-1][1:], p[1:]) / dt > GLITCH_M_S:
            continue
        kept.append(p)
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


def render(renderer, album, gpx, margin_m, work):
    env = dict(os.environ, SORVANE_LOG='sorvane_render=debug', SORVANE_LOG_STYLE='never')
    out = os.path.join(work, 'out.wav')
    result = subprocess.run([renderer, album, '--trace', gpx, '-o', out, '--tail', '0', '-q',
                             '--place-margin', str(margin_m)], env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f'render failed: {result.stderr[-2000:]}')
    entries, velocities, place = [], [], None
    for line in result.stderr.splitlines():
        line = line.replace(',', '')
        m = LINE.search(line)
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


def spurious(clean_entries, noisy_entries):
    from collections import Counter
    clean, seen = Counter(p for _, p in clean_entries), Counter(p for _, p in noisy_entries)
    return sum(max(0, n - clean.get(p, 0)) for p, n in seen.items())


def velocity_errors(walk, velocities):
    times = [w[0] for w in walk]
    errors = []
    for t, v in velocities:
        i = min(len(walk) - 1, bisect.bisect_left(times, t))
        errors.append(v - walk[i][3])
    if not errors:
        return float('nan'), float('nan'), 0
    rms = math.sqrt(sum(e * e for e in errors) / len(errors))
    p95 = sorted(abs(e) for e in errors)[int(0.95 * (len(errors) - 1))]
    return rms, p95, len(errors)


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


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--render', required=True)
    parser.add_argument('--gpx', default=os.path.join(here, '..', '..', 'shared', 'testdata', 'gpx',
                                                      'cerknicko-jezero.gpx'))
    parser.add_argument('--work', default=None)
    parser.add_argument('--seeds', type=int, default=10)
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix='gps_walks.')
    os.makedirs(work, exist_ok=True)

    real = clean_real_walk(read_gpx(args.gpx))
    start = (real[0][1], real[0][2])
    straight = straight_walk(start, 1.4, 900)
    # The place whose edge the walk follows: its centre 29 m east of the straight walk's middle.
    middle = straight[len(straight) // 2]
    edge_place = (900, offset((middle[1], middle[2]), 0, RADIUS_M - 1.0))
    walks = {
        'real walk': (real, places_along(real, 400)),
        'straight 1.4 m/s': (straight, places_along(straight, 150) + [edge_place]),
    }
    print(f'work directory: {work}')
    print('| walk | km | sigma m | margin m | clean entries | spurious entries | per km | velocity RMS m/s | p95 m/s | velocities |')
    print('|---|---|---|---|---|---|---|---|---|---|')
    for name, (walk, places) in walks.items():
        album = os.path.join(work, re.sub(r'\W+', '_', name))
        write_album(album, places)
        km = length_km(walk)
        clean_gpx = os.path.join(work, 'clean.gpx')
        write_gpx(clean_gpx, walk)
        for margin in (0.0,):
            clean_entries, clean_v = render(args.render, album, clean_gpx, margin, work)
        rms, p95, n = velocity_errors(walk, clean_v)
        print(f'| {name} | {km:.2f} | 0 | 0 | {len(clean_entries)} | 0 | 0 | {rms:.3f} | {p95:.3f} | {n} |')
        for sigma in (3.0, 5.0, 10.0):
            gpx = os.path.join(work, 'noisy.gpx')
            write_gpx(gpx, noisy(walk, sigma, seed=int(sigma * 100), dropout_at=walk[len(walk) // 3][0]))
            for margin in (0.0, 2 * sigma):
                entries, velocities = render(args.render, album, gpx, margin, work)
                rms, p95, n = velocity_errors(walk, velocities)
                extra = spurious(clean_entries, entries)
                print(f'| {name} | {km:.2f} | {sigma:g} | {margin:g} | {len(clean_entries)} | {extra} | '
                      f'{extra / km:.2f} | {rms:.3f} | {p95:.3f} | {n} |', flush=True)

    # Lag, standing still, walking: a small album with one far place, several seeds.
    album = os.path.join(work, 'nowhere')
    write_album(album, [(1, offset(start, 5000, 5000))])
    step = straight_walk(start, 1.4, 180, still_first=60)
    sums = [0.0] * 181
    counts = [0] * 181
    standing_max, inside, total = 0.0, 0, 0
    for seed in range(1, args.seeds + 1):
        gpx = os.path.join(work, 'step.gpx')
        write_gpx(gpx, noisy(step, 5.0, seed))
        _, velocities = render(args.render, album, gpx, 0.0, work)
        latest = None
        by_second = dict((int(t), v) for t, v in velocities)
        for s in range(181):
            latest = by_second.get(s, latest)
            if latest is not None:
                sums[s] += latest
                counts[s] += 1
        write_gpx(gpx, noisy(straight_walk(start, 0.0, 60), 5.0, 1000 + seed))
        _, velocities = render(args.render, album, gpx, 0.0, work)
        standing_max = max([standing_max] + [v for _, v in velocities])
        write_gpx(gpx, noisy(straight_walk(start, 1.4, 180), 3.0, 2000 + seed))
        _, velocities = render(args.render, album, gpx, 0.0, work)
        for t, v in velocities:
            total += 1
            inside += 1.0 <= v <= 8.0
    lag = next((s - 60 for s in range(60, 181) if counts[s] and sums[s] / counts[s] >= 0.9 * 1.4), None)
    print()
    print(f'lag to 90 % of a 0 -> 1.4 m/s step under 5 m noise (mean of {args.seeds} seeds): {lag} s')
    print(f'standing still 60 s under 5 m noise, {args.seeds} seeds: largest speed {standing_max:.2f} m/s '
          f'({"never opens" if standing_max < 1.0 else "opens"} a [1, 8] window)')
    print(f'walking 1.4 m/s under 3 m noise, {args.seeds} seeds: {inside}/{total} velocity readings inside [1, 8]')


if __name__ == '__main__':
    main()
