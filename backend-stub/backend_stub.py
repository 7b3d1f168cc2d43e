#!/usr/bin/env python3
"""A stand-in for the service's backend: JSON-RPC 2.0 over HTTPS on 127.0.0.1.

It serves the nine methods the desktop client calls, well enough to sign in,
register, list nodes and fetch the user record, and it can be told to answer
badly (scripted faults) so the client's error paths can be tried for real.

    backend_stub.py --cert server.pem --key server.key [--port 0]
                    [--user EMAIL:PASSWORD ...] [--captcha-code CODE]

It prints "listening on 127.0.0.1:<port>" once it accepts connections.
Captcha codes and e-mail codes are printed too (nothing is mailed).

Control methods (never recorded, never faulted):
  stub.script {"method": M or "*", "fault": F, ...}  queue a fault for M's next call
  stub.requests {}   the recorded requests, oldest first
  stub.stats {}      {"requests": n, "max_in_flight": n}
  stub.reset {}      forget requests, faults and the overlap record
  stub.state {}      captcha codes and e-mail codes issued so far
  stub.user {"email": E, ...fields}  change a user's stored record (e.g. its
                     tunnel "token", so a local tunnel-server accepts it)
  stub.nodes {"nodes": [...]}       replace the node list (e.g. one node at a
                     local tunnel-server: "domain" 127.0.0.1, its port and transport)
  stub.configs {"configs": [...]}   replace the remote settings
  stub.version {"latest_version": V, "min_version": W}  what check_version compares with
  stub.revoke {"email": E}          end E's sign-in sessions (every session
                     without "email"); their tokens then get "Unauthorized: ..."

Faults: "status500" (HTTP 500, valid envelope), "html", "empty", "trailing",
"numeric_id", "error_and_result", "result_null", "no_result",
"result" (reply {"result": <result>}), "error" (reply {"error": <error>}),
"raw" ({"status": n, "body": text, "encoding": codec, default
"utf-8"; "latin-1" sends bytes that are not UTF-8}), "slow" ({"delay": seconds}, then the
normal reply), "drop" (head and half a body, then the connection closes).
"""

import argparse
import base64
import hashlib
import http.server
import json
import secrets
import socket
import socketserver
import ssl
import sys
import threading
import time
import uuid

LOCK = threading.Lock()


class State:
    def __init__(self, captcha_code):
        self.captcha_code = captcha_code
        self.captchas = {}  # captcha id -> code
        self.email_codes = {}  # email -> code
        self.users = {}  # email -> record (password kept as a salted hash)
        self.sessions = {}  # sign-in token -> email
        self.scripts = []  # queued faults
        self.requests = []
        self.in_flight = 0
        self.epoch = 0
        self.max_in_flight = 0
        self.nodes = [
            {"group_id": "g-hk-1", "group_name": "香港 01", "domain": "hk1.node.test",
             "port": 443, "agent_protocol": "ws", "area": "hk", "score": 9.5,
             "tags": ["流媒体", "低延迟"]},
            {"group_id": "g-jp-1", "group_name": "日本 01", "domain": "jp1.node.test",
             "port": 8443, "agent_protocol": "quic", "area": "jp", "score": 8.0,
             "tags": []},
            {"group_id": "g-us-1", "group_name": "美国 01", "domain": "us1.node.test",
             "port": 9000, "agent_protocol": "tcp", "area": "us", "score": 7.25,
             "tags": ["游戏"]},
        ]
        self.configs = [
            {"config_key": "app.webview.url", "config_value": "https://www.zarvik.test/user",
             "value_type": "string", "category": "webview",
             "description": "web user centre"},
            {"config_key": "app.help.url", "config_value": "https://help.zarvik.test",
             "value_type": "string", "category": "general", "description": "help centre"},
        ]
        self.latest_version = "1.2.0"
        self.min_version = "1.0.0"

    def add_user(self, email, password, invite_code=None):
        salt = secrets.token_bytes(16)
        self.users[email] = {
            "id": str(uuid.uuid4()),
            "email": email,
            "salt": salt,
            "hash": hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 10000),
            "balance": 0.0,
            "commission": 0.0,
            "is_active": True,
            "my_invite_code": secrets.token_hex(4),
            "invited_by": invite_code,
            "token": secrets.token_hex(16),
            "total_traffic": 100 * 1024 ** 3,
            "used_traffic": 0,
            "speed_limit": 0,
            "score": 0.0,
            "expire_at": "2099-12-31 23:59:59",
        }
        return self.users[email]

    def password_ok(self, user, password):
        h = hashlib.pbkdf2_hmac("sha256", password.encode(), user["salt"], 10000)
        return secrets.compare_digest(h, user["hash"])


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def version_tuple(text):
    parts = []
    for p in text.split("."):
        digits = "".join(ch for ch in p if ch.isdigit())
        parts.append(int(digits) if digits else 0)
    return tuple(parts)


