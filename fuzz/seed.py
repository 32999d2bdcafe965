#!/usr/bin/env python3
"""Seeds for every fuzz target, taken from the test fixtures: the string literals of the unit and
server tests (venue frames and answers, configuration texts, request bodies, queries, .env texts)
and the paths of the route table, written as one file per input under OUT/<target>/.

    fuzz/seed.py OUT

Inputs of a target with rows start with the row's name and a newline (fuzz/fuzz_support.hpp);
several frames of one input are split by 0x1e. scripts/fuzz merges the seeds into each target's
corpus, so that only those reaching new code are kept.
"""

import gzip
import hashlib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORE_TESTS = ROOT / "core" / "tests"
SERVER_TESTS = ROOT / "server" / "tests"
SEP = b"\x1e"
MAX_INPUT = 16384

SIMPLE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'", "?": "?",
                  "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


def literals(path):
    """The string literals of a C++ source, adjacent ones joined as the compiler joins them."""
    text = path.read_text(encoding="utf-8", errors="replace")
    out, group, i, n = [], None, 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if text.startswith("/*", i):
            i = text.find("*/", i + 2)
            i = n if i < 0 else i + 2
            continue
        if c == "#" and (i == 0 or text[i - 1] == "\n"):
            i = text.find("\n", i)  # preprocessor lines: include names are no fixtures
            i = n if i < 0 else i
            continue
        if c.isspace():
            i += 1
            continue
        m = re.compile(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(').match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', m.end())
            if end < 0:
                break
            piece = text[m.end():end]
            group = piece if group is None else group + piece
            i = end + len(m.group(1)) + 2
            continue
        if c == '"':
            j, piece = i + 1, []
            while j < n and text[j] != '"':
                if text[j] == "\\" and j + 1 < n:
                    e = text[j + 1]
                    if e in SIMPLE_ESCAPES:
                        piece.append(SIMPLE_ESCAPES[e])
                        j += 2
                    elif e == "x":
                        h = re.compile(r"[0-9a-fA-F]{1,2}").match(text, j + 2)
                        piece.append(chr(int(h.group(0), 16)) if h else "x")
                        j = h.end() if h else j + 2
                    elif e == "u":
                        h = text[j + 2:j + 6]
                        piece.append(chr(int(h, 16)) if re.fullmatch(r"[0-9a-fA-F]{4}", h) else "u")
                        j += 6
                    else:
                        piece.append(e)
                        j += 2
                else:
                    piece.append(text[j])
                    j += 1
            group = "".join(piece) if group is None else group + "".join(piece)
            i = j + 1
            continue
        if c == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            if group is not None:
                out.append(group)
                group = None
            continue
        if group is not None:
            out.append(group)
            group = None
        i += 1
    if group is not None:
        out.append(group)
    return [s for s in out if s]


def files(folder, *patterns):
    found = []
    for pattern in patterns:
        found.extend(sorted(folder.glob(pattern)))
    return found


def texts_of(paths, keep=lambda s: True):
    seen, out = set(), []
    for path in paths:
        for s in literals(path):
            if keep(s) and s not in seen:
                seen.add(s)
                out.append(s)
    return out


def is_json_like(s):
    t = s.lstrip()
    return t[:1] in ("{", "[")


def write(out, target, inputs):
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    count = 0
    for data in inputs:
        if isinstance(data, str):
            data = data.encode("utf-8", errors="surrogateescape")
        if len(data) > MAX_INPUT:
            continue
        (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)
        count += 1
    return count


def named(name, payload):
    if isinstance(payload, str):
        payload = payload.encode("utf-8", errors="surrogateescape")
    return name.encode() + b"\n" + payload


def joined(pieces, limit=MAX_INPUT - 64):
    """The pieces as frames of one input, as many as fit."""
    out = b""
    for p in pieces:
        p = p.encode("utf-8", errors="surrogateescape") if isinstance(p, str) else p
        if len(out) + len(p) + 1 > limit:
            break
        out = p if not out else out + SEP + p
    return out


def frame_inputs(row, texts, binary=False):
    if binary:
        return [named(row, gzip.compress(t.encode("utf-8", errors="surrogateescape"), mtime=0)) for t in texts]
    inputs = [named(row, t) for t in texts]
    # Whole sequences as a test sends them: a snapshot before its deltas.
    for start in range(0, len(texts), 8):
        inputs.append(named(row, joined(texts[start:start + 8])))
    return inputs


# Stream rows and the tests whose frames they take.
STREAM_ROWS = {
    "binance.usdm": ["binance_stream_test.cpp"],
    "binance.spot": ["binance_spot_test.cpp"],
    "bybit.linear": ["bybit_stream_test.cpp"],
    "bybit.spot": ["bybit_stream_test.cpp"],
    "okx": ["okx_stream_test.cpp"],
    "bitget": ["bitget_stream_test.cpp"],
    "bitget.spot": ["bitget_stream_test.cpp"],
    "grvt": ["grvt_stream_test.cpp"],
    "hyperliquid.perp": ["hyperliquid_stream_test.cpp"],
    "hyperliquid.spot": ["hyperliquid_stream_test.cpp"],
    "kucoin": ["kucoin_stream_test.cpp"],
    "coinw": ["coinw_stream_test.cpp"],
    "bingx": ["bingx_stream_test.cpp", "bingx_frames_test.cpp", "bingx_shared_stream_test.cpp"],
    "bitbank": ["bitbank_stream_test.cpp", "bitbank_shared_stream_test.cpp"],
    "bitopro": ["bitopro_stream_test.cpp"],
    "usdjpy": ["usdjpy_feed_test.cpp"],
    "binance.usdm.private": ["binance_user_stream_test.cpp"],
    "binance_pm.private": ["binance_pm_test.cpp"],
    "binance.spot.private": ["binance_spot_test.cpp"],
    "bybit.private": ["bybit_private_stream_test.cpp"],
    "okx.private": ["okx_private_stream_test.cpp"],
    "bitget.private": ["bitget_private_stream_test.cpp"],
    "bitget_uta.private": ["bitget_uta_private_stream_test.cpp"],
    "grvt.private": ["grvt_private_stream_test.cpp"],
    "hyperliquid.private": ["hyperliquid_private_stream_test.cpp"],
    "kucoin.private": ["kucoin_private_stream_test.cpp"],
    "coinw.private": ["coinw_private_stream_test.cpp"],
    "bingx.private": ["bingx_private_stream_test.cpp"],
    "bitopro.private": ["bitopro_private_stream_test.cpp"],
}
BINARY_STREAM_ROWS = {"bingx.binary": "bingx", "bingx.private.binary": "bingx.private"}

# Rows of the REST target and of the other targets, as the targets name them.
REST_ROWS_FILE = ROOT / "fuzz" / "targets" / "rest_answers.cpp"
JSON_RECORD_ROWS = ["config", "config_file", "tab", "tabs", "alert_rules", "edge_monitor", "trade_defaults",
                    "asset_notify", "fr_history"]
API_BODY_ROWS = ["account", "edge_monitor", "order_setting", "order", "settings", "webhook", "add_tab",
                 "tab_config", "memo", "password", "asset_notify"]
QUERY_ROWS = ["pairs", "fr_matrix_all", "fr_matrix", "fr_detail", "fr_by_symbol", "fr_live_history",
              "fr_realtime_history", "kline_divergence", "common_tokens", "exchange_pair", "premium_index",
              "bitget_premium_index", "trade_log", "spread_history"]


def rest_row_kinds():
    text = REST_ROWS_FILE.read_text()
    return [(m.group(2), m.group(1)) for m in re.finditer(r'\b(one|two|text)\("([a-z_.]+)"', text)]


def rest_rows():
    """(name, takes two answers) of every row of the REST target."""
    return [(name, kind == "two") for name, kind in rest_row_kinds()]


def row_reads_text(row):
    return dict(rest_row_kinds()).get(row) == "text"


def stream_seeds():
    inputs = []
    for row, names in STREAM_ROWS.items():
        texts = texts_of([CORE_TESTS / n for n in names if (CORE_TESTS / n).exists()])
        inputs += frame_inputs(row, texts)
    for row, like in BINARY_STREAM_ROWS.items():
        names = STREAM_ROWS[like]
        texts = texts_of([CORE_TESTS / n for n in names if (CORE_TESTS / n).exists()], is_json_like)
        inputs += frame_inputs(row, texts, binary=True)
    return inputs


def rest_seeds():
    inputs = []
    cache = {}
    for row, two in rest_rows():
        venue = row.split(".")[0]
        if venue not in cache:
            if venue == "public":
                paths = files(CORE_TESTS, "exchange_public_rest_test.cpp", "funding_boards_test.cpp")
            else:
                paths = files(CORE_TESTS, venue + "_*test.cpp", venue + "_announcements_test.cpp")
            cache[venue] = texts_of(paths, lambda s: is_json_like(s) or "<" in s)
        texts = cache[venue]
        answers = [t for t in texts if is_json_like(t)]
        if two:
            inputs += [named(row, joined([a, b])) for a, b in zip(answers, answers[1:])]
        else:
            # JSON answers for the readers of answers; pages too for the readers of texts.
            inputs += [named(row, t) for t in (texts if row_reads_text(row) else answers)]
    return inputs


def json_record_seeds():
    paths = files(CORE_TESTS, "config_test.cpp", "json_record_test.cpp", "edge_*test.cpp") + \
        files(SERVER_TESTS, "edge_*test.cpp", "monitors_test.cpp", "tabs_test.cpp", "restore_test.cpp")
    texts = texts_of(paths, is_json_like)
    return [named(row, t) for row in JSON_RECORD_ROWS for t in texts]


def api_body_seeds():
    texts = texts_of(files(SERVER_TESTS, "*.cpp", "*.hpp"), is_json_like)
    return [named(row, t) for row in API_BODY_ROWS for t in texts]


def query_seeds():
    queries = []
    for s in texts_of(files(SERVER_TESTS, "*.cpp", "*.hpp")):
        if s.startswith("/") and "?" in s:
            queries.append(s.split("?", 1)[1])
        elif "=" in s and re.fullmatch(r"[A-Za-z0-9_%+.=&:-]+", s):
            queries.append(s)
    queries = sorted(set(queries))
    return [named(row, q) for row in QUERY_ROWS for q in queries]


def credential_seeds():
    texts = texts_of(files(CORE_TESTS, "credentials_test.cpp") + files(SERVER_TESTS, "accounts_test.cpp"),
                     is_json_like)
    inputs = [named("document", t) for t in texts]
    inputs += [named("file", b""), named("file", b"\0" * 12), named("file", b"\0" * 28 + b"{}")]
    return inputs


def dotenv_seeds():
    return texts_of(files(CORE_TESTS, "dotenv_test.cpp"))


def route_paths():
    text = (ROOT / "server" / "src" / "http" / "routes.cpp").read_text()
    paths = sorted(set(re.findall(r'"(/[A-Za-z0-9_./{}-]*)"', text)))
    return [p.replace("{tab_id}", "1").replace("{exchange}", "acct1") for p in paths]


def http_seeds():
    paths = route_paths() + ["/", "/index.html", "/login.html", "/ws/state", "/api/tabs/18446744073709551616",
                             "/%2e%2e/x", "/a%00b"]
    body = b'{"name":"x"}'
    inputs = []
    for path in paths:
        p = path.encode()
        inputs.append(b"GET " + p + b" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")
        inputs.append(b"POST " + p + b" HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://localhost:8080\r\n"
                      b"Cookie: tolvek_session=fuzzsession\r\nContent-Type: application/json\r\nContent-Length: " +
                      str(len(body)).encode() + b"\r\n\r\n" + body)
        inputs.append(b"PUT " + p + b"?a=1 HTTP/1.1\r\nHost: evil.example\r\nCookie: a=b; tolvek_session=fuzzsession"
                      b"\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
    inputs.append(b"GET /ws/state HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    inputs.append(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/tabs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    inputs.append(b"HEAD / HTTP/1.0\r\n\r\n")
    inputs.append(b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n")
    return inputs


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = pathlib.Path(sys.argv[1])
    counts = {
        "stream_frames": write(out, "stream_frames", stream_seeds()),
        "rest_answers": write(out, "rest_answers", rest_seeds()),
        "json_records": write(out, "json_records", json_record_seeds()),
        "api_body": write(out, "api_body", api_body_seeds()),
        "query_string": write(out, "query_string", query_seeds()),
        "credential_file": write(out, "credential_file", credential_seeds()),
        "dotenv": write(out, "dotenv", dotenv_seeds()),
        "http_request": write(out, "http_request", http_seeds()),
    }
    print("seeds: " + ", ".join(f"{t} {n}" for t, n in counts.items()))


if __name__ == "__main__":
    main()
