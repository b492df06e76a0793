# The rows of bench/tw/tw_startup.sh: each program name agents and git run
# many times, timed beside its peer in one interleaved run, for one or more
# build trees. Usage (the shell script sets it up):
#   python3 tw_startup.py RUNS WORK FLOOR BUILD [BUILD ...]
import json, os, re, shutil, statistics, subprocess, sys, threading, time

runs, work, floor = int(sys.argv[1]), sys.argv[2], sys.argv[3]
builds = sys.argv[4:]
# TW_STARTUP_ONLY=text: only the process rows whose name holds the text
# (e.g. "tw --help"), and no server rows.
only = os.environ.get("TW_STARTUP_ONLY", "")
devnull = open(os.devnull, "wb")
base_env = {k: v for k, v in os.environ.items()
            if k not in ("TW_PRIVATE_KEY", "NOSTR_PRIVATE_KEY", "TW_AUTH_TAG", "GIT_DIR")}
path_tail = "/usr/local/bin:/usr/bin:/bin"


def sh(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.decode()[:600]}")
    return r


# Minor page faults (median) of each command of the last interleaved run:
# what a start pays for the pages it touches, mapped or relocated, counts
# the same on a busy machine as on a quiet one.
last_faults = []


def interleaved(cmds, n, warmup=5):
    """Median wall time in ms of each (argv, env, stdin) in `cmds`, run in
    turns so that the machine's drift hits all alike."""
    res = [[] for _ in cmds]
    faults = [[] for _ in cmds]
    for i in range(warmup + n):
        for k, (argv, env) in enumerate(cmds):
            t = time.perf_counter_ns()
            p = subprocess.Popen(argv, env=env, stdout=devnull, stderr=devnull)
            _, _, usage = os.wait4(p.pid, 0)
            p.returncode = 0
            if i >= warmup:
                res[k].append((time.perf_counter_ns() - t) / 1e6)
                faults[k].append(usage.ru_minflt)
    last_faults[:] = [statistics.median(f) for f in faults]
    return [statistics.median(r) for r in res]


# ---------------------------------------------------------------- fixtures
small = os.path.join(work, "small")
os.makedirs(small)
for name, text in (("a.txt", "alpha\nneedle here\n"), ("b.md", "beta\n")):
    with open(os.path.join(small, name), "w") as f:
        f.write(text)
listing = os.path.join(work, "listing")
for d in range(20):
    sub = os.path.join(listing, f"dir{d:02}")
    os.makedirs(sub)
    for k in range(24):
        with open(os.path.join(sub, f"file{k:02}.txt"), "w") as f:
            f.write("line\n" * (k + 1))
big = os.path.join(work, "big.txt")
with open(big, "w") as f:
    for i in range(100_000):
        f.write(f"line {i:06} " + "x" * 88 + "\n")  # 100 bytes a line, 10 MB
edit_target = os.path.join(work, "edit.txt")
shutil.copy(big, edit_target)
sed_target = os.path.join(work, "sed.txt")
shutil.copy(big, sed_target)

# git: one repository, one ssh-signed and one Nostr-signed commit.
repo = os.path.join(work, "repo")
os.makedirs(repo)
home = os.path.join(work, "home")
os.makedirs(home)
sh(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(work, "ssh_key")])
with open(os.path.join(work, "ssh_key.pub")) as f:
    ssh_pub = f.read().strip()
with open(os.path.join(work, "allowed"), "w") as f:
    f.write("agent@example.org namespaces=\"git\" " + ssh_pub + "\n")
nostr_key = os.urandom(32).hex()


def xonly_pubkey(secret_hex):
    """The BIP-340 public key (x coordinate of secret*G) of secp256k1."""
    p = 2**256 - 2**32 - 977
    g = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
         0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)

    def add(a, b):
        if a is None: return b
        if b is None: return a
        if a[0] == b[0] and (a[1] + b[1]) % p == 0: return None
        if a == b: m = 3 * a[0] * a[0] * pow(2 * a[1], -1, p)
        else: m = (b[1] - a[1]) * pow(b[0] - a[0], -1, p)
        x = (m * m - a[0] - b[0]) % p
        return x, (m * (a[0] - x) - a[1]) % p

    k, r, q = int(secret_hex, 16), None, g
    while k:
        if k & 1: r = add(r, q)
        q, k = add(q, q), k >> 1
    return f"{r[0]:064x}"


