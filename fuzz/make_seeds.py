#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: OUT/<target>/<name>, a few small inputs each.

    fuzz/make_seeds.py OUT

The seeds are made here rather than kept as files so that each says what it is. Real-world inputs
(../shared/testdata) are read in place by fuzz/run, not copied.
"""
import math
import pathlib
import struct
import sys

SOURCE = pathlib.Path(__file__).resolve().parent.parent


def frame(payload: bytes) -> bytes:
    """A length-prefixed frame: 4-byte big-endian length, then the payload."""
    return struct.pack(">I", len(payload)) + payload


# --- description ---------------------------------------------------------------------------
DESCRIPTION = {
    "minimal": b'{"version": 1, "albumName": "A", "numTracks": 0, "sampleRate": 48000, "format": 1,'
               b' "type": "wav", "bitDepth": 16, "tracks": []}',
    "tracks": b'''{"version": 1, "albumName": "Demo", "numTracks": 2, "sampleRate": 48000, "format": 1,
 "type": "wav", "bitDepth": 16,
 "tracks": [
  {"fileName": "lead.wav", "displayName": "Lead", "trackType": "Leader", "start": true,
   "groupIds": [1], "plugIns": ["Gain"]},
  {"fileName": "shaker.wav", "displayName": "Shaker", "trackType": "Sensor", "trigger": "Acceleration",
   "holdTime": 2.5, "groupIds": [2], "syncTriggers": [{"pos": 48000, "groupId": 1}]}],
 "locations": [{"id": 1, "longitude": 3.5, "latitude": 46.1, "radius": 20}]}''',
    "cut-escape": b'{"albumName":"\\u1',
    "bad-number": b'{"version": 1, "sampleRate": 1e400}',
}

# --- IPC frames (protobuf Request messages) ------------------------------------------------


def varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def field_bytes(number: int, data: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(data)) + data


def field_varint(number: int, value: int) -> bytes:
    return varint(number << 3) + varint(value)


def field_float(number: int, value: float) -> bytes:
    return varint(number << 3 | 5) + struct.pack("<f", value)


IPC_REQUESTS = {
    "pause": field_bytes(1, field_varint(1, 1)),
    "resume": field_bytes(1, b""),
    "velocity": field_bytes(2, field_varint(1, 1) + field_float(2, 3.5)),
    "location": field_bytes(2, field_varint(1, 2) + field_float(2, -118.25) + field_float(3, 34.05)),
    "update": field_bytes(3, field_varint(1, 7) + field_float(2, 0.5) + field_float(3, 1.0) + field_bytes(4, b"lead.wav")),
    "settings": field_bytes(4, field_varint(1, 2) + field_float(2, 1.0) + field_bytes(4, b"pad.wav")),
    "meter": field_bytes(5, field_bytes(1, b"lead.wav")),
    "album": field_bytes(6, field_bytes(1, b"/tmp/album")),
    "unknown-field": field_bytes(9, b"xyz") + field_bytes(1, b""),
}
IPC = {name: frame(payload) for name, payload in IPC_REQUESTS.items()}
IPC["stream"] = b"".join(IPC.values())
IPC["too-big"] = struct.pack(">I", 2000) + b"x" * 2000 + IPC["pause"]
IPC["corrupt-header"] = struct.pack(">I", 1 << 30) + IPC["velocity"]

# --- OSC packets ---------------------------------------------------------------------------


def osc_string(text: str) -> bytes:
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def osc_message(address: str, *arguments) -> bytes:
    tags, data = ",", b""
    for argument in arguments:
        if isinstance(argument, float):
            tags += "f"
            data += struct.pack(">f", argument)
        elif isinstance(argument, int):
            tags += "i"
            data += struct.pack(">i", argument)
        elif isinstance(argument, str):
            tags += "s"
            data += osc_string(argument)
    return osc_string(address) + osc_string(tags) + data


def osc_bundle(*messages: bytes) -> bytes:
    return b"#bundle\0" + struct.pack(">Q", 1) + b"".join(struct.pack(">i", len(m)) + m for m in messages)


OSC = {
    "velocity": osc_message("/sorvane/velocity", 1.5),
    "nan": osc_message("/sorvane/velocity", math.nan),
    "location": osc_message("/sorvane/location", 34.05, -118.25),
    "accel": osc_message("/sorvane/accel", 0.8),
    "pause": osc_message("/sorvane/pause"),
    "meter": osc_message("/sorvane/meter", "lead.wav"),
    "update": osc_message("/sorvane/update", "lead.wav", 7, 0.5, 1.0),
    "mapped": osc_message("/c", 1.0, 2.0, 9.8),
    "mapped-location": osc_message("/a", 34.0, -118.0),
    "unknown": osc_message("/nowhere", 1),
    "bundle": osc_bundle(osc_message("/a", 1.0, 2.0), osc_bundle(osc_message("/b", 3.0))),
}

# --- OSC maps ------------------------------------------------------------------------------
OSC_MAP = {
    "every-kind": b"# comment\n/speed velocity 0 3.6\n/acc acceleration 1\n"
                  b"/accelerometer acceleration 0 1 2 minus-gravity\n/acc3 acceleration 0 1 2 0.5\n"
                  b"/gps location 0 1\n\n",
    "bad-kind": b"/x speed 0\n",
    "bad-index": b"/x velocity 256\n",
    "reserved": b"/sorvane/velocity velocity 0\n",
    "crlf": b"/gps location 0 1\r\n/v velocity 2 1e3\r\n",
}
for example in sorted((SOURCE / "examples").glob("*.oscmap")):
    OSC_MAP["example-" + example.stem] = example.read_bytes()

# --- GPX files -----------------------------------------------------------------------------


def gpx(points: str, root: str = 'gpx version="1.1" creator="seed" xmlns="http://www.topografix.com/GPX/1/1"',
        close: str = "gpx") -> bytes:
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<{root}>\n<trk><name>walk</name>\n{points}\n</trk>\n'
            f"</{close}>\n").encode()


def trkpt(lat: float, lon: float, time: str, prefix: str = "") -> str:
    return f'<{prefix}trkpt lat="{lat}" lon="{lon}"><{prefix}ele>290</{prefix}ele><{prefix}time>{time}</{prefix}time></{prefix}trkpt>'


SEGMENT = "<trkseg>\n" + "\n".join(
    trkpt(45.7 + k * 0.0001, 14.4 + k * 0.0002, f"2010-08-05T14:23:{k * 5:02d}Z") for k in range(4)) + "\n</trkseg>"
GPX = {
    "one-segment": gpx(SEGMENT),
    "two-segments": gpx(SEGMENT + "\n<trkseg>\n" + trkpt(45.8, 14.5, "2010-08-05T15:00:00.250+01:00") + "\n</trkseg>"),
    "gpx-1-0": gpx(SEGMENT, root='gpx version="1.0" xmlns="http://www.topografix.com/GPX/1/0"'),
    "prefixed": gpx("<g:trkseg>" + trkpt(1.5, 2.5, "2020-01-01T00:00:00Z", "g:") + "</g:trkseg>",
                    root='g:gpx xmlns:g="http://www.topografix.com/GPX/1/1"', close="g:gpx").replace(
        b"<trk>", b"<g:trk>").replace(b"</trk>", b"</g:trk>"),
    "no-time": gpx('<trkseg><trkpt lat="1" lon="2"/></trkseg>'),
    "bad-lat": gpx("<trkseg>" + trkpt(91.0, 2.0, "2020-01-01T00:00:00Z") + "</trkseg>"),
    "backwards": gpx("<trkseg>" + trkpt(1, 2, "2020-01-01T00:00:10Z") + trkpt(1, 2, "2020-01-01T00:00:00Z") + "</trkseg>"),
    "not-gpx": b"<kml><Document/></kml>",
    "malformed": b"<gpx><trk><trkseg><trkpt lat='1'",
    "bom": b"\xef\xbb\xbf" + gpx(SEGMENT),
}

# --- text traces ---------------------------------------------------------------------------
TRACE = {
    "every-command": b"# a walk\n0 loc 34.04 -118.26\n0 accel 0.5\n1.5 vel 1.2  # walking\n2 p\n3 r\n"
                     b"4 update lead.wav 7 0.5 1\n5 setting pad.wav 0x2 1 0\n9 end\n10 vel 3\n",
    "bad-time": b"-1 vel 2\n",
    "backwards": b"5 vel 1\n4 vel 2\n",
    "unknown": b"0 jump 3\n",
    "sample-rate": b"0 s 44100\n",
    "tabs-crlf": b"0\tvel\t1\r\n1.25 accel 2e0\r\n",
}
for example in sorted((SOURCE / "examples").glob("*.trace")):
    TRACE["example-" + example.stem] = example.read_bytes()

# --- gpsd report streams -------------------------------------------------------------------
TPV = ('{"class":"TPV","device":"/dev/ttyUSB0","mode":%d,"time":"2026-12-18T09:56:%02d.250Z",'
       '"lat":46.0%d,"lon":14.5,"speed":%s}')
GPSD = {
    "session": ('{"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14}\n'
                '{"class":"DEVICES","devices":[{"class":"DEVICE","path":"/dev/ttyUSB0","activated":"2026-12-18T09:56:40.000Z"}]}\n'
                '{"class":"WATCH","enable":true,"json":true}\n'
                + "\n".join(TPV % (3, k, k, "1.25") for k in range(5)) + "\n"
                '{"class":"SKY","satellites":[{"PRN":5,"used":true}]}\n').encode(),
    "no-speed": "\n".join(
        '{"class":"TPV","mode":2,"time":"2026-12-18T09:56:%02dZ","lat":46.0%d,"lon":14.5}' % (k, k)
        for k in range(4)).encode() + b"\n",
    "lost-fix": (TPV % (3, 1, 1, "2") + "\n" + '{"class":"TPV","mode":1}\n' + TPV % (3, 3, 3, "2") + "\n").encode(),
    "backwards": (TPV % (3, 9, 1, "1") + "\n" + TPV % (3, 2, 2, "1") + "\n").encode(),
    "odd-speeds": (TPV % (3, 1, 1, "-1") + "\n" + TPV % (3, 2, 2, "1e308") + "\n").encode(),
    "bad-time": b'{"class":"TPV","mode":3,"time":"yesterday","lat":1,"lon":2}\n',
    "not-json": b'{"class":"TPV",\n',
}

# --- WAV files -----------------------------------------------------------------------------


def chunk(kind: bytes, body: bytes, size: int | None = None, big: bool = False) -> bytes:
    length = len(body) if size is None else size
    return kind + struct.pack(">I" if big else "<I", length) + body + (b"\0" if len(body) % 2 else b"")


def fmt_body(tag: int, channels: int, rate: int, bits: int, extensible: bool = False, big: bool = False) -> bytes:
    order = ">" if big else "<"
    align = channels * bits // 8
    body = struct.pack(order + "HHIIHH", 0xFFFE if extensible else tag, channels, rate, rate * align, align, bits)
    if extensible:
        guid = struct.pack("<H", tag) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        body += struct.pack("<HHI", 22, bits, 3) + guid
    return body


def riff(chunks: bytes, kind: bytes = b"RIFF", size: int | None = None, big: bool = False) -> bytes:
    return kind + struct.pack(">I" if big else "<I", 4 + len(chunks) if size is None else size) + b"WAVE" + chunks


PCM16 = struct.pack("<8h", 0, 1000, -1000, 32767, -32768, 5, -5, 0)
FLOAT = struct.pack("<4f", 0.0, 0.5, -0.5, math.nan)
WAV = {
    "pcm16-stereo": riff(chunk(b"fmt ", fmt_body(1, 2, 48000, 16)) + chunk(b"data", PCM16)),
    "pcm8-mono": riff(chunk(b"fmt ", fmt_body(1, 1, 8000, 8)) + chunk(b"data", bytes(range(0, 256, 16)))),
    "pcm24": riff(chunk(b"fmt ", fmt_body(1, 1, 44100, 24)) + chunk(b"data", b"\x01\x02\x03" * 5)),
    "float-extensible": riff(chunk(b"fmt ", fmt_body(3, 2, 44100, 32, extensible=True)) +
                             chunk(b"fact", struct.pack("<I", 2)) + chunk(b"data", FLOAT)),
    "junk-before-fmt": riff(chunk(b"JUNK", b"") * 8 + chunk(b"LIST", b"INFOIART\4\0\0\0seed") +
                            chunk(b"fmt ", fmt_body(1, 1, 22050, 16)) + chunk(b"data", PCM16)),
    "cut-short": riff(chunk(b"fmt ", fmt_body(1, 2, 48000, 16)) + chunk(b"data", PCM16, size=4000), size=5000),
    "unknown-size": riff(chunk(b"fmt ", fmt_body(1, 1, 48000, 16)) + chunk(b"data", PCM16, size=0xFFFFFFFF)),
    "odd-chunk": riff(chunk(b"fmt ", fmt_body(1, 1, 48000, 16)) + chunk(b"note", b"abc") + chunk(b"data", PCM16[:6])),
    "rifx": riff(chunk(b"fmt ", fmt_body(1, 1, 48000, 16, big=True), big=True) +
                 chunk(b"data", struct.pack(">4h", 1, 2, 3, 4), big=True), kind=b"RIFX", big=True),
    "rf64": b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" +
            chunk(b"ds64", struct.pack("<QQQI", 100, len(PCM16), 4, 0)) +
            chunk(b"fmt ", fmt_body(1, 1, 48000, 16)) + chunk(b"data", PCM16, size=0xFFFFFFFF),
    "alaw": riff(chunk(b"fmt ", fmt_body(6, 1, 8000, 8)) + chunk(b"data", b"\xd5\x55\x2a\xaa")),
    "no-data": riff(chunk(b"fmt ", fmt_body(1, 1, 48000, 16))),
}

# --- meter socket queries ------------------------------------------------------------------
METER = {
    "known": frame(b"a"),
    "several": frame(b"drums") + frame(b"a") + frame(b"nobody.wav") + frame(b"\0"),
    "empty-name": frame(b""),
    "utf8": frame("café.wav".encode()),
    "not-utf8": frame(b"a") + frame(b"\xff\xfe"),
    "too-big": frame(b"a") + struct.pack(">I", 1025) + b"x" * 1025,
    "cut": frame(b"drums") + b"\0\0\0\x09dru",
}

# --- HTTP requests to the REST server and the panel ------------------------------------------


def request(method: str, target: str, body: bytes = b"", headers: str = "", content_type: str | None = "application/json") -> bytes:
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:9744\r\n"
    if body or method == "POST":
        if content_type:
            head += f"Content-Type: {content_type}\r\n"
        head += f"Content-Length: {len(body)}\r\n"
    return (head + headers + "\r\n").encode() + body


HTTP = {
    "play": request("POST", "/play", b'{"albumDirectory":"/tmp/album"}'),
    "add-album-array": request("POST", "/addAlbum", b'["/tmp/album"]'),
    "pause": request("POST", "/pause"),
    "resume-get": request("GET", "/resume"),
    "engine-update": request("POST", "/engineUpdate", b'{"update":"Vel","value":2.5}'),
    "engine-location": request("POST", "/engineUpdate", b'{"update":"L","value":-118.24,"value2":34.06}'),
    "track-update": request("POST", "/trackUpdate", b'{"trackName":"a.wav","parameterId":1,"value":[1.0,0.0]}'),
    "setting-update": request("POST", "/trackSettingUpdate", b'{"trackName":"a.wav","parameterId":589824,"value":[0,3]}'),
    "track-meter": request("POST", "/trackMeter", b'{"trackName":"ab.wav"}'),
    "wrong-type": request("POST", "/engineUpdate", b"update=Vel", content_type="text/plain"),
    "bad-json": request("POST", "/engineUpdate", b'{"update":"Vel","value":1e39'),
    "panel": request("GET", "/ui"),
    "root": request("GET", "/"),
    "status": request("GET", "/status"),
    "album": request("GET", "/album"),
    "events": request("GET", "/events", headers="Accept: text/event-stream\r\n"),
    "asset": request("GET", "/ui/panel.js"),
    "foreign-origin": request("POST", "/pause", headers="Origin: http://evil.example\r\n"),
    "cross-site": request("GET", "/pause", headers="Sec-Fetch-Site: cross-site\r\n"),
    "chunked": b"POST /engineUpdate HTTP/1.1\r\nHost: 127.0.0.1:9744\r\nContent-Type: application/json\r\n"
               b"Transfer-Encoding: chunked\r\n\r\n1c\r\n{\"update\":\"Accel\",\"value\":1}\r\n0\r\n\r\n",
    "gzip": b"POST /pause HTTP/1.1\r\nHost: 127.0.0.1:9744\r\nTransfer-Encoding: gzip\r\n\r\n",
    "expect-continue": request("POST", "/pause", b"{}", headers="Expect: 100-continue\r\n"),
    "http-1-0": b"POST /pause HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
    "no-host": b"GET /status HTTP/1.1\r\n\r\n",
    "cut": b"POST /play HTTP/1.1\r\nHost: 127.0.0.1:9744\r\nContent-Length: 40\r\n\r\n{\"album",
}

TARGETS = {
    "description_fuzz": DESCRIPTION,
    "ipc_frame_fuzz": IPC,
    "osc_packet_fuzz": OSC,
    "osc_map_fuzz": OSC_MAP,
    "gpx_fuzz": GPX,
    "trace_fuzz": TRACE,
    "gpsd_report_fuzz": GPSD,
    "wav_fuzz": WAV,
    "meter_query_fuzz": METER,
    "http_fuzz": HTTP,
}


def main() -> int:
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} OUT", file=sys.stderr)
        return 2
    out = pathlib.Path(sys.argv[1])
    for target, seeds in TARGETS.items():
        directory = out / target
        directory.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (directory / name).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
