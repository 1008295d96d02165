#!/usr/bin/env python3
"""A soak: one `sorvane_cli --serve` under mixed load for a while, then what it cost.

    bench/soak.py [--minutes N] [--cli PATH] [--report FILE]

The load, all at once for N minutes (default 60):
  - REST readings (/engineUpdate velocity, acceleration, location) and track updates;
  - meter reads (/trackMeter) one after another on one connection, each timed;
  - 8 event streams (GET /events) kept open, each read to the end of every event;
  - an OSC front end beside REST (--osc): readings and meter requests with their replies;
  - an album load every few seconds (/play through REST, and /sorvane/album through OSC), between
    two albums made here;
  - gpsd fixes at 5 Hz from a fake gpsd (its JSON protocol over TCP) that --gpsd connects to.
It reports the process's resident memory, threads and descriptors at the start and at the end
(and the highest seen), every error (failed requests, refused loads, lines on standard error,
streams that ended, reconnections to gpsd) and the worst meter-read latency. It never fails on
figures; it exits 1 only when the server could not be run or died.

Run it on cores of its own when something else measures speed: `taskset -c 9-14 bench/soak.py`.
"""
import argparse
import http.client
import json
import math
import os
import pathlib
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

HERE = pathlib.Path(__file__).resolve().parent
RATE = 48000


# --- albums --------------------------------------------------------------------------------

def write_tone(path, seconds, frequency, volume=0.1):
    frames = int(RATE * seconds)
    samples = bytearray()
    for n in range(frames):
        value = int(32767 * volume * math.sin(2 * math.pi * frequency * n / RATE))
        samples += struct.pack("<hh", value, value)
    with wave.open(str(path), "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(bytes(samples))


def make_album(directory, name, base):
    """A leader loop, a follower, a sensor track on acceleration and one at a place."""
    directory.mkdir(parents=True)
    for k, (file_name, seconds) in enumerate([("lead.wav", 2.0), ("bass.wav", 2.0), ("shaker.wav", 0.5), ("bells.wav", 1.0)]):
        write_tone(directory / file_name, seconds, base * (k + 1))
    description = {
        "version": 1, "albumName": name, "numTracks": 4, "sampleRate": RATE, "format": 1, "type": "wav",
        "bitDepth": 16,
        "locations": [{"locationId": 1, "longitude": 14.5, "latitude": 46.0, "radius": 0.2}],
        "tracks": [
            {"fileName": "lead.wav", "displayName": "Lead", "trackType": "Leader", "start": True, "groupIds": [0],
             "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []},
                              {"pos": 0, "group_id": 1, "conditions": [{"type": "Velocity", "value": [1.0, 8.0]}]}]},
            {"fileName": "bass.wav", "displayName": "Bass", "groupIds": [1]},
            {"fileName": "shaker.wav", "displayName": "Shaker", "trackType": "Sensor", "trigger": "LinearAcceleration",
             "groupIds": []},
            {"fileName": "bells.wav", "displayName": "Bells", "trackType": "Sensor", "trigger": "Geo",
             "groupIds": [], "locationIds": [1]},
        ],
    }
    (directory / f"{directory.name}.json").write_text(json.dumps(description))


# --- counters shared by the load threads -----------------------------------------------------

class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.errors = {}
        self.meter_latencies = []

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n

    def error(self, what, detail=""):
        with self.lock:
            entry = self.errors.setdefault(what, {"count": 0, "first": detail})
            entry["count"] += 1


# --- the fake gpsd -----------------------------------------------------------------------------

class FakeGpsd(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, tally, stop):
        self.tally = tally
        self.stop = stop
        super().__init__(("127.0.0.1", 0), GpsdSession)


class GpsdSession(socketserver.StreamRequestHandler):
    def handle(self):
        server = self.server
        server.tally.count("gpsd connections")
        self.wfile.write(b'{"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14}\n')
        self.request.settimeout(10)
        try:
            watch = self.rfile.readline()
        except OSError:
            watch = b""
        if not watch.startswith(b"?WATCH="):
            server.tally.error("gpsd client sent no WATCH", watch[:80].decode(errors="replace"))
            return
        self.wfile.write(b'{"class":"DEVICES","devices":[{"class":"DEVICE","path":"/dev/fake","driver":"NMEA0183"}]}\n')
        self.wfile.write(b'{"class":"WATCH","enable":true,"json":true}\n')
        k = 0
        while not server.stop.is_set():
            angle = k / 300.0
            now = time.time()
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + f".{int(now * 1000) % 1000:03d}Z"
            report = {"class": "TPV", "device": "/dev/fake", "mode": 3, "time": stamp,
                      "lat": 46.0 + 0.001 * math.sin(angle), "lon": 14.5 + 0.001 * math.cos(angle),
                      "speed": 1.5 + math.sin(angle * 7)}
            try:
                self.wfile.write((json.dumps(report) + "\n").encode())
                self.wfile.flush()
            except OSError:
                return
            server.tally.count("gpsd fixes sent")
            k += 1
            server.stop.wait(0.2)