with open(os.path.join(work, "nostr.key"), "w") as f:
    f.write(nostr_key)
os.chmod(os.path.join(work, "nostr.key"), 0o600)


def git_env(links, extra=()):
    env = dict(base_env, HOME=home, GIT_CONFIG_NOSYSTEM="1", LC_ALL="C", PATH=links + ":" + path_tail)
    pairs = [("user.name", "Agent"), ("user.email", "agent@example.org"),
             ("gpg.x509.program", "git-sign-nostr"), ("gpg.ssh.allowedSignersFile", os.path.join(work, "allowed")),
             ("nostr.keyfile", os.path.join(work, "nostr.key"))] + list(extra)
    env["GIT_CONFIG_COUNT"] = str(len(pairs))
    for i, (k, v) in enumerate(pairs):
        env[f"GIT_CONFIG_KEY_{i}"], env[f"GIT_CONFIG_VALUE_{i}"] = k, v
    return env


def links_for(build, names, program):
    d = os.path.join(work, "links-" + str(abs(hash((build, program, tuple(names))))))
    os.makedirs(d, exist_ok=True)
    for n in names:
        p = os.path.join(d, n)
        if not os.path.lexists(p):
            os.symlink(os.path.join(build, "src/programs", program), p)
    return d


# The git rows sign with tw-harness (git-sign-nostr): set up only where they run.
need_git = not only or "git" in only
ssh_commit = nostr_commit = ssh_data = None
if need_git:
    sh(["git", "init", "-q", repo])
    first_links = links_for(builds[0], ["git-sign-nostr", "git-credential-nostr"], "tw-harness")
    env = git_env(first_links, [("gpg.format", "ssh"), ("user.signingkey", os.path.join(work, "ssh_key.pub"))])
    sh(["git", "commit", "-q", "--allow-empty", "-S", "-m", "ssh"], cwd=repo, env=env)
    ssh_commit = sh(["git", "rev-parse", "HEAD"], cwd=repo).stdout.decode().strip()
    env = git_env(first_links, [("gpg.format", "x509"), ("user.signingkey", xonly_pubkey(nostr_key))])
    sh(["git", "commit", "-q", "--allow-empty", "-S", "-m", "nostr"], cwd=repo, env=env)
    nostr_commit = sh(["git", "rev-parse", "HEAD"], cwd=repo).stdout.decode().strip()
    payload = sh(["git", "cat-file", "commit", nostr_commit], cwd=repo).stdout.decode()
    # The signed payload is the commit without its signature header.
    kept, sig, in_sig = [], [], False
    for line in payload.split("\n"):
        if line.startswith("gpgsig "):
            in_sig = True
            sig.append(line[len("gpgsig "):])
        elif in_sig and line.startswith(" "):
            sig.append(line[1:])
        else:
            in_sig = False
            kept.append(line)
    with open(os.path.join(work, "nostr.sig"), "w") as f:
        f.write("\n".join(sig) + "\n")
    signed_payload = "\n".join(kept)
    with open(os.path.join(work, "nostr.payload"), "w") as f:
        f.write(signed_payload)
    ssh_data = os.path.join(work, "ssh.data")
    with open(ssh_data, "w") as f:
        f.write(signed_payload)
    sh(["ssh-keygen", "-q", "-Y", "sign", "-f", os.path.join(work, "ssh_key"), "-n", "git", ssh_data])


# The fixtures' 30 MB are written back now, not while the first build's
# rows run (its edits took twice as long as the next build's).
os.sync()


