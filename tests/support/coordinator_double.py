#!/usr/bin/env python3
"""Scripted stand-in for the coordinator, for tests that drive the agent (or its client).

Usage:
  coordinator_double.py --state-dir DIR [--tls-cert CERT.pem --tls-key KEY.pem] [--bind ADDR]

Serves the coordinator's HTTP API on ADDR (default 127.0.0.1; HTTPS when given a certificate) on a free port
and writes that port to DIR/port once it listens. Everything else goes through files in DIR:

  DIR/requests.jsonl  one JSON object per request received, written before the reply is sent:
                      {"method", "path", "query", "headers": [[name, value], ...],
                       "body" (UTF-8 text, invalid bytes replaced), "body_b64"}
  DIR/script.json     read before every request (replace it atomically by rename):
                      {"routes": [{"method": "POST", "path": "/v1/heartbeat",
                                   "query": "since_version=0",        (optional, exact)
                                   "replies": [REPLY, ...]}]}
      REPLY:          {"status": 200, "headers": {"Name": "value"},
                       "body": "raw text"  or  "json": <any JSON value>
                               or  "body_file": "/path" (the file's bytes, read per request),
                       "delay_ms": 0,        (wait before answering)
                       "drop": false}        (close the connection without any answer)
      The n-th request matching a route gets its n-th reply; the last reply repeats. The count
      starts again whenever the script's text changes. The first matching route wins; "*" as
      method matches any.

DIR/peers.json     (optional) the peer list served with heartbeat-advertised endpoints; see
                   "Peer list with advertised endpoints" below.

Requests no route matches get the built-in answers of DEFAULTS below (a well-formed, empty
coordinator: no peers, no relays, pending device authorization, ...), and 404 elsewhere.
The C++ fixture tests/testutil/coordinator_double.h drives this program.
"""
import argparse
import base64
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
from urllib.parse import urlsplit

ZERO_TIME = "0001-01-01T00:00:00Z"


def _heartbeat(req):
    node = req.get("id", "")
    exit_node = _state_json("exit.json") or {}
    exit_id = exit_node.get("node_id", "")
    return 200, {"id": node, "is_exit_node": bool(exit_id) and node == exit_id,
                 "selected_exit_node_id": exit_id if exit_id and node != exit_id else "",
                 "masquerade": bool(exit_node.get("masquerade")) and node == exit_id}


# DIR/exit.json, when present: {"node_id": ID, "masquerade": bool}. The default heartbeat reply
# makes that node the exit node and every other node select it, and every peer list served
# (scripted or default) shows the other nodes' choice.
# DIR/lan_routes.json, when present: a list of LAN routes put into every ACL payload served
# (scripted or default), as the coordinator's "lan_routes".
def _state_json(name):
    try:
        with open(os.path.join(_STATE_DIR[0], name)) as f:
            return json.load(f)
    except (FileNotFoundError, TypeError, ValueError):
        return None


def _with_state(path, payload):
    """The LAN routes in an ACL payload; each other node's choice of the exit in a peer list."""
    routes = _state_json("lan_routes.json")
    exit_id = (_state_json("exit.json") or {}).get("node_id", "")
    if not ((path == "/v1/acls/sync" and routes is not None) or (path == "/v1/peers" and exit_id)):
        return payload
    try:
        doc = json.loads(payload)
    except ValueError:
        return payload
    if path == "/v1/acls/sync" and isinstance(doc, dict):
        doc["lan_routes"] = routes
    elif path == "/v1/peers" and isinstance(doc, list):
        for peer in doc:
            if isinstance(peer, dict) and peer.get("id") != exit_id:
                peer["selected_exit_node_id"] = exit_id
    else:
        return payload
    return json.dumps(doc).encode()


def _enroll(req):
    return 201, {"id": "node-1", "name": req.get("name", ""), "mesh_ip": "100.64.0.2",
                 "dns_name": "node-1.tavelo.mesh", "kind": req.get("kind", "peer"),
                 "token": "node-token-1", "token_expires_at": ZERO_TIME}


def _node_token(req):
    return 200, {"token": "node-token-" + str(req.get("node_id", ""))}


DEFAULTS = {
    ("POST", "/v1/heartbeat"): _heartbeat,
    ("POST", "/v1/enroll"): _enroll,
    ("POST", "/v1/auth/node-token"): _node_token,
    ("POST", "/v1/auth/node-token/rotate"): _node_token,
    ("POST", "/v1/auth/device"): lambda req: (200, {
        "device_code": "device-code-1", "user_code": "ABCD-EFGH",
        "verification_uri": "/device", "verification_uri_complete": "/device?code=ABCD-EFGH",
        "expires_in": 600, "interval": 5}),
    ("POST", "/v1/auth/device/poll"): lambda req: (200, {"error": "authorization_pending"}),
    ("GET", "/v1/peers"): lambda req: _advertised_peers(),
    ("GET", "/v1/relays"): lambda req: (200, []),
    ("GET", "/v1/acls/sync"): lambda req: (200, {"updated_at": ZERO_TIME}),
    ("GET", "/v1/agent/ingress-services"): lambda req: (200, {"updated_at": ZERO_TIME,
                                                               "services": []}),
    ("GET", "/v1/dns/sync"): lambda req: (200, {"version": 0, "full": True, "zones": [],
                                                "forwarders": [], "tombstones": []}),
    ("GET", "/v1/system/sshca-pubkey"): lambda req: (404, "ssh ca not configured"),
    ("POST", "/v1/firewall/mesh/observe"): lambda req: (200, {}),
    ("POST", "/v1/firewall/mesh/observe:batch"): lambda req: (200, {}),
    ("POST", "/v1/auto-update/result"): lambda req: (200, {}),
    ("POST", "/v1/ingress/certificates/report"): lambda req: (200, {}),
    ("POST", "/v1/install/complete"): lambda req: (200, {"status": "completed"}),
}