def need_text(params, key, optional=False):
    v = params.get(key)
    if v is None and optional:
        return None
    if not isinstance(v, str):
        raise RpcError(-32602, f"invalid params: {key} must be a string")
    return v


def captcha_image(code):
    svg = (
        '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40">'
        '<rect width="120" height="40" fill="#eef"/>'
        f'<text x="16" y="28" font-size="24" font-family="monospace" fill="#224">{code}</text>'
        "</svg>"
    )
    return "data:image/svg+xml;base64," + base64.b64encode(svg.encode()).decode()


def user_info(user):
    return {k: user[k] for k in ("id", "email", "balance", "is_active", "my_invite_code")}


class Backend:
    """The nine methods, over the shared state (callers hold LOCK)."""

    def __init__(self, state):
        self.s = state

    def call(self, method, params, authorization):
        if not isinstance(params, dict):
            raise RpcError(-32602, "invalid params: expected an object")
        name = method.removeprefix("molvane.")
        fn = getattr(self, "m_" + name, None) if method.startswith("molvane.") else None
        if fn is None:
            raise RpcError(-32601, "Method not found")
        if name in ("get_node_info", "get_nodes_info", "get_user_basic_info"):
            return fn(params, self.session_user(authorization))
        return fn(params)

    def session_user(self, authorization):
        if not authorization:
            raise RpcError(401, "Authorization header required")
        if not authorization.startswith("Bearer "):
            raise RpcError(401, "Unauthorized: malformed authorization header")
        email = self.s.sessions.get(authorization[len("Bearer "):])
        if email is None or email not in self.s.users:
            raise RpcError(-32001, "Unauthorized: invalid or expired token")
        return self.s.users[email]

    def take_captcha(self, params):
        cid = need_text(params, "captcha_id")
        code = need_text(params, "captcha_code")
        expected = self.s.captchas.pop(cid, None)
        if expected is None or expected.lower() != code.lower():
            raise RpcError(-32010, "图形验证码错误")

    def m_verification_code(self, params):
        cid = str(uuid.uuid4())
        code = self.s.captcha_code or "".join(secrets.choice("ABCDEFGHJKMNPQRSTUVWXYZ23456789")
                                              for _ in range(4))
        self.s.captchas[cid] = code
        print(f"captcha {cid}: {code}", flush=True)
        return {"captcha_id": cid, "captcha_image": captcha_image(code), "expires_in": 300}

    def m_verification_email(self, params):
        email = need_text(params, "email")
        self.take_captcha(params)
        code = f"{secrets.randbelow(1000000):06d}"
        self.s.email_codes[email] = code
        print(f"e-mail code for {email}: {code}", flush=True)
        return {"success": True, "message": "验证码已发送", "expires_in": 600}

    def m_login(self, params):
        email = need_text(params, "email")
        password = need_text(params, "password")
        self.take_captcha(params)
        user = self.s.users.get(email)
        if user is None or not self.s.password_ok(user, password):
            raise RpcError(-32011, "邮箱或密码错误")
        token = secrets.token_urlsafe(24)
        self.s.sessions[token] = email
        return {"success": True, "token": token, "user": user_info(user), "expires_in": 86400}

    def m_register(self, params):
        email = need_text(params, "email")
        password = need_text(params, "password")
        verify_code = need_text(params, "verify_code")
        invite_code = need_text(params, "invite_code", optional=True)
        if email in self.s.users:
            raise RpcError(-32012, "该邮箱已注册")
        if self.s.email_codes.get(email) != verify_code:
            raise RpcError(-32013, "邮箱验证码错误")
        del self.s.email_codes[email]
        user = self.s.add_user(email, password, invite_code)
        token = secrets.token_urlsafe(24)
        self.s.sessions[token] = email
        return {"success": True, "message": "注册成功", "token": token, "user": user_info(user),
                "expires_in": 86400}

    def nodes_for(self, params, user):
        if not user["is_active"]:
            raise RpcError(-32020, "user_inactive: 账户未激活")
        if user["used_traffic"] >= user["total_traffic"]:
            raise RpcError(-32021, "traffic_exhausted: 流量已用完")
        area = need_text(params, "area", optional=True)
        return [n for n in self.s.nodes if not area or n["area"] == area]

    def m_get_node_info(self, params, user):
        nodes = self.nodes_for(params, user)
        if not nodes:
            raise RpcError(-32022, "agent_group_not_found: 没有可用节点")
        return max(nodes, key=lambda n: n["score"])

    def m_get_nodes_info(self, params, user):
        return {"nodes": self.nodes_for(params, user)}

    def m_get_user_basic_info(self, params, user):
        keys = ("id", "email", "is_active", "my_invite_code", "balance", "commission", "token",
                "total_traffic", "used_traffic", "speed_limit", "score", "expire_at")
        return {k: user[k] for k in keys}

    def m_check_version(self, params):
        platform = need_text(params, "platform")
        current = need_text(params, "current_version")
        needs = version_tuple(current) < version_tuple(self.s.latest_version)
        force = version_tuple(current) < version_tuple(self.s.min_version)
        return {
            "platform": platform,
            "latest_version": self.s.latest_version,
            "min_version": self.s.min_version,
            "update_message": "新版本已发布" if needs else "已是最新版本",
            "download_url": f"https://www.zarvik.test/download/{platform}",
            "release_notes": "- 修复若干问题\n- 提升连接稳定性",
            "needs_update": needs,
            "force_update": force,
            "current_version": current,
            "enable_purchase": True,
        }

    def m_get_app_config(self, params):
        category = need_text(params, "category", optional=True)
        return {"configs": [c for c in self.s.configs
                            if category is None or c["category"] == category]}