# ------------------------------------------------------------- the server
# The read_file row reads both outputs (the server's answer, cat -n's output)
# the same way, into one buffer kept for the whole run: what is timed is the
# program writing them and the pipe, not the client. Python's readline takes
# a long line 8 KiB at a time and joins what it read, and a fresh buffer for
# each 10 MB output costs the client a page fault per 4 KiB: either cost the
# client more than the server's whole work, and varied with what it had
# allocated before.
_out = bytearray(32 << 20)
_view = memoryview(_out)


def read_into(stream, stop, kept=b""):
    """Reads `stream` into the kept buffer after `kept`, up to the first line
    feed (`stop`) or to its end; the bytes read, as a view valid until the
    next read."""
    n = len(kept)
    _view[:n] = kept
    if stop and kept.find(b"\n") >= 0:
        return _view[:n]
    while True:
        if n == len(_out):
            raise RuntimeError("an output larger than the read buffer")
        got = stream.readinto1(_view[n:])
        if not got:
            break
        n += got
        if stop and _out.find(b"\n", n - got, n) >= 0:
            break
    return _view[:n]


class Server:
    def __init__(self, binary):
        self.p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  cwd=work, env=dict(base_env, TMPDIR=work))
        self.next = 0
        self.rest = b""
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})
        self.p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.p.stdin.flush()

    def call(self, method, params):
        self.next += 1
        self.p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": self.next, "method": method, "params": params}) +
                            "\n").encode())
        self.p.stdin.flush()
        got = read_into(self.p.stdout, True, self.rest)
        end = _out.find(b"\n", 0, len(got))
        if end < 0:
            raise RuntimeError("the server closed its output")
        self.rest = bytes(got[end + 1:])
        head = bytes(got[:min(end, 300)])
        if b'"error"' in head[:200] and b'"result"' not in head[:200]:
            raise RuntimeError(head)
        return bytes(got[max(0, end - 300):end])

    def tool(self, name, args):
        return self.call("tools/call", {"name": name, "arguments": args})

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def timed(fn):
    t = time.perf_counter_ns()
    fn()
    return (time.perf_counter_ns() - t) / 1e6


def cat_n():
    p = subprocess.Popen(["cat", "-n", big], stdout=subprocess.PIPE)
    read_into(p.stdout, False)
    p.stdout.close()
    p.wait()


def read_whole(srv):
    """Reads `big` as an agent reads a whole file: window after window, each
    from the offset the one before names (one window when the answer takes
    it whole)."""
    offset = 0
    while True:
        tail = srv.tool("read_file", {"path": big, "offset": offset, "limit": 200_000})
        m = re.search(rb"use offset=(\d+) to continue", tail)
        if not m:
            return
        offset = int(m.group(1))


def server_rows(build, n):
    srv = Server(os.path.join(build, "src/programs/tw-dev-mcp"))
    try:
        read_t, cat_t, edit_t, sed_t = [], [], [], []
        marks = ["line 050000 ", "LINE 050000 "]
        for i in range(3 + n):
            a = timed(lambda: read_whole(srv))
            b = timed(cat_n)
            old, new = marks[i % 2], marks[(i + 1) % 2]
            c = timed(lambda: srv.tool("str_replace", {"path": edit_target, "old_str": old, "new_str": new}))
            d = timed(lambda: subprocess.run(["sed", "-i", f"s/^{old}/{new}/", sed_target]))
            if i >= 3:
                read_t.append(a); cat_t.append(b); edit_t.append(c); sed_t.append(d)
        return [statistics.median(x) for x in (read_t, cat_t, edit_t, sed_t)]
    finally:
        srv.close()


