# What the tw-dev-mcp bench scripts share: the MCP opening, a generated PNG
# and the shape of a tool call. Imported with PYTHONPATH set to bench/.
import json, struct, zlib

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
