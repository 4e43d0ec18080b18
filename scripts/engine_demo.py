#!/usr/bin/env python3
"""A small controller of tarnel-audio: starts the engine with a rendezvous file in a temporary
folder, attaches, applies a document, starts its engine players, shows a live level meter line
while it records one stream output to a WAV file, prints the status with the loudness readings
and stops the engine. Standard library only."""

import argparse
import json
import math
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_DOCUMENT = os.path.join(ROOT, "examples", "tone_and_chime.json")
PACKET_HEADER = struct.Struct("<2sBBIIHHdII")  # magic, version, flags, seq, rate, ch, frames, ms, id, size
SILENT = 2


def make_chime(path):
    """One second of two struck notes, mono 48000 Hz 16-bit: the example's media file."""
    rate = 48000
    frames = bytearray()
    for i in range(rate):
        t = i / rate
        v = 0.0
        for start, f in ((0.0, 660.0), (0.5, 880.0)):
            if t >= start:
                u = t - start
                v += 0.35 * math.exp(-u * 5.0) * math.sin(2 * math.pi * f * u)
        frames += struct.pack("<h", int(max(-1.0, min(1.0, v)) * 32767))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def absolute_media(document, folder):
    """Player paths in the document are relative to the document's folder."""
    for player in document.get("players", []):
        file = player.get("file", {})
        path = file.get("path")
        if isinstance(path, str) and not os.path.isabs(path):
            file["path"] = os.path.normpath(os.path.join(folder, path))
            if not os.path.exists(file["path"]) and os.path.basename(path) == "chime.wav":
                make_chime(file["path"])


class Lines:
    """A control connection: one JSON object a line each way."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buffer = b""
        self.events = []

    def send(self, obj):
        self.sock.sendall(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def poll(self, timeout=0.0):
        """Reads what is waiting; returns the complete lines."""
        lines = []
        while True:
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if not ready:
                break
            data = self.sock.recv(65536)
            if not data:
                break
            self.buffer += data
            timeout = 0.0
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            lines.append(json.loads(line))
        return lines

    def reply(self, request_id, timeout=10.0):
        """The reply to a request; events that arrive meanwhile are kept."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.poll(0.05):
                if line.get("re") == request_id:
                    return line
                self.events.append(line)
        raise SystemExit(f"no reply to request {request_id}")


def stream_connection(port, ticket, members):
    sock = socket.create_connection(("127.0.0.1", port))
    hello = {"ticket": ticket}
    hello.update(members)
    sock.sendall(json.dumps(hello).encode() + b"\n")
    buffer = b""
    while b"\n" not in buffer:
        data = sock.recv(65536)
        if not data:
            raise SystemExit(f"the engine refused the {members['role']} connection")
        buffer += data
    line, rest = buffer.split(b"\n", 1)
    reply = json.loads(line)
    if not reply.get("ok"):
        raise SystemExit(f"the engine refused the {members['role']} connection: {reply}")
    sock.setblocking(False)
    return sock, rest


def meter_frames(buffer):
    """Cuts complete "TM" frames; returns ([entries per frame], rest)."""
    frames = []
    while len(buffer) >= 20:
        count = struct.unpack_from("<H", buffer, 16)[0]
        at = 20
        entries = []
        for _ in range(count):
            if len(buffer) < at + 8:
                return frames, buffer
            point, n, _flags = struct.unpack_from("<HBB", buffer, at)
            if len(buffer) < at + 8 + 8 * n:
                return frames, buffer
            peaks = [struct.unpack_from("<f", buffer, at + 8 + 8 * j)[0] for j in range(n)]
            entries.append((point, peaks))
            at += 8 + 8 * n
        frames.append(entries)
        buffer = buffer[at:]
    return frames, buffer


def bar(db, width=30):
    filled = int(round(max(0.0, min(1.0, (db + 60.0) / 60.0)) * width))
    return "#" * filled + "-" * (width - filled)


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/run",
        description="Builds tarnel-audio, starts it, applies a document and records one of its "
        "stream outputs to a WAV file while a level meter line runs.",
        epilog="To play another document: scripts/run --document path/to/document.json "
        "(player file paths in it are relative to the document's folder; --stream picks the "
        "stream output to record, by default the document's first one).",
    )
    parser.add_argument("--engine", help="the tarnel-audio program (default: the release build)")
    parser.add_argument("--document", default=DEFAULT_DOCUMENT, help="the document to apply")
    parser.add_argument("--stream", help="the stream output to record")
    parser.add_argument("--seconds", type=float, default=4.0, help="how long to record")
    parser.add_argument("--wav", default=os.path.join(ROOT, "build", "run", "stream.wav"),
                        help="the WAV file to write")
    args = parser.parse_args()

    engine = args.engine or os.path.join(ROOT, "build", "release", "audio", "tarnel-audio")
    with open(args.document) as f:
        document = json.load(f)
    absolute_media(document, os.path.dirname(os.path.abspath(args.document)))
    outputs = [o["id"] for o in document.get("streamOutputs", []) if "id" in o]
    stream = args.stream or (outputs[0] if outputs else None)
    if not stream:
        raise SystemExit("the document has no stream output to record")

    with tempfile.TemporaryDirectory(prefix="tarnel-run-") as folder:
        rendezvous = os.path.join(folder, "engine.json")
        process = subprocess.Popen([engine, "--rendezvous", rendezvous, "--linger-ms", "10000"],
                                   stderr=subprocess.PIPE, text=True)
        first = process.stderr.readline().strip()
        if not os.path.exists(rendezvous):
            raise SystemExit(f"the engine did not start: {first}")
        print(first)
        with open(rendezvous) as f:
            info = json.load(f)
        try:
            run(args, info, document, stream)
        finally:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.terminate()
                process.wait()
            for line in process.stderr.read().splitlines():
                print(line)