# ------------------------------------------------------------------- rows
def process_rows(build):
    # As the server's PATH shim links them: rg and tree to tw-dev-mcp, tw to
    # the program serving (tw-dev-mcp-full where the build has one).
    dev = links_for(build, ["rg", "tree"], "tw-dev-mcp")
    full = "tw-dev-mcp-full" if os.path.exists(os.path.join(build, "src/programs/tw-dev-mcp-full")) else "tw-dev-mcp"
    shim_tw = links_for(build, ["tw"], full)
    # The README links tw to tw-dev-mcp-full too; a link to the front works
    # as well, one program start (the front's) slower: timed for that.
    front_tw = links_for(build, ["tw"], "tw-dev-mcp")
    dev_env = dict(base_env, PATH=dev + ":" + path_tail)
    git_rows = []
    if need_git:
        git_links = links_for(build, ["git-sign-nostr", "git-credential-nostr"], "tw-harness")
        genv = git_env(git_links)
        verify = [os.path.join(git_links, "git-sign-nostr"), "--status-fd=1", "--verify",
                  os.path.join(work, "nostr.sig"), "-"]
        git_rows = [
            ("git verify-commit (Nostr beside ssh)", (["git", "-C", repo, "verify-commit", nostr_commit], genv),
             (["git", "-C", repo, "verify-commit", ssh_commit], genv)),
            ("git-sign-nostr --verify beside ssh-keygen -Y verify",
             (["sh", "-c", 'exec "$0" "$@" < ' + os.path.join(work, "nostr.payload")] + verify, genv),
             (["sh", "-c", "exec ssh-keygen -Y verify -f " + os.path.join(work, "allowed") +
               " -I agent@example.org -n git -s " + ssh_data + ".sig < " + ssh_data], genv)),
        ]
    rows = [
        ("rg on a 2-file folder", (["rg", "needle", small], dev_env), ([shutil.which("rg"), "needle", small], dev_env)),
        ("tree on 500 entries", ([os.path.join(dev, "tree"), listing], dev_env), (["/usr/bin/tree", listing], dev_env)),
        *git_rows,
        ("tw --help (the shim's link) beside libcurl's floor", ([os.path.join(shim_tw, "tw"), "--help"], dev_env),
         ([floor], dev_env)),
        ("tw --help (via the tw-dev-mcp front) beside the floor", ([os.path.join(front_tw, "tw"), "--help"], dev_env),
         ([floor], dev_env)),
    ]
    if not need_git:  # the table keeps its places
        rows[2:2] = [("git verify-commit (Nostr beside ssh)", None, None),
                     ("git-sign-nostr --verify beside ssh-keygen -Y verify", None, None)]
    rows = [r if not only or only in r[0] else (r[0], None, None) for r in rows]
    # Each row's two commands must succeed before they are timed.
    for name, a, b in rows:
        if a is None:
            continue
        for argv, env in (a, b):
            r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if r.returncode != 0:
                raise SystemExit(f"{name}: {' '.join(argv)} failed ({r.returncode}): {r.stderr.decode()[:400]}")
    out = []
    for name, a, b in rows:
        if a is None:
            out.append((name, float("nan"), float("nan"), None))
            continue
        ma, mb = interleaved([a, b], runs)
        faults = list(last_faults) if name.startswith("tw --help") else None
        out.append((name, ma, mb, faults))
    return out


results = {}
for build in builds:
    rows = process_rows(build)
    if only:
        r = c = e = s = float("nan")
    else:
        # At least 15 samples (5 gave medians that moved by half from one run
        # to the next), and an odd count, so that the edits leave the file as
        # they found it for the next build's server.
        r, c, e, s = server_rows(build, max(15, runs // 10) | 1)
    rows.append(("read_file of a whole 10 MB file, window after window, beside cat -n", r, c, None))
    rows.append(("str_replace of one line in 10 MB beside sed -i", e, s, None))
    results[build] = rows

goals = [1.15, 1.5, 1.1, None, 1.15, None, 2.0, 1.0]
print(f"{'row':52s} " + "  ".join(f"{'ms / peer ms / ratio':>26s}" for _ in builds))
for i, g in enumerate(goals):
    name = results[builds[0]][i][0]
    cells = []
    for build in builds:
        _, a, b, faults = results[build][i]
        cells.append(f"{a:8.2f} / {b:8.2f} / {a / b:5.2f}x")
        if faults:
            cells[-1] += f" (minor faults {faults[0]:.0f} / {faults[1]:.0f})"
    if only and only not in name:
        continue
    goal = f"  (goal <= {g}x)" if g else ""
    print(f"{name:52s} " + "  ".join(cells) + goal)
print("columns: " + "  |  ".join(builds))