# --- OSC -------------------------------------------------------------------------------------

def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def osc_message(address, *arguments):
    tags, data = ",", b""
    for argument in arguments:
        if isinstance(argument, float):
            tags, data = tags + "f", data + struct.pack(">f", argument)
        elif isinstance(argument, int):
            tags, data = tags + "i", data + struct.pack(">i", argument)
        else:
            tags, data = tags + "s", data + osc_string(argument)
    return osc_string(address) + osc_string(tags) + data


# --- the load --------------------------------------------------------------------------------

class Server:
    def __init__(self, port):
        self.port = port

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)


def post(connection, path, body):
    connection.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    response = connection.getresponse()
    return response.status, response.read()


def rest_updates(server, tally, stop):
    connection = server.connection()
    k = 0
    while not stop.is_set():
        k += 1
        bodies = [("/engineUpdate", {"update": "Vel", "value": 1.0 + (k % 50) / 10}),
                  ("/engineUpdate", {"update": "Accel", "value": (k % 30) / 10}),
                  ("/engineUpdate", {"update": "L", "value": 14.5, "value2": 46.0 + (k % 10) / 1000}),
                  ("/trackUpdate", {"trackName": "lead.wav", "parameterId": 1, "value": [1.0, 0.0]})]
        path, body = bodies[k % len(bodies)]
        try:
            status, reply = post(connection, path, body)
            tally.count("REST updates")
            # A track update between loads may find no such track: counted, not an error.
            if status != 200 and path != "/trackUpdate":
                tally.error(f"REST {path} status {status}", reply[:120].decode(errors="replace"))
        except (OSError, http.client.HTTPException) as failure:
            tally.error(f"REST {path} failed", repr(failure))
            connection.close()
            connection = server.connection()
        stop.wait(0.01)


def meter_reads(server, tally, stop):
    connection = server.connection()
    while not stop.is_set():
        started = time.perf_counter()
        try:
            status, reply = post(connection, "/trackMeter", {"trackName": "lead.wav"})
        except (OSError, http.client.HTTPException) as failure:
            tally.error("meter read failed", repr(failure))
            connection.close()
            connection = server.connection()
            continue
        elapsed = time.perf_counter() - started
        with tally.lock:
            tally.meter_latencies.append(elapsed)
        tally.count("meter reads")
        if status != 200:
            tally.error(f"meter read status {status}", reply[:120].decode(errors="replace"))
        elif b'"data":null' in reply:
            tally.count("meter reads without a meter (during a load)")
        stop.wait(0.005)


def event_stream(server, tally, stop, index, gaps):
    """Reads /events to the end of each event; notes the longest time between two."""
    while not stop.is_set():
        try:
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nAccept: text/event-stream\r\n\r\n".encode())
            reader = sock.makefile("rb")
            status_line = reader.readline()
            if b" 200 " not in status_line:
                tally.error("event stream refused", status_line[:80].decode(errors="replace"))
                sock.close()
                stop.wait(1)
                continue
            while reader.readline() not in (b"\r\n", b"\n", b""):
                pass
            tally.count("event streams opened")
            last = time.monotonic()
            while not stop.is_set():
                line = reader.readline()
                if not line:
                    if not stop.is_set():
                        tally.error("event stream ended by the server")
                    break
                if line.startswith(b"event: "):
                    now = time.monotonic()
                    gaps[index] = max(gaps[index], now - last)
                    last = now
                    tally.count("events " + line[7:].strip().decode(errors="replace"))
            sock.close()
        except OSError as failure:
            if not stop.is_set():
                tally.error("event stream failed", repr(failure))
                stop.wait(1)