def envelope(rid, result=None, error=None):
    body = {"jsonrpc": "2.0", "id": rid}
    if error is not None:
        body["error"] = error
    else:
        body["result"] = result
    return body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "backend-stub"
    timeout = 30  # a silent client is dropped instead of holding a thread

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread, so a
        # slow or refusing client never stalls the accept loop.
        self.request.settimeout(self.timeout)
        # Head and body go out as separate writes; without this each reply
        # waits out the client's delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request = self.server.ssl_ctx.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, fmt, *args):  # requests carry passwords; log none of them
        pass

    def reply_ready(self):
        # A request counts as in flight until its reply is about to leave:
        # once the client has the reply it may send the next request before
        # this thread gets any further.
        record = getattr(self, "record", None)
        if record is not None and "finished" not in record:
            with LOCK:
                if record["epoch"] == self.server.state.epoch:
                    self.server.state.in_flight -= 1
                record["finished"] = time.monotonic()

    def send_body(self, status, body, content_type="application/json"):
        self.reply_ready()
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.send_body(404, "not found\n", "text/plain")

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        if self.path != "/api/rpc":
            self.send_body(404, "not found\n", "text/plain")
            return
        try:
            req = json.loads(raw)
            method, params, rid = req["method"], req.get("params", {}), req.get("id")
        except (ValueError, KeyError, TypeError):
            self.send_body(200, json.dumps(envelope(None, error={"code": -32700,
                                                                 "message": "Parse error"})))
            return
        if isinstance(method, str) and method.startswith("stub."):
            self.control(method, params, rid)
            return

        with LOCK:
            state.in_flight += 1
            state.max_in_flight = max(state.max_in_flight, state.in_flight)
            record = {
                "method": method,
                "id": rid,
                "body": raw.decode("utf-8", "replace"),
                "content_type": self.headers.get("Content-Type"),
                "authorization": self.headers.get("Authorization"),
                "client_port": self.client_address[1],
                "started": time.monotonic(),
                "epoch": state.epoch,
            }
            state.requests.append(record)
            self.record = record
            fault = None
            for i, f in enumerate(state.scripts):
                if f.get("method") in (method, "*"):
                    fault = state.scripts.pop(i)
                    break
        try:
            self.answer(method, params, rid, fault)
        finally:
            self.reply_ready()
            self.record = None

    def answer(self, method, params, rid, fault):
        state = self.server.state
        kind = fault.get("fault") if fault else None
        if kind == "slow":
            time.sleep(float(fault.get("delay", 1)))
        elif kind == "raw":
            body = fault.get("body", "").encode(fault.get("encoding", "utf-8"))
            self.send_body(int(fault.get("status", 200)), body,
                           fault.get("content_type", "application/json"))
            return
        elif kind == "html":
            self.send_body(200, "<html><body>502 Bad Gateway</body></html>", "text/html")
            return
        elif kind == "empty":
            self.send_body(200, "")
            return
        elif kind == "drop":
            body = json.dumps(envelope(rid, result={"padding": "x" * 64})).encode()
            self.reply_ready()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        elif kind == "numeric_id":
            self.send_body(200, json.dumps({"jsonrpc": "2.0", "id": 1, "result": {}}))
            return
        elif kind == "error_and_result":
            self.send_body(200, json.dumps({"jsonrpc": "2.0", "id": rid, "result": {"ok": True},
                                            "error": fault.get("error", {
                                                "code": -32000, "message": "both present"})}))
            return
        elif kind == "result_null":
            self.send_body(200, json.dumps({"jsonrpc": "2.0", "id": rid, "result": None}))
            return
        elif kind == "no_result":
            self.send_body(200, json.dumps({"jsonrpc": "2.0", "id": rid}))
            return
        elif kind == "result":
            self.send_body(200, json.dumps(envelope(rid, result=fault.get("result")),
                                           ensure_ascii=False))
            return
        elif kind == "error":
            self.send_body(200, json.dumps(envelope(rid, error=fault.get("error"))))
            return

        with LOCK:
            try:
                reply = envelope(rid, result=Backend(state).call(
                    method, params, self.headers.get("Authorization")))
            except RpcError as e:
                reply = envelope(rid, error={"code": e.code, "message": e.message})
        text = json.dumps(reply, ensure_ascii=False)
        if kind == "trailing":
            text += " trailing garbage"
        self.send_body(500 if kind == "status500" else 200, text)

    def control(self, method, params, rid):
        state = self.server.state
        with LOCK:
            if method == "stub.script":
                state.scripts.append(params)
                result = {"queued": len(state.scripts)}
            elif method == "stub.requests":
                result = {"requests": state.requests}
            elif method == "stub.stats":
                result = {"requests": len(state.requests), "max_in_flight": state.max_in_flight}
            elif method == "stub.reset":
                state.requests.clear()
                state.scripts.clear()
                # Requests still running from before do not count any more.
                state.epoch += 1
                state.in_flight = 0
                state.max_in_flight = 0
                result = {"reset": True}
            elif method == "stub.state":
                result = {"captchas": state.captchas, "email_codes": state.email_codes}
            elif method == "stub.user":
                user = state.users.get(params.get("email"))
                if user is None:
                    user = state.add_user(params.get("email"), secrets.token_hex(8))
                for k, v in params.items():
                    if k != "email":
                        user[k] = v
                result = {"updated": True}
            elif method == "stub.nodes" and isinstance(params.get("nodes"), list):
                state.nodes = params["nodes"]
                result = {"nodes": len(state.nodes)}
            elif method == "stub.configs" and isinstance(params.get("configs"), list):
                state.configs = params["configs"]
                result = {"configs": len(state.configs)}
            elif method == "stub.version":
                state.latest_version = str(params.get("latest_version", state.latest_version))
                state.min_version = str(params.get("min_version", state.min_version))
                result = {"latest_version": state.latest_version, "min_version": state.min_version}
            elif method == "stub.revoke":
                email = params.get("email")
                ended = [t for t, e in state.sessions.items() if email is None or e == email]
                for t in ended:
                    del state.sessions[t]
                result = {"revoked": len(ended)}
            else:
                result = None
        reply = envelope(rid, result=result) if result is not None else envelope(
            rid, error={"code": -32601, "message": "Method not found"})
        self.send_body(200, json.dumps(reply, ensure_ascii=False))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Refused handshakes and clients that hang up are routine here.
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    ap.add_argument("--key", required=True, help="server private key (PEM)")
    ap.add_argument("--user", action="append", default=[], metavar="EMAIL:PASSWORD",
                    help="an account that exists from the start")
    ap.add_argument("--captcha-code", default="",
                    help="issue this code for every captcha instead of a random one")
    args = ap.parse_args()

    state = State(args.captcha_code)
    for account in args.user:
        email, sep, password = account.partition(":")
        if not sep:
            ap.error(f"--user needs EMAIL:PASSWORD, got {account!r}")
        state.add_user(email, password)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = state
    server.ssl_ctx = ctx
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
