#!/bin/sh
# tw-dev-mcp beside file accesses that never return (root, for the mounts):
#   bench/dev_mcp/dev_mcp_stuck_fs.sh [BUILD_DIR] [BASELINE_BINARY]   (TW_DEV_MCP=path: that binary instead)
# 1. A FUSE mount whose daemon is stopped (SIGSTOP; the daemon is a small one
#    of this script's, on /dev/fuse): a str_replace of a file on it and a
#    shell call with its workdir there, then a ping, a todo, a read_file and
#    a str_replace of ordinary files in one write. Prints how long each took to be answered (given up after 5 s),
#    then how long the server took to end after SIGTERM.
# 2. The server on one CPU (taskset -c 0): two read_file and two str_replace
#    calls of tracefs trace_pipe files (reads that never return), then a
#    small read_file and str_replace, a cancel of one pending read_file, and
#    stdin closed. Prints how long each took.
# Each for this build's binary and, when given, the baseline. A server that
# has not ended 5 s after its signal or stdin is killed, the mount answered
# first so its stuck calls return.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
if [ "$(id -u)" != 0 ]; then echo "dev_mcp_stuck_fs: needs root (a FUSE mount and tracefs)" >&2; exit 1; fi
PYTHONPATH="$here" python3 - "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" "${2:-}" <<'PY'
import ctypes, errno, json, os, signal, struct, subprocess, sys, tempfile, threading, time
prog, baseline = sys.argv[1], sys.argv[2]
from dev_mcp_common import init, call

libc = ctypes.CDLL(None, use_errno=True)
MS_NOSUID, MS_NODEV, MNT_DETACH = 2, 4, 2

def mount(source, target, fstype, flags, data):
    if libc.mount(source.encode(), target.encode(), fstype.encode(), flags, data.encode() if data else None) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"mount {fstype} on {target}: {os.strerror(e)}")

def umount(target): libc.umount2(target.encode(), MNT_DETACH)

# ---------------------------------------------------------------- a FUSE daemon
# One directory holding file.txt; entries and attributes are never cached,
# so every access of the mount asks the daemon.
CONTENT = b"hello world\n"

def attr(node):
    if node == 1: mode, size, nlink = 0o040755, 0, 2
    else: mode, size, nlink = 0o100644, len(CONTENT), 1
    return struct.pack("<QQQQQQIIIIIIIIII", node, size, 1, 0, 0, 0, 0, 0, 0, mode, nlink, 0, 0, 0, 4096, 0)

def fuse_loop(fd):
    while True:
        try:
            req = os.read(fd, 1 << 20)
        except OSError as e:
            if e.errno in (errno.EINTR, errno.ENOENT, errno.EAGAIN): continue
            os._exit(0)  # unmounted or aborted
        length, op, unique, node = struct.unpack_from("<IIQQ", req, 0)
        body = req[40:length]
        def reply(payload=b"", err=0):
            try: os.write(fd, struct.pack("<IiQ", 16 + len(payload), -err, unique) + payload)
            except OSError: pass
        if op == 26:  # INIT
            major, minor, readahead, flags = struct.unpack_from("<IIII", body)
            reply(struct.pack("<IIIIHHIIHHI", 7, 31, readahead, 0, 16, 12, 131072, 1, 32, 0, 0) + bytes(28))
        elif op == 1:  # LOOKUP
            name = body.split(b"\0")[0]
            if node == 1 and name == b"file.txt": reply(struct.pack("<QQQQII", 2, 0, 0, 0, 0, 0) + attr(2))
            else: reply(err=errno.ENOENT)
        elif op == 3: reply(struct.pack("<QII", 0, 0, 0) + attr(node))  # GETATTR
        elif op in (14, 27): reply(struct.pack("<QII", 0, 1, 0))  # OPEN, OPENDIR (direct i/o)
        elif op == 15:  # READ
            _, offset, size = struct.unpack_from("<QQI", body)
            reply(CONTENT[offset:offset + size])
        elif op == 28: reply(b"")  # READDIR: empty
        elif op in (18, 29, 25, 34, 20): reply()  # RELEASE, RELEASEDIR, FLUSH, ACCESS, FSYNC
        elif op == 17: reply(struct.pack("<QQQQQIIII", 0, 0, 0, 0, 0, 4096, 255, 4096, 0) + bytes(24))  # STATFS
        elif op in (2, 36, 42): pass  # FORGET, INTERRUPT, BATCH_FORGET: no answer
        elif op == 38: reply(); os._exit(0)  # DESTROY
        else: reply(err=errno.ENOSYS)

class Fuse:
    def __init__(self, mnt):
        self.mnt = mnt
        fd = os.open("/dev/fuse", os.O_RDWR)
        mount("stallfs", mnt, "fuse.stallfs", MS_NOSUID | MS_NODEV, f"fd={fd},rootmode=40000,user_id=0,group_id=0")
        self.pid = os.fork()
        if self.pid == 0:
            fuse_loop(fd)
        os.close(fd)  # the daemon's is the last: killing it aborts the mount
        os.stat(os.path.join(mnt, "file.txt"))
    def stop(self): os.kill(self.pid, signal.SIGSTOP)
    def end(self):
        # Killed: its pending requests fail, so whatever waited on them returns.
        if self.pid:
            os.kill(self.pid, signal.SIGKILL); os.waitpid(self.pid, 0)
            self.pid = 0
        umount(self.mnt)