def osc_load(osc_port, tally, stop):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.01)
    target = ("127.0.0.1", osc_port)
    k = 0
    while not stop.is_set():
        k += 1
        messages = [osc_message("/sorvane/velocity", 1.0 + (k % 40) / 10),
                    osc_message("/sorvane/acceleration", (k % 25) / 10),
                    osc_message("/sorvane/meter", "lead.wav")]
        sock.sendto(messages[k % 3], target)
        tally.count("OSC messages sent")
        try:
            while True:
                reply = sock.recv(65536)
                if reply.startswith(b"/sorvane/meter"):
                    tally.count("OSC meter replies")
        except (socket.timeout, BlockingIOError):
            pass
        stop.wait(0.005)


def album_loads(server, osc_port, albums, tally, stop, every):
    connection = server.connection()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    k = 0
    while not stop.wait(every):
        k += 1
        album = str(albums[k % 2])
        if k % 3 == 0:
            sock.sendto(osc_message("/sorvane/album", album), ("127.0.0.1", osc_port))
            tally.count("album loads through OSC")
            continue
        try:
            status, reply = post(connection, "/play", {"albumDirectory": album})
            tally.count("album loads through REST")
            if status != 200 or not reply.startswith(b"Playing"):
                tally.error(f"album load refused ({status})", reply[:120].decode(errors="replace"))
        except (OSError, http.client.HTTPException) as failure:
            tally.error("album load failed", repr(failure))
            connection.close()
            connection = server.connection()


# --- the process's resources -----------------------------------------------------------------

