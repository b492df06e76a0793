#!/bin/sh
# Peak memory of reading YAML with nested anchors and no alias at all:
# `x: &a0 [v, v, ..., &a1 [v, ..., &a2 [...]]]`, 120 levels deep, within
# the reader's node limit. Anchors alone must cost nothing, so each peak is
# a small multiple of the text:
#   - `tw workflows validate --yaml -` over an 865 KB definition (< 64 MB),
#     over a 64.5 KB one, within the 65,536-byte content limit (< 32 MB),
#     and over 9.7 MB of the same shape (refused at the node limit);
#   - `tw pack validate` over a pack whose persona file carries the 865 KB
#     text in its frontmatter, and over one whose SKILL.md does (< 64 MB);
#   - `tw workflows list` over five 64.5 KB definitions that another key
#     published to the channel of a tw-fake-relay (< 64 MB);
#   - the alias bomb (nine levels of ten aliases), which must still be
#     refused at once, with the time it took.
# Usage: bench/tw/yaml_anchor_memory.sh [BUILD_DIR] [--baseline BINARY]
# Needs tw-dev-mcp and tw-fake-relay built in BUILD_DIR (default: build);
# `tw` is one of tw-dev-mcp's names. With --baseline, each case also runs
# BINARY (another build's tw-dev-mcp, e.g. before a change) against the
# same relay. Peaks are /usr/bin/time's maximum resident set size.
#
# Measured on the shared 8-core workplace machine (peak, before -> after the
# anchor table stopped copying anchored nodes): workflow 865 KB 709 -> 38 MiB,
# 64.5 KB 185 -> 19 MiB, persona 710 -> 36 MiB, SKILL.md 710 -> 37 MiB,
# workflows list 189 -> 23 MiB; the bomb refused in 0.01 s both times. The
# 9.7 MB text stays at 286 MiB: yaml-cpp's scanner holds every token of a
# flow collection nested in another until it knows the inner one is not a
# mapping key, anchors or not.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../../build"
baseline=
while [ $# -gt 0 ]; do
  case $1 in
    --baseline) baseline=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
. "$here/../scratch.sh"
mkdir "$tmp/after" "$tmp/before"
ln -s "$build/src/programs/tw-dev-mcp" "$tmp/after/tw"
[ -n "$baseline" ] && ln -s "$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")" "$tmp/before/tw"

start_fake_relay "$build/tests/support/tw-fake-relay"
channel=6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d

# The texts, the packs, and five definitions seeded as another key's events.
python3 - "$tmp" "$port" "$channel" <<'PY'
import json, os, sys, urllib.request
tmp, port, channel = sys.argv[1], sys.argv[2], sys.argv[3]

def nested(levels, per_level, item):
    # Each level: per_level plain items, then the next level's anchored list.
    head = "".join(f"&a{l} [" + "".join(item(l, i) + ", " for i in range(per_level)) for l in range(levels))
    return head + "end" + "]" * levels

def named(l, i):
    return f"v{l:03d}{i:04d}"

def digit(l, i):
    return str(i % 10)

def definition(per_level, item):
    return "name: anchors\ntrigger:\n  on: webhook\nsteps: []\nx: " + nested(120, per_level, item) + "\n"

def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)

def pack(name, persona_extra, skill):
    root = f"{tmp}/{name}"
    write(f"{root}/.plugin/plugin.json",
          json.dumps({"id": "demo", "name": "demo", "version": "1.0.0", "personas": ["personas/a.md"]}))
    write(f"{root}/personas/a.md",
          "---\nname: a\ndisplay_name: A\ndescription: d\nskills: [s]\n" + persona_extra + "---\nPrompt.\n")
    write(f"{root}/skills/s/SKILL.md", "---\nname: s\n" + skill + "---\nSkill.\n")

