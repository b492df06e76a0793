# What the tw-dev-mcp bench scripts share: the MCP opening, a generated PNG,
# the shape of a tool call and a server under `taskset` whose answers are
# timed. Imported with PYTHONPATH set to bench/.
import json, os, struct, subprocess, threading, time, zlib

init = ('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
        '"capabilities":{},"clientInfo":{"name":"b","version":"1"}}}\n'
        '{"jsonrpc":"2.0","method":"notifications/initialized"}\n')


def png(path, w, h):
    base = bytes(range(256)) * ((w * 3) // 256 + 2)
    raw = b"".join(b"\0" + base[y % 256:y % 256 + w * 3] for y in range(h))
    def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def call(i, name, args):
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": name, "arguments": args}}) + "\n"


class Server:
    """tw-dev-mcp on the CPUs `cpus`, in `tmp`, past its MCP opening: when
    each answer came (`seen`) and its first text, or "image" (`text`)."""

    def __init__(self, binary, tmp, cpus):
        self.p = subprocess.Popen(["taskset", "-c", cpus, binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, cwd=tmp, env=dict(os.environ, TMPDIR=tmp))
        self.seen, self.text = {}, {}
        self.lock = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        self.send(init); self.wait(0)

    def read(self):
        for raw in self.p.stdout:
            # Image answers are large: their id leads the line (keys are sorted).
            if raw.startswith(b'{"id":') and len(raw) > 4096:
                i, text = int(raw[6:raw.index(b",")]), "image"
            else:
                m = json.loads(raw)
                i = m.get("id")
                content = m.get("result", {}).get("content", [{}])
                text = content[0].get("text", "") if content else m.get("error", {}).get("message", "")
            with self.lock:
                self.seen[i], self.text[i] = time.perf_counter(), text
                self.lock.notify_all()

    def send(self, text):
        self.p.stdin.write(text.encode()); self.p.stdin.flush()
        return time.perf_counter()

    def wait(self, i, limit=300):
        with self.lock:
            self.lock.wait_for(lambda: i in self.seen, timeout=limit)
            return self.seen.get(i)

    def close(self):
        self.p.stdin.close(); self.p.wait()