# ---------------------------------------------------------------- the server
class Server:
    def __init__(self, binary, cwd, tmp, cpus=None):
        argv = (["taskset", "-c", cpus] if cpus else []) + [binary]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  cwd=cwd, env=dict(os.environ, TMPDIR=tmp))
        self.seen = {}
        self.lock = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        self.send(init); self.wait(0, 30)
    def read(self):
        for raw in self.p.stdout:
            m = json.loads(raw)
            with self.lock:
                self.seen[m.get("id")] = (time.perf_counter(), m)
                self.lock.notify_all()
    def send(self, text):
        self.p.stdin.write(text.encode()); self.p.stdin.flush()
        return time.perf_counter()
    def wait(self, i, limit):
        with self.lock:
            self.lock.wait_for(lambda: i in self.seen, timeout=limit)
            return self.seen.get(i)
    def ended_within(self, limit):
        try:
            self.p.wait(timeout=limit); return True
        except subprocess.TimeoutExpired:
            return False

def took(s, i, t, limit):
    got = s.wait(i, limit)
    if not got: return f"none in {limit:.0f} s"
    m = got[1]
    text = m["error"]["message"] if "error" in m else m["result"]["content"][0]["text"] if m["result"] else "{}"
    return f"{(got[0] - t) * 1000:.0f} ms ({text.splitlines()[0][:28] if text else ''!r})"

def ending(s, start, limit, unstick):
    if s.ended_within(limit): return f"{time.perf_counter() - start:.2f} s"
    unstick()
    ended = s.ended_within(30)
    return f"not in {limit:.0f} s" + (f"; ended {time.perf_counter() - start:.1f} s after, once unstuck" if ended else "")

def ordinary_files(d):
    with open(os.path.join(d, "small.txt"), "w") as f: f.write("one\ntwo\n")
    with open(os.path.join(d, "edit.txt"), "w") as f: f.write("x aaaaaa y\n")

def stalled_fuse(binary, tmp):
    mnt = os.path.join(tmp, "mnt")
    os.makedirs(mnt, exist_ok=True)
    fuse = Fuse(mnt)
    try:
        s = Server(binary, tmp, tmp)
        fuse.stop()
        s.send(call(1, "str_replace", {"path": os.path.join(mnt, "file.txt"), "old_str": "world", "new_str": "there"}) +
               call(6, "shell", {"command": "true", "workdir": mnt}))
        time.sleep(0.3)
        t = s.send('{"jsonrpc":"2.0","id":2,"method":"ping"}\n' + call(3, "todo", {}) +
                   call(4, "read_file", {"path": "small.txt"}) +
                   call(5, "str_replace", {"path": "edit.txt", "old_str": "aaaaaa", "new_str": "bbbbbb"}))
        rows = [(name, took(s, i, t, 5)) for i, name in ((2, "ping"), (3, "todo"), (4, "read_file"), (5, "str_replace"))]
        start = time.perf_counter(); s.p.send_signal(signal.SIGTERM)
        rows.append(("SIGTERM: ended after", ending(s, start, 5, fuse.end)))
        return rows
    finally:
        fuse.end()

def trace_pipes(binary, tmp):
    root = os.path.join(tmp, "tracing")
    os.makedirs(root, exist_ok=True)
    mount("nodev", root, "tracefs", 0, None)
    names = [os.path.join(root, "instances", f"tw-stuck-{os.getpid()}-{k}") for k in range(4)]
    for n in names: os.mkdir(n)
    def unstick():
        # No event is traced in these instances: only an end of the server ends their reads.
        pass
    try:
        s = Server(binary, tmp, tmp, cpus="0")
        pipes = [os.path.join(n, "trace_pipe") for n in names]
        s.send(call(1, "read_file", {"path": pipes[0]}) + call(2, "read_file", {"path": pipes[1]}) +
               call(3, "str_replace", {"path": pipes[2], "old_str": "a", "new_str": "b"}) +
               call(4, "str_replace", {"path": pipes[3], "old_str": "a", "new_str": "b"}))
        time.sleep(0.5)
        t = s.send(call(5, "read_file", {"path": "small.txt"}) +
                   call(6, "str_replace", {"path": "edit.txt", "old_str": "aaaaaa", "new_str": "bbbbbb"}))
        rows = [("small read_file", took(s, 5, t, 5)), ("small str_replace", took(s, 6, t, 5))]
        t = s.send('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}\n')
        rows.append(("cancel of a pending read_file", took(s, 1, t, 5)))
        start = time.perf_counter(); s.p.stdin.close()
        rows.append(("stdin closed: ended after", ending(s, start, 5, lambda: s.p.kill())))
        return rows
    finally:
        for n in names:
            try: os.rmdir(n)
            except OSError: pass
        umount(root)

binaries = [("this", prog)] + ([("baseline", baseline)] if baseline else [])
with tempfile.TemporaryDirectory() as tmp:
    ordinary_files(tmp)
    print("1. a str_replace of a file on a FUSE mount whose daemon is stopped, and a shell call there; meanwhile:")
    for label, binary in binaries:
        for name, figure in stalled_fuse(binary, tmp):
            print(f"   {label:9} {name:22} {figure}", flush=True)
    print("2. taskset -c 0, four read_file/str_replace calls of tracefs trace_pipe files; then:")
    for label, binary in binaries:
        ordinary_files(tmp)
        for name, figure in trace_pipes(binary, tmp):
            print(f"   {label:9} {name:30} {figure}", flush=True)
PY