def resources(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    return {
        "rss_kib": int(fields["VmRSS"].split()[0]),
        "threads": int(fields["Threads"].strip()),
        "descriptors": len(os.listdir(f"/proc/{pid}/fd")),
    }


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for_line(path, prefix, process, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return None
        for line in path.read_text(errors="replace").splitlines():
            if line.startswith(prefix):
                return line
        time.sleep(0.05)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=60.0, help="how long the load runs (default 60)")
    parser.add_argument("--cli", default=str(HERE.parent / "build" / "sorvane_cli" / "sorvane_cli"),
                        help="the program (default build/sorvane_cli/sorvane_cli)")
    parser.add_argument("--load-every", type=float, default=4.0, help="seconds between album loads (default 4)")
    parser.add_argument("--report", help="also write the figures as JSON to this file")
    options = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="sorvane-soak-"))
    albums = [work / "album-a", work / "album-b"]
    make_album(albums[0], "Soak A", 220.0)
    make_album(albums[1], "Soak B", 330.0)

    tally = Tally()
    stop = threading.Event()
    gpsd = FakeGpsd(tally, stop)
    threading.Thread(target=gpsd.serve_forever, daemon=True).start()
    osc_port = free_udp_port()

    out_path, err_path = work / "server.out", work / "server.err"
    environment = dict(os.environ, SORVANE_AUDIO_OUTPUT="null")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        process = subprocess.Popen([options.cli, "--serve", "--port", "0", "--osc", str(osc_port),
                                    "--gpsd", f"127.0.0.1:{gpsd.server_address[1]}"],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=environment,
                                   # A shell without job control starts background commands with
                                   # SIGINT ignored; the server must get the default to be stopped.
                                   preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    listening = wait_for_line(out_path, "Listening on http://127.0.0.1:", process)
    if listening is None:
        print(f"soak: the server did not start:\n{err_path.read_text(errors='replace')}", file=sys.stderr)
        process.kill()
        return 1
    server = Server(int(listening.rsplit(":", 1)[1]))
    connection = server.connection()
    status, reply = post(connection, "/play", {"albumDirectory": str(albums[0])})
    if status != 200:
        print(f"soak: the first album did not load: {status} {reply!r}", file=sys.stderr)
        process.kill()
        return 1
    time.sleep(2)
    start = resources(process.pid)
    highest = dict(start)
    started = time.monotonic()

    gaps = [0.0] * 8
    threads = [threading.Thread(target=rest_updates, args=(server, tally, stop)),
               threading.Thread(target=meter_reads, args=(server, tally, stop)),
               threading.Thread(target=osc_load, args=(osc_port, tally, stop)),
               threading.Thread(target=album_loads, args=(server, osc_port, albums, tally, stop, options.load_every))]
    threads += [threading.Thread(target=event_stream, args=(server, tally, stop, k, gaps)) for k in range(8)]
    for thread in threads:
        thread.daemon = True
        thread.start()

    timeline = []
    died = False
    deadline = started + options.minutes * 60
    while time.monotonic() < deadline:
        time.sleep(min(10.0, max(0.0, deadline - time.monotonic())))
        if process.poll() is not None:
            died = True
            break
        sample = resources(process.pid)
        timeline.append({"seconds": round(time.monotonic() - started), **sample})
        if options.report:
            # What a run cut short leaves: the samples so far, with the counts and errors.
            with tally.lock:
                partial = {"partial": True, "start": start, "timeline": timeline, "counts": dict(tally.counts),
                           "errors": dict(tally.errors),
                           "worst_meter_read_ms": round(1000 * max(tally.meter_latencies, default=0), 3)}
            pathlib.Path(options.report).write_text(json.dumps(partial, indent=1))
        for key, value in sample.items():
            highest[key] = max(highest[key], value)
    stop.set()
    for thread in threads:
        thread.join(timeout=15)
    gpsd.shutdown()
    end = None if died else resources(process.pid)
    time.sleep(1)
    settled = None if died else resources(process.pid)

    exit_status = process.poll()
    if exit_status is None:
        process.send_signal(signal.SIGINT)
        try:
            exit_status = process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            exit_status = "killed after SIGINT did not end it in 10 s"
    stderr_lines = err_path.read_text(errors="replace").splitlines()
    # Lines the program writes by design when a load replaces the mixer (its old thread ends on
    # Kill or on its closed channels); every other line counts as an error. A repeat line belongs
    # to the line before it.
    expected_kinds = ("Mixer error executing messages: Mixer recieved kill message",
                      "Mixer error executing messages: receiving on an empty and disconnected channel")
    stderr_kinds = {}
    kind = None
    for line in stderr_lines:
        text = line.split("] ", 1)[-1]
        repeats = 1
        if text.startswith("(last message repeated ") and kind is not None:
            repeats = int(text.split()[3])
        else:
            kind = text
        stderr_kinds[kind] = stderr_kinds.get(kind, 0) + repeats
    unexpected = {k: n for k, n in stderr_kinds.items() if k not in expected_kinds}
    latencies = sorted(tally.meter_latencies)

    def quantile(q):
        return round(1000 * latencies[min(len(latencies) - 1, int(q * len(latencies)))], 3) if latencies else None

    report = {
        "minutes": round((time.monotonic() - started) / 60, 2),
        "start": start, "end": end, "end_after_1s_idle": settled, "highest": highest,
        "counts": tally.counts, "errors": tally.errors,
        "server_stderr_lines": len(stderr_lines), "server_stderr_by_message": stderr_kinds,
        "server_stderr_unexpected": unexpected,
        "meter_read_ms": {"worst": quantile(1.0), "p99": quantile(0.99), "median": quantile(0.5),
                          "reads": len(latencies)},
        "longest_gap_between_events_s": round(max(gaps), 3),
        "server_died": died, "server_exit": exit_status,
        "timeline": timeline,
    }
    for name, figures in (("start", start), ("end", end), ("highest", highest)):
        if figures:
            print(f"{name:8} RSS {figures['rss_kib'] / 1024:.1f} MiB, {figures['threads']} threads, "
                  f"{figures['descriptors']} descriptors")
    print(f"meter reads: {len(latencies)}, worst {report['meter_read_ms']['worst']} ms, "
          f"p99 {report['meter_read_ms']['p99']} ms, median {report['meter_read_ms']['median']} ms")
    print(f"longest gap between two events on a stream: {report['longest_gap_between_events_s']} s")
    for what, n in sorted(tally.counts.items()):
        print(f"  {what}: {n}")
    print(f"errors: {sum(e['count'] for e in tally.errors.values())}")
    for what, entry in sorted(tally.errors.items()):
        print(f"  {what}: {entry['count']} (first: {entry['first']})")
    print(f"server's standard error: {len(stderr_lines)} lines; by message (repeats counted):")
    for text, n in sorted(stderr_kinds.items(), key=lambda item: -item[1]):
        print(f"  {n:7} {'(on a mixer replaced by a load) ' if text in expected_kinds else ''}{text[:160]}")
    print(f"server exit: {exit_status}{' (it died during the run)' if died else ''}")
    if options.report:
        pathlib.Path(options.report).write_text(json.dumps(report, indent=1))
    return 1 if died else 0


if __name__ == "__main__":
    sys.exit(main())