write(f"{tmp}/workflow-865k.yaml", definition(720, named))
write(f"{tmp}/workflow-9.7m.yaml", definition(8080, named))
# As many nodes as 64.5 KB holds.
small = definition(178, digit)
assert len(small) < 65536, len(small)
write(f"{tmp}/workflow-64k.yaml", small)
pack("pack-persona", "x: " + nested(120, 720, named) + "\n", "")
pack("pack-skill", "", "x: " + nested(120, 720, named) + "\n")
pack("pack-plain", "", "")
bomb = "name: x\ntrigger: {on: webhook}\nsteps: []\na: &a [x, x, x, x, x, x, x, x, x, x]\n"
prev = "a"
for name in "bcdefghi":
    bomb += f"{name}: &{name} [" + ", ".join(["*" + prev] * 10) + "]\n"
    prev = name
write(f"{tmp}/workflow-bomb.yaml", bomb)

other = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"
events = [{"id": f"{i + 1:064x}", "pubkey": other, "created_at": 1700000000 + i, "kind": 30620,
           "tags": [["d", f"0a1b2c3d-4e5f-4a6b-8c7d-{i:012x}"], ["h", channel]], "content": small, "sig": "c" * 128}
          for i in range(5)]
urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/_admin/seed", json.dumps(events).encode(),
                                              {"Content-Type": "application/json"}), timeout=60).read()
PY

key=0000000000000000000000000000000000000000000000000000000000000001
run() {  # which (after/before), name, stdin file, args...
  which=$1 name=$2 input=$3
  shift 3
  set +e
  TW_PRIVATE_KEY=$key /usr/bin/time -v -o "$tmp/time-$which-$name" "$tmp/$which/tw" --relay="http://127.0.0.1:$port" "$@" \
    <"$input" >"$tmp/out-$which-$name" 2>"$tmp/err-$which-$name"
  echo $? >"$tmp/code-$which-$name"
  set -e
}
report() {  # which, name, limit MB, size file
  python3 - "$tmp" "$@" <<'PY'
import os, sys
tmp, which, name, limit, size_file = sys.argv[1:6]
peak = elapsed = None
for line in open(f"{tmp}/time-{which}-{name}"):
    if "Maximum resident set size" in line: peak = int(line.split(":")[1]) / 1024
    if "Elapsed (wall clock)" in line: elapsed = line.rsplit(" ", 1)[1].strip()
code = open(f"{tmp}/code-{which}-{name}").read().strip()
err = open(f"{tmp}/err-{which}-{name}").read().strip().replace("\n", " ")
out = open(f"{tmp}/out-{which}-{name}").read().strip().replace("\n", " ")
size = os.path.getsize(size_file)
print(f"{which:<6} {name:<22} {size/1000:9.1f} KB  exit {code:>3}  peak {peak:7.1f} MiB (limit {limit:>3})"
      f"  {elapsed:>8}  {(err or out)[:90]}")
PY
}
printf '%-6s %-22s %12s  %8s  %-27s %8s  %s\n' build case text exit peak wall "stdout / stderr"
for which in after before; do
  [ "$which" = before ] && [ -z "$baseline" ] && continue
  for w in 865k 64k 9.7m bomb; do
    run "$which" "workflow-$w" "$tmp/workflow-$w.yaml" workflows validate --yaml -
  done
  run "$which" pack-persona /dev/null pack validate "$tmp/pack-persona"
  run "$which" pack-skill /dev/null pack validate "$tmp/pack-skill"
  run "$which" pack-plain /dev/null pack validate "$tmp/pack-plain"
  run "$which" workflows-list /dev/null workflows list --channel "$channel"
  report "$which" workflow-865k 64 "$tmp/workflow-865k.yaml"
  report "$which" workflow-64k 32 "$tmp/workflow-64k.yaml"
  report "$which" workflow-9.7m 64 "$tmp/workflow-9.7m.yaml"
  report "$which" workflow-bomb 64 "$tmp/workflow-bomb.yaml"
  report "$which" pack-plain 64 "$tmp/pack-plain/personas/a.md"
  report "$which" pack-persona 64 "$tmp/pack-persona/personas/a.md"
  report "$which" pack-skill 64 "$tmp/pack-skill/skills/s/SKILL.md"
  report "$which" workflows-list 64 "$tmp/workflow-64k.yaml"
done
