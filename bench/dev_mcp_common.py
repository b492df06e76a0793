# What the tw-dev-mcp bench scripts share: the MCP opening, a generated PNG
# and the shape of a tool call. Imported with PYTHONPATH set to bench/.
import json, os, re, struct, subprocess, threading, time, zlib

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
    """A tw-dev-mcp process (under `taskset -c cpus` when given, then the
    `wrap` command) with TMPDIR set, past its handshake; answers are kept by
    id with the time they came."""
    def __init__(self, binary, cwd, tmp, cpus=None, wrap=(), stderr=subprocess.DEVNULL):
        argv = (["taskset", "-c", cpus] if cpus else []) + list(wrap) + [binary]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                  cwd=cwd, env=dict(os.environ, TMPDIR=tmp))
        self.seen = {}
        self.lock = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        self.send(init); self.wait(0, 30)
    def read(self):
        for raw in self.p.stdout:
            # A large answer is not parsed: its id leads the line (keys are
            # sorted), and this reader must keep up with the server.
            if len(raw) > 65536:
                m = {"id": int(re.match(rb'\{"id":(\d+)', raw).group(1)), "result": {"content": [{"text": ""}]}}
            else:
                m = json.loads(raw)
            with self.lock:
                self.seen[m.get("id")] = (time.perf_counter(), m)
                self.lock.notify_all()
    def send(self, text):
        self.p.stdin.write(text.encode()); self.p.stdin.flush()
        return time.perf_counter()
    def wait(self, i, limit=600):
        """(time, answer) for id `i`, or None after `limit` seconds."""
        with self.lock:
            self.lock.wait_for(lambda: i in self.seen, timeout=limit)
            return self.seen.get(i)