def run(args, info, document, stream):
    control = Lines(info["controlPort"])
    control.send({"op": "attach", "id": 1, "ticket": info["ticket"], "protocol": 1})
    attached = control.reply(1)
    engine = attached["engine"]
    print(f"attached: tarnel-audio {engine['version']} on {engine['platform']}, "
          f"{engine['sampleRate']} Hz, {engine['blockFrames']} frames a block")
    control.send({"op": "apply", "id": 2, "state": document})
    applied = control.reply(2)
    if not applied.get("ok"):
        raise SystemExit(f"the document was refused: {applied.get('error')}")
    for problem in applied.get("problems", []):
        print(f"problem: {problem.get('path')}: {problem.get('message')}")
    meters = applied.get("meters", {})
    request = 3
    for player in document.get("players", []):
        if player.get("mode") == "engine":
            control.send({"op": "transport", "id": request, "player": player["id"], "cmd": "play"})
            control.reply(request)
            request += 1

    sink, sink_bytes = stream_connection(info["streamPort"], info["ticket"],
                                         {"role": "sink", "stream": stream})
    meter, meter_bytes = stream_connection(info["streamPort"], info["ticket"],
                                           {"role": "meters", "hz": 15})
    # The program meter of the recorded output's mix, else every point.
    mix = next((o.get("from", {}).get("mix") for o in document.get("streamOutputs", [])
                if o.get("id") == stream), None)
    wanted = {v for k, v in meters.items() if mix and k.startswith(mix + "/") and "program" in k}

    os.makedirs(os.path.dirname(os.path.abspath(args.wav)), exist_ok=True)
    recording = None
    frames_written = 0
    recorded_rate = 48000
    momentary = None
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([sink, meter, control.sock], [], [], 0.05)
        if sink in ready:
            try:
                sink_bytes += sink.recv(1 << 20)
            except BlockingIOError:
                pass
            while len(sink_bytes) >= PACKET_HEADER.size:
                (_magic, _version, flags, _seq, rate, channels, frames, _ms, _sid,
                 size) = PACKET_HEADER.unpack_from(sink_bytes)
                if len(sink_bytes) < PACKET_HEADER.size + size:
                    break
                payload = sink_bytes[PACKET_HEADER.size:PACKET_HEADER.size + size]
                sink_bytes = sink_bytes[PACKET_HEADER.size + size:]
                if recording is None:
                    recording = wave.open(args.wav, "wb")
                    recording.setnchannels(channels)
                    recording.setsampwidth(2)
                    recording.setframerate(rate)
                    recorded_rate = rate
                if flags & SILENT:
                    samples = [0.0] * (channels * frames)
                else:
                    samples = struct.unpack(f"<{channels * frames}f", payload)
                recording.writeframes(struct.pack(
                    f"<{len(samples)}h", *(int(max(-1.0, min(1.0, s)) * 32767) for s in samples)))
                frames_written += frames
        if meter in ready:
            try:
                meter_bytes += meter.recv(1 << 16)
            except BlockingIOError:
                pass
            frames, meter_bytes = meter_frames(meter_bytes)
            if frames:
                peaks = [p for point, levels in frames[-1] if not wanted or point in wanted
                         for p in levels]
                level = max(peaks) if peaks else -120.0
                lufs = f"{momentary:6.1f} LUFS" if momentary is not None else "      LUFS"
                sys.stdout.write(f"\r{stream}: [{bar(level)}] {level:6.1f} dBFS peak  {lufs} ")
                sys.stdout.flush()
        if control.sock in ready:
            for line in control.poll():
                if line.get("ev") == "status":
                    readings = line["status"].get("loudness", {})
                    key = f"{mix}/program/bus:program"
                    if key in readings:
                        momentary = readings[key]["momentary"]
    print()
    if recording is not None:
        recording.close()
    print(f"recorded {frames_written / recorded_rate:.1f} s of \"{stream}\" to {args.wav}")

    control.send({"op": "status", "id": request})
    status = control.reply(request)["status"]
    print(f"status: revision {status['rev']}, DSP load {status['dspLoad']:.2f}, "
          f"{status['xruns']} xruns, {status['counters']['blocks']} blocks")
    for key, reading in status.get("loudness", {}).items():
        print(f"loudness {key}: momentary {reading['momentary']} LUFS, short-term "
              f"{reading['shortTerm']} LUFS, integrated {reading['integrated']} LUFS, "
              f"true peak {reading['truePeak']} dBTP")
    control.send({"op": "stop", "id": request + 1})
    control.reply(request + 1)
    sink.close()
    meter.close()


if __name__ == "__main__":
    main()
