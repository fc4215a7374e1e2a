#!/usr/bin/env python3
r"""Seeds a local database (trovex-testserver) with one function's line ranges and one queued
entry of three leaf frames, waits for frame-symbolizer to take it, and prints the stack-frame
documents and the queue as they stand then.

    build/symbolizer/trovex/testserver/trovex-testserver \
        --alias profiling-stackframes=profiling-stackframes \
        --alias profiling-sq-leafframes=profiling-sq-leafframes \
        --alias profiling-symbols-private=profiling-symbols-private \
        --alias profiling-returnpads-private=profiling-returnpads-private  # prints its URL
    build/symbolizer/frame-symbolizer -c symbolizer/examples/frame-symbolizer.yml \
        -E output.trovex.hosts=URL                                   # in a second shell
    scripts/seed-leaf-frames.py URL                                  # in a third
"""
import base64
import datetime
import ipaddress
import json
import sys
import time
import urllib.request

FILE_HI, FILE_LO = 0x0102030405060708, 0x1112131415161718
FRAMES = [0x1002, 0x1008, 0x3000]  # two inside main (lines 10 and 11), one unknown


def b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def file_bytes():
    return FILE_HI.to_bytes(8, "big") + FILE_LO.to_bytes(8, "big")


def frame_id(address):
    return b64(file_bytes() + address.to_bytes(8, "big"))


def range_ip(address):
    return ipaddress.IPv6Address(FILE_HI.to_bytes(8, "big") + address.to_bytes(8, "big")).compressed


def call(base, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as reply:
        return json.loads(reply.read() or b"null")


def rfc3339(when):
    return when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    base = sys.argv[1].rstrip("/")
    # main in a.c over [0x1000, 0x1010): line 10 from 0x1000, line 11 from 0x1004.
    call(base, "PUT", "/profiling-symbols-global/_doc/demo-main", {
        "Symbol.file.id": b64(file_bytes()),
        "Symbol.function.name": "main",
        "Symbol.file.name": "a.c",
        "Symbol.depth": 0,
        "Symbol.linetable.base": 0x1000,
        "Symbol.linetable.length": 0x10,
        "Symbol.linetable.offsets": "AAQ",
        "Symbol.linetable.lines": "Cgs",
        "Symbol.exec.pcrange": {"gte": range_ip(0x1000), "lt": range_ip(0x1010)},
    })
    past = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=10)
    call(base, "PUT", "/profiling-sq-leafframes/_doc/demo-entry", {
        "Stacktrace.frame.id": [frame_id(a) for a in FRAMES],
        "Time.created": rfc3339(past),
        "Symbolization.time.next": rfc3339(past),
        "Symbolization.retries": 0,
    })
    print("queued frames:", ", ".join(frame_id(a) for a in FRAMES))
    # An idle service polls the queue every 10 seconds and its bulk indexer writes every 4.
    search = {"query": {"match_all": {}}}
    for _ in range(300):
        frames = call(base, "POST", "/profiling-stackframes/_search", search)["hits"]["hits"]
        queue = call(base, "POST", "/profiling-sq-leafframes/_search", search)["hits"]["hits"]
        if len(frames) >= 2 and queue and queue[0]["_id"] != "demo-entry":
            break
        time.sleep(0.1)
    for name, hits in (("profiling-stackframes", frames), ("profiling-sq-leafframes", queue)):
        print(name + ":")
        for hit in hits:
            print(" ", hit["_id"], json.dumps(hit["_source"], sort_keys=True))

if __name__ == "__main__":
    main()