# --- Peer list with advertised endpoints ----------------------------------------------------
# DIR/peers.json, when present, is the list GET /v1/peers serves when no script route matches:
# each record's "endpoints" is what the last heartbeat from that node id advertised (left as
# written until one arrives). Without the file the list is empty.
_ADVERTISED = {}
_ADVERTISED_LOCK = threading.Lock()
_STATE_DIR = [None]


def _note_heartbeat(method, path, body):
    if (method, path) != ("POST", "/v1/heartbeat"):
        return
    try:
        beat = json.loads(body)
    except ValueError:
        return
    if isinstance(beat, dict) and beat.get("id") and "endpoints" in beat:
        with _ADVERTISED_LOCK:
            _ADVERTISED[beat["id"]] = beat["endpoints"]


def _advertised_peers():
    try:
        with open(os.path.join(_STATE_DIR[0], "peers.json")) as f:
            peers = json.load(f)
    except (FileNotFoundError, TypeError):
        return 200, []
    with _ADVERTISED_LOCK:
        for p in peers:
            if p.get("id") in _ADVERTISED:
                p["endpoints"] = _ADVERTISED[p["id"]]
    return 200, peers
# --- end of the peer list with advertised endpoints --------------------------------------------


class State:
    def __init__(self, state_dir):
        self.dir = state_dir
        self.lock = threading.Lock()
        self.script_text = None
        self.counts = {}

    def record(self, entry):
        line = json.dumps(entry) + "\n"
        with self.lock:
            with open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
                f.write(line)
                f.flush()

    def scripted_reply(self, method, path, query):
        try:
            with open(os.path.join(self.dir, "script.json")) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        with self.lock:
            if text != self.script_text:
                self.script_text = text
                self.counts = {}
            routes = json.loads(text).get("routes", [])
            for i, route in enumerate(routes):
                if route.get("method", "*") not in ("*", method):
                    continue
                if route.get("path") != path:
                    continue
                if "query" in route and route["query"] != query:
                    continue
                replies = route.get("replies") or [{"status": 200}]
                n = self.counts.get(i, 0)
                self.counts[i] = n + 1
                return replies[min(n, len(replies) - 1)]
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "coordinator-double"
    # Buffered: a reply's head and body leave in one write, as from any real server; sent
    # apart they cost every client a second wake-up per request.
    wbufsize = -1

    def log_message(self, fmt, *args):
        pass

    def _handle(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        parts = urlsplit(self.path)
        state.record({
            "method": self.command, "path": parts.path, "query": parts.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(body).decode(),
        })
        _note_heartbeat(self.command, parts.path, body)
        reply = state.scripted_reply(self.command, parts.path, parts.query)
        if reply is None:
            reply = self._default(parts.path, body)
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000.0)
        if reply.get("drop"):
            self.close_connection = True
            return
        if "json" in reply:
            payload = json.dumps(reply["json"]).encode()
        elif reply.get("body_file"):
            with open(reply["body_file"], "rb") as f:
                payload = f.read()
        else:
            payload = str(reply.get("body", "")).encode()
        payload = _with_state(parts.path, payload)
        self.send_response(int(reply.get("status", 200)))
        headers = reply.get("headers", {})
        if "Content-Type" not in headers:
            self.send_header("Content-Type",
                             "application/json" if "json" in reply else "text/plain")
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _default(self, path, body):
        handler = DEFAULTS.get((self.command, path))
        if handler is None:
            return {"status": 404, "body": "404 page not found"}
        try:
            req = json.loads(body) if body else {}
        except ValueError:
            return {"status": 400, "body": "invalid json"}
        status, payload = handler(req if isinstance(req, dict) else {})
        if isinstance(payload, str):
            return {"status": status, "body": payload}
        return {"status": status, "json": payload}

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused TLS handshakes and dropped clients are part of the tests


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--bind", default="127.0.0.1")
    args = ap.parse_args()

    if ":" in args.bind:
        Server.address_family = socket.AF_INET6
    server = Server((args.bind, 0), Handler)
    server.state = State(args.state_dir)
    _STATE_DIR[0] = args.state_dir
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        # The handshake runs on the first read, in the connection's own thread, so a client that
        # never completes it cannot hold up the accept loop.
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    port_file = os.path.join(args.state_dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
