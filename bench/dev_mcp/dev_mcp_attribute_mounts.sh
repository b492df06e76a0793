#!/bin/sh
# str_replace on real file systems where a file's attributes or access are
# at stake (root only: loop mounts; needs xfsprogs, btrfs-progs, acl):
#   bench/dev_mcp/dev_mcp_attribute_mounts.sh [BUILD_DIR] [BASELINE_BINARY]
# (TW_DEV_MCP=path: that binary instead of BUILD_DIR's.)
# - xfs of 300 MB filled up, then 0 to 64 blocks of 4 KiB freed: an edit of
#   a file with two user attributes (3,000 bytes and 1 byte). Prints per fill
#   level the answer's first line and whether both attributes are on the
#   file, its text (old or new) and any temporary file left in the folder.
# - btrfs mounted `noacl`, a file whose ACL (user:nobody:rw-, group::r--)
#   is on disk and whose mode is 0660: the mode after an edit.
# Each binary runs on fresh images; they are unmounted and removed at exit.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
[ "$(id -u)" = 0 ] || { echo "needs root (loop mounts)" >&2; exit 1; }
work=$(mktemp -d)
cleanup() {
  for m in "$work"/xfs "$work"/btrfs; do mountpoint -q "$m" 2>/dev/null && umount "$m"; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
PYTHONPATH="$here" python3 - "$work" "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" "${2:-}" <<'PY'
import json, os, subprocess, sys
from dev_mcp_common import init, call
work, binaries = sys.argv[1], [b for b in sys.argv[2:] if b]

def sh(*cmd): subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def edit(binary, folder, old, new):
    p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=folder)
    p.stdin.write((init + call(1, "str_replace", {"path": "f.txt", "old_str": old, "new_str": new})).encode())
    p.stdin.flush()
    answer = "no answer"
    for line in p.stdout:
        m = json.loads(line)
        if m.get("id") == 1:
            answer = m["result"]["content"][0]["text"] if "result" in m else m["error"]["message"]
            break
    p.stdin.close(); p.wait(timeout=60)
    return answer

def attrs(path):
    out = {}
    for n in os.listxattr(path):
        try: out[n] = len(os.getxattr(path, n))
        except OSError as e: out[n] = e.strerror
    return out

def fill(mnt):
    # Everything but a few blocks: one large file, then 4 KiB files until full.
    try:
        with open(f"{mnt}/fill", "wb") as f:
            while True: f.write(b"\0" * (1 << 20)); f.flush()
    except OSError: pass
    small = []
    try:
        while True:
            n = f"{mnt}/s{len(small)}"
            with open(n, "wb") as f: f.write(b"\0" * 4096)
            small.append(n)
    except OSError: pass
    return small

def xfs(binary):
    img, mnt = f"{work}/xfs.img", f"{work}/xfs"
    os.makedirs(mnt, exist_ok=True)
    print(f"xfs, nearly full: {binary}")
    for freed in (0, 1, 2, 4, 8, 16, 64):
        with open(img, "wb") as f: f.truncate(300 << 20)
        sh("mkfs.xfs", "-q", "-f", img); sh("mount", "-o", "loop", img, mnt)
        try:
            d = f"{mnt}/d"; os.mkdir(d)
            with open(f"{d}/f.txt", "w") as f: f.write("alpha\n")
            os.setxattr(f"{d}/f.txt", "user.big", b"b" * 3000); os.setxattr(f"{d}/f.txt", "user.small", b"s")
            small = fill(mnt)
            gone = small[len(small) - freed:] if freed else []
            for n in gone: os.unlink(n)
            size = os.path.getsize(f"{mnt}/fill")
            os.truncate(f"{mnt}/fill", max(0, size - 4096 * (freed - len(gone))))
            os.sync()
            answer = edit(binary, d, "alpha", "beta").split("\n")[0]
            text = open(f"{d}/f.txt").read()
            left = [n for n in os.listdir(d) if n != "f.txt"]
            a = attrs(f"{d}/f.txt")
            both = a.get("user.big") == 3000 and a.get("user.small") == 1
            print(f"  freed {freed:3} blocks: text {'new' if text == 'beta' + chr(10) else 'old' if text == 'alpha' + chr(10) else repr(text)},"
                  f" attributes {'both kept' if both else 'LOST, left: ' + str(a)}, temporaries {left or 'none'}: {answer}")
        finally:
            sh("umount", mnt)

def btrfs(binary):
    img, mnt = f"{work}/btrfs.img", f"{work}/btrfs"
    os.makedirs(mnt, exist_ok=True)
    with open(img, "wb") as f: f.truncate(200 << 20)
    sh("mkfs.btrfs", "-q", "-f", img); sh("mount", "-o", "loop", img, mnt)
    try:
        with open(f"{mnt}/f.txt", "w") as f: f.write("alpha\n")
        os.chmod(f"{mnt}/f.txt", 0o640)
        sh("setfacl", "-m", "u:nobody:rw,g::r", f"{mnt}/f.txt")
        before = oct(os.stat(f"{mnt}/f.txt").st_mode & 0o7777)
    finally:
        sh("umount", mnt)
    sh("mount", "-o", "loop,noacl", img, mnt)
    try:
        answer = edit(binary, mnt, "alpha", "beta").split("\n")[0]
        after = oct(os.stat(f"{mnt}/f.txt").st_mode & 0o7777)
        print(f"btrfs noacl: {binary}\n  mode {before} -> {after}: {answer}")
    finally:
        sh("umount", mnt)

for b in binaries:
    xfs(b)
    btrfs(b)
PY
