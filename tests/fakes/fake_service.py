#!/usr/bin/python3
"""A stand-in for the remote service, for tests: HTTPS on loopback reached through a CONNECT proxy.

Started by tests/support/fake_service.cpp as

    fake_service.py --dir DIR --domain DOMAIN

It makes a certificate authority and server certificates in DIR with the openssl command, opens
two listeners on 127.0.0.1 and prints one JSON line on standard output:

    {"proxy": PORT, "https": PORT, "closed": PORT, "ca_file": PATH}

  proxy  an HTTP proxy that only speaks CONNECT. A tunnel to DOMAIN or one of its subdomains ends
         inside this process, where TLS is served with the certificate of that host's mode (below)
         and the answers come from the routes. A tunnel to 127.0.0.1 or localhost is passed on to
         that real port (502 when it cannot be reached); every other target gets 502.
  https  the same HTTPS service for clients that connect directly (no CONNECT target).
  closed a port held but never listening: every connection to it is refused.

It is then controlled through standard input: one JSON command per line, one JSON reply line on
standard output ({"ok": true, ...} or {"ok": false, "error": TEXT}). End of input stops it.

Commands ("cmd" member):
  route     {"method", "path", "answers": [ANSWER, ...]}: requests with this method ("*" for any)
            and path (without the query) take the answers in turn; the last one repeats.
  host      {"host", "mode"}: how tunnels to that host behave: "normal" (service certificate),
            "other_cert" (a valid certificate of another host, from the same authority), "stall"
            (the tunnel opens and then nothing is ever said), "unreachable" (the proxy answers 502),
            "tls12" (the service certificate, TLS 1.2 at most).
  requests  -> {"requests": [{"connection", "target", "method", "version", "path", "query" (or null),
            "headers": [[name, value], ...], "body_hex"}, ...]} in arrival order.
  connects  -> {"connects": [{"target", "headers"}, ...]}: every CONNECT the proxy received.
  connections -> {"connections": [{"id", "target", "open", "tls"}, ...]}: TLS connections of the
            service, with the protocol version agreed ("TLSv1.3").
  reset     forgets routes, host modes and every record.

ANSWER (every member optional):
  "status" (200), "reason" (the standard phrase), "headers": [[name, value], ...],
  "body" (text) | "body_hex" | "body_repeat": {"prefix", "text", "count", "suffix"},
  "delay_ms": wait before the status line,
  "action": "answer" | "hang" (never answer; wait until the client goes away) |
            "drop" (close the connection without answering) |
            "pass" (answered as if the path had no route: by the print gateway, the document
            service or 404; so that a route can fail a few requests of those and then pass),
  "framing": "length" (Content-Length; default) | "chunked" | "close" (the end of the body is the
            end of the connection),
  "chunks": [{"data" | "data_hex", "delay_ms"}, ...]: the body as these pieces (framing defaults
            to "chunked"; each chunked piece is one chunk on the wire),
  "drip": {"size", "interval_ms"}: the body cut into pieces of "size" bytes with a pause between,
  "end": "complete" (default) | "hang" (the body never ends: stay silent until the client goes
         away) | "drop" (close the connection before the body is complete),
  "push": NAME: a chunked body whose pieces are sent by the command "push" (below) while the
         client listens; it ends only by that command or when the client goes away.
Requests without a route get 404 with the body "no route", unless the print gateway or the
document service below answers them.

Pushed streams (a live event stream that the test feeds at the moment it chooses):
  push      {"stream", "data" | "data_hex"} -> {"sent": N, "time": T}: one chunk to each of the N
            connections answering with that "push" name now; T is when it went out.
            {"stream", "end": true} ends their bodies instead.
Every request record carries "time", when its head was read. Both times are seconds on the fake's
monotonic clock, so their differences are latencies.

Print gateway (a scripted route for the same path still comes first):
  gateway   {"id", "organization_id", "secret", "jobs": [JOB, ...], "batch" (1), "claim_delay_ms",
            "claim_wait_ms", "complete": [ANSWER, ...]}: serves the print-gateway API under any cabinet root
            (".../api/print-gateways", ".../api/print-gateways/ID/heartbeat", ".../ID/claim",
            ".../ID/jobs/JOB/complete"). Registration answers {"gateway": {"id",
            "organizationId"}, "secret"}; every other call needs "X-Print-Gateway-Token" equal to
            the secret and the gateway's id in its path (else 401 / 404). A heartbeat answers the
            gateway; a claim hands out the next "batch" jobs of the queue, each only once (an
            empty queue: [], or, with "claim_wait_ms", the first job queued within that time);
            a completion takes the answers of "complete" in turn (the last one
            repeating; none: 200 with {}) and, when that answer is a success, records the body as
            an outcome of the job. JOB is the claim object sent as it is ({"id", "printer",
            "copies", "pdf"}, any member may be left out or be of a wrong type).
  gateway_jobs   {"jobs": [JOB, ...]}: more jobs at the end of the queue.
  gateway_state  -> {"handed": [job id, ...], "outcomes": {job id: [body text, ...]},
            "claims": number of claim requests, "queued": jobs not handed out yet,
            "times": {job id: {"handed": seconds, "completed": seconds of the first outcome}}}.

Marking challenges (the token refresh's two calls):
  marking_ca {"pem"}: the authority that signatures of challenges must chain to.
  marking_checks -> {"checks": [{"uuid", "query", "ok", "reason", "content"}, ...]}: every
            signature checked, in arrival order.
  ANSWER "challenge": true: the answer's body is a new challenge {"data", "uuid"} (fresh random
            texts, remembered; "challenge_data" fixes the data).
  ANSWER "verify_challenge": true: before answering, the body must be {"data", "uuid", ...} with
            the uuid of a challenge this fake issued (each is taken once) and "data" the Base64 of
            an attached CMS signature that `openssl cms -verify` accepts against the marking
            authority, holding exactly the challenge's data; otherwise the answer is 403 with
            {"error": "error_signature_rejected"}.

Document service (the routes of the document-signing loop, under a path prefix such as "/api/"):
  documents {"prefix", "ca_file", "documents": [DOC, ...], "orders": [ORDER, ...]}: replaces the
            scenario. "ca_file" is the authority that every signature must verify against.
  documents_state -> {"documents": [...], "orders": [...], "submissions": [SUBMISSION, ...]}
  GET  document/marking/find?organizationId&status&sortBy&ascending&limit&page: {"rows": [...]},
       the documents listed for that organisation, by id ascending, `limit` per page (pages from 1).
  GET  document/getDocumentById?documentId: the document (404 when unknown).
  POST document/marking/sign | marking/applied | marking/dropout {"id", "signature"}: the detached
       signature is checked (openssl cms -verify) against the document's content; "marking/sign"
       answers true. Once answered, the document's status is "SIGNED".
  GET  document/pending-signature-orders?organizationId&afterId: the ids of that organisation's
       pending orders above afterId, in the scenario's order, at most 50.
  GET  document/getSuzDocument?suzOrderId: {"id", "document"}.
  POST document/sendSuzOrder [{"id", "sign"}]: checked the same way; answered 200, and the order
       is no longer pending.
  DOC: the document's JSON members as the service shows them ("id", "organizationId", "status",
       "type", "content", "number", "service", ...) and these controls:
       "_list" (the organisation whose list shows it; default its organizationId),
       "_fresh" (members that replace the listed ones when it is fetched by id),
       "_answer" (for its submission: "ok" (default), "false", "500", "drop", "hang"),
       "_read_back" ("created": its status stays "CREATED" after the submission).
  ORDER: {"id", "document", "_list", "_fresh", "_answer"}, the same controls.
  SUBMISSION: {"route", "id", "body", "verified", "verify_error"} in arrival order; "id" is null
       for a body that could not be read.
"""

import argparse
import base64
import json
import os
import queue
import re
import select
import tempfile
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid as uuids
import urllib.parse

HTTP_REASONS = {
    100: "Continue", 101: "Switching Protocols", 200: "OK", 201: "Created", 202: "Accepted",
    204: "No Content", 301: "Moved Permanently", 302: "Found", 303: "See Other",
    304: "Not Modified", 307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    405: "Method Not Allowed", 409: "Conflict", 413: "Content Too Large",
    429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
    503: "Service Unavailable", 504: "Gateway Timeout",
}

MAX_HEAD = 64 * 1024


class State:
    """Everything the tests script and read, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.routes = {}  # (method, path) -> {"answers": [...], "next": int}
        self.hosts = {}  # host -> mode
        self.requests = []
        self.connects = []
        self.connections = []  # {"id", "target", "open"}
        self.gateway = None  # the print gateway's script and record, see GATEWAY_PATH

    def take_answer(self, method, path):
        with self.lock:
            route = self.routes.get((method, path)) or self.routes.get(("*", path))
            if route is None:
                return None
            answers = route["answers"]
            answer = answers[min(route["next"], len(answers) - 1)]
            route["next"] += 1
            return answer

    def host_mode(self, host):
        with self.lock:
            return self.hosts.get(host, "normal")

    def open_connection(self, target, tls):
        with self.lock:
            record = {"id": len(self.connections) + 1, "target": target, "open": True, "tls": tls}
            self.connections.append(record)
            return record

    def close_connection(self, record):
        with self.lock:
            record["open"] = False


STATE = State()


# --- print gateway --------------------------------------------------------------------------

GATEWAY_PATH = re.compile(
    r"/api/print-gateways(?:/([^/]+)/(heartbeat|claim|jobs/([^/]+)/complete))?$")


def gateway_command(message):
    """The "gateway" command: a new script and an empty record (called under STATE.lock)."""
    STATE.gateway = {
        "id": message["id"], "organization_id": message["organization_id"],
        "secret": message["secret"], "queue": list(message.get("jobs", [])),
        "batch": int(message.get("batch", 1)), "claim_delay_ms": message.get("claim_delay_ms", 0),
        "claim_wait_ms": message.get("claim_wait_ms", 0),
        "complete": list(message.get("complete", [])), "completions": 0,
        "handed": [], "outcomes": {}, "claims": 0, "times": {},
    }


def gateway_state():
    gateway = STATE.gateway or {"handed": [], "outcomes": {}, "claims": 0, "queue": [],
                                "times": {}}
    return {"handed": list(gateway["handed"]),
            "outcomes": {job: list(bodies) for job, bodies in gateway["outcomes"].items()},
            "claims": gateway["claims"], "queued": len(gateway["queue"]),
            "times": {job: dict(times) for job, times in gateway["times"].items()}}


def json_answer(status, value):
    return {"status": status, "headers": [["Content-Type", "application/json"]],
            "body": json.dumps(value, separators=(",", ":"))}


def wait_for_gateway_job():
    """With "claim_wait_ms", a claim on an empty queue waits that long for a job to come."""
    with STATE.lock:
        wait = (STATE.gateway or {}).get("claim_wait_ms", 0) / 1000
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        with STATE.lock:
            if STATE.gateway is None or STATE.gateway["queue"]:
                return
        time.sleep(0.002)


def gateway_answer(method, path, headers, body):
    """The answer of the gateway API for this request, or None when it is not one of its calls.
    Claims and outcomes are taken and recorded as the request arrives, before the answer is
    sent, as a service would commit them."""
    match = GATEWAY_PATH.search(path)
    if match is not None and match.group(2) == "claim":
        wait_for_gateway_job()
    with STATE.lock:
        gateway = STATE.gateway
        if gateway is None or match is None or method != "POST":
            return None
        gateway_id, operation, job = match.groups()
        described = {"id": gateway["id"], "organizationId": gateway["organization_id"]}
        if operation is None:
            return json_answer(200, {"gateway": described, "secret": gateway["secret"]})
        if header_value(headers, "x-print-gateway-token") != gateway["secret"]:
            return json_answer(401, {"error": "error_gateway_token"})
        if gateway_id != gateway["id"]:
            return json_answer(404, {"error": "error_gateway_not_found"})
        if operation == "heartbeat":
            return json_answer(200, described)
        if operation == "claim":
            gateway["claims"] += 1
            jobs = gateway["queue"][:gateway["batch"]]
            del gateway["queue"][:gateway["batch"]]
            ids = [str(j.get("id")) for j in jobs if isinstance(j, dict)]
            gateway["handed"].extend(ids)
            for job_id in ids:
                gateway["times"].setdefault(job_id, {})["handed"] = time.time()
            answer = json_answer(200, jobs)
            answer["delay_ms"] = gateway["claim_delay_ms"]
            return answer
        scripted = gateway["complete"]
        answer = (scripted[min(gateway["completions"], len(scripted) - 1)] if scripted
                  else json_answer(200, {}))
        gateway["completions"] += 1
        if answer.get("action", "answer") == "answer" and 200 <= int(answer.get("status", 200)) < 300:
            gateway["outcomes"].setdefault(job, []).append(body.decode("utf-8", "replace"))
            gateway["times"].setdefault(job, {}).setdefault("completed", time.time())
        return answer


def make_certificates(folder, domain):
    """A test authority and two server certificates signed by it: one for the service's domain
    and its subdomains, one for an unrelated host."""

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", "-new", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
        "-subj", "/CN=Plomix Test Authority",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, names in (("service", f"DNS:{domain},DNS:*.{domain}"),
                        ("other", "DNS:other-host.test")):
        with open(os.path.join(folder, f"{name}.ext"), "w") as ext:
            ext.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\n"
                      "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
        run("req", "-new", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={names.split(',')[0][4:]}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")


def server_context(folder, name, newest=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key"))
    if newest:
        context.maximum_version = newest
    return context


class Closed(Exception):
    pass


class Conn:
    """A byte stream with a read buffer over a plain or TLS socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        self.buf += data

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > MAX_HEAD:
                raise Closed()
            self.fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.decode("latin-1").split("\r\n")

    def read_exact(self, count):
        while len(self.buf) < count:
            self.fill()
        data, self.buf = self.buf[:count], self.buf[count:]
        return data

    def read_line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def send(self, data):
        self.sock.sendall(data)

    def wait_until_gone(self):
        """Blocks until the peer closes the connection (what it sends is thrown away)."""
        try:
            while True:
                self.buf = b""
                self.fill()
        except (Closed, OSError, ssl.SSLError):
            pass


def parse_headers(lines):
    headers = []
    for line in lines:
        name, _, value = line.partition(":")
        headers.append([name, value.strip(" \t")])
    return headers


def header_value(headers, name):
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


def read_body(conn, headers):
    if (header_value(headers, "transfer-encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size = int(conn.read_line().split(b";")[0], 16)
            if size == 0:
                while conn.read_line():
                    pass
                return body
            body += conn.read_exact(size)
            conn.read_exact(2)
    length = header_value(headers, "content-length")
    return conn.read_exact(int(length)) if length else b""


def answer_body(answer):
    if "body_hex" in answer:
        return bytes.fromhex(answer["body_hex"])
    if "body_repeat" in answer:
        repeat = answer["body_repeat"]
        return (repeat.get("prefix", "").encode() + repeat["text"].encode() * int(repeat["count"])
                + repeat.get("suffix", "").encode())
    return answer.get("body", "").encode()


def answer_pieces(answer):
    """The body as (bytes, delay before it in seconds) pairs."""
    if "chunks" in answer:
        pieces = []
        for chunk in answer["chunks"]:
            data = bytes.fromhex(chunk["data_hex"]) if "data_hex" in chunk else chunk.get("data", "").encode()
            pieces.append((data, chunk.get("delay_ms", 0) / 1000))
        return pieces
    body = answer_body(answer)
    drip = answer.get("drip")
    if drip:
        size = max(1, int(drip["size"]))
        pause = drip.get("interval_ms", 0) / 1000
        return [(body[i:i + size], pause if i else 0) for i in range(0, len(body), size)]
    return [(body, 0)]


def send_answer(conn, answer):
    """Writes one scripted answer; returns whether the connection may carry another request."""
    action = answer.get("action", "answer")
    if answer.get("delay_ms"):
        time.sleep(answer["delay_ms"] / 1000)
    if action == "hang":
        conn.wait_until_gone()
        return False
    if action == "drop":
        return False

    status = int(answer.get("status", 200))
    reason = answer.get("reason", HTTP_REASONS.get(status, "Status"))
    if answer.get("push"):
        return send_pushed(conn, answer, status, reason)
    pieces = answer_pieces(answer)
    total = sum(len(data) for data, _ in pieces)
    framing = answer.get("framing", "chunked" if "chunks" in answer else "length")
    end = answer.get("end", "complete")
    headers = [list(h) for h in answer.get("headers", [])]
    names = {name.lower() for name, _ in headers}
    if framing == "length" and "content-length" not in names:
        headers.append(["Content-Length", str(total)])
    elif framing == "chunked":
        headers.append(["Transfer-Encoding", "chunked"])
    if framing == "close":
        headers.append(["Connection", "close"])

    head = f"HTTP/1.1 {status} {reason}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers)
    conn.send((head + "\r\n").encode("latin-1"))
    for index, (data, pause) in enumerate(pieces):
        if pause:
            time.sleep(pause)
        if end == "drop" and index == len(pieces) - 1:
            # Half of the last piece, then the connection goes.
            conn.send(frame(data[: len(data) // 2], framing))
            return False
        conn.send(frame(data, framing))
    if end == "hang":
        conn.wait_until_gone()
        return False
    if end == "drop":
        return False
    if framing == "chunked":
        conn.send(b"0\r\n\r\n")
    return framing != "close"


def frame(data, framing):
    if framing == "chunked":
        return b"%x\r\n%s\r\n" % (len(data), data) if data else b""
    return data


# --- pushed streams ---------------------------------------------------------------------------

PUSHED = {}  # stream name -> list of queue.Queue, one per listening connection; under STATE.lock
PUSH_END = object()


def send_pushed(conn, answer, status, reason):
    """A chunked answer whose pieces come from "push" commands; returns when it ends."""
    headers = [list(h) for h in answer.get("headers", [])] + [["Transfer-Encoding", "chunked"]]
    head = f"HTTP/1.1 {status} {reason}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers)
    pieces = queue.Queue()
    name = answer["push"]
    with STATE.lock:
        PUSHED.setdefault(name, []).append(pieces)
    try:
        conn.send((head + "\r\n").encode("latin-1"))
        while True:
            try:
                piece = pieces.get(timeout=0.2)
            except queue.Empty:
                if peer_gone(conn.sock):
                    return False
                continue
            if piece is PUSH_END:
                conn.send(b"0\r\n\r\n")
                return True
            conn.send(frame(piece, "chunked"))
    finally:
        with STATE.lock:
            PUSHED[name].remove(pieces)


def peer_gone(sock):
    """Whether the client closed the connection (it sends nothing else on a streamed answer)."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        return bool(readable) and not sock.recv(1024)
    except (OSError, ssl.SSLError, ValueError):
        return True


def push_command(message):
    """Under STATE.lock."""
    listeners = list(PUSHED.get(message["stream"], []))
    if message.get("end"):
        piece = PUSH_END
    elif "data_hex" in message:
        piece = bytes.fromhex(message["data_hex"])
    else:
        piece = message.get("data", "").encode()
    for pieces in listeners:
        pieces.put(piece)
    return {"sent": len(listeners), "time": time.monotonic()}


def serve_http(sock, target):
    """Answers requests on one TLS connection until either side ends it."""
    record = STATE.open_connection(target, sock.version())
    conn = Conn(sock)
    try:
        while True:
            lines = conn.read_head()
            method, request_target, version = lines[0].split(" ", 2)
            headers = parse_headers(lines[1:])
            body = read_body(conn, headers)
            path, has_query, query = request_target.partition("?")
            with STATE.lock:
                STATE.requests.append({
                    "connection": record["id"], "target": target, "method": method,
                    "version": version,
                    "path": path, "query": query if has_query else None,
                    "headers": headers, "body_hex": body.hex(), "time": time.monotonic(),
                })
            answer = STATE.take_answer(method, path)
            if answer is not None and answer.get("action") == "pass":
                answer = None
            if answer is None:
                answer = gateway_answer(method, path, headers, body)
            if answer is None:
                answer = DOCUMENTS.answer(method, path, query if has_query else "", body)
            if answer is None:
                answer = {"status": 404, "body": "no route"}
            answer = MARKING.answer(answer, body, query if has_query else None)
            if not send_answer(conn, answer):
                return
            if (header_value(headers, "connection") or "").lower() == "close":
                return
    except (Closed, OSError, ssl.SSLError, ValueError):
        pass
    finally:
        STATE.close_connection(record)
        try:
            sock.close()
        except OSError:
            pass


# --- document service ------------------------------------------------------------------------

SIGN_ROUTES = ("document/marking/sign", "marking/applied", "marking/dropout")
CONTROL_ANSWERS = {
    "false": {"status": 200, "headers": [["Content-Type", "application/json"]], "body": "false"},
    "500": {"status": 500, "body": "failed"},
    "drop": {"action": "drop"},
    "hang": {"action": "hang"},
}


class Section:
    """A part of the service's state behind a lock of its own, emptied by reset() at the start
    and on the tests' reset; `folder` is where it may write files of its own."""

    def __init__(self):
        self.lock = threading.Lock()
        self.folder = None
        self.reset()

    def reset(self):
        raise NotImplementedError


def verify_cms(folder, der, ca_file, content=None):
    """Checks the CMS signature `der` against the authority in `ca_file` with openssl: detached
    from `content` (bytes) when given, else with the content inside it. (ok, openssl's complaint,
    the signed content as bytes)."""
    with tempfile.TemporaryDirectory(dir=folder) as work:
        command = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", "sig.der",
                   "-CAfile", os.path.abspath(ca_file), "-out", "content"]
        with open(os.path.join(work, "sig.der"), "wb") as out:
            out.write(der)
        if content is not None:
            with open(os.path.join(work, "detached"), "wb") as out:
                out.write(content)
            command += ["-content", "detached"]
        checked = subprocess.run(command, cwd=work, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        if checked.returncode != 0:
            return False, checked.stderr.decode("utf-8", "replace").strip(), None
        with open(os.path.join(work, "content"), "rb") as signed:
            return True, "", signed.read()


def public(record):
    return {key: value for key, value in record.items() if not key.startswith("_")}


def document_json(value, status=200):
    return {"status": status, "headers": [["Content-Type", "application/json"]],
            "body": json.dumps(value, ensure_ascii=False, separators=(",", ":"))}


class Documents(Section):
    """The document and order routes, with a scenario the tests set and the submissions they read."""

    def reset(self):
        with self.lock:
            self.prefix = None
            self.ca_file = None
            self.documents = []
            self.orders = []
            self.submissions = []

    def configure(self, message):
        with self.lock:
            self.prefix = message.get("prefix", "/api/")
            self.ca_file = message.get("ca_file")
            self.documents = [dict(d) for d in message.get("documents", [])]
            self.orders = [dict(o) for o in message.get("orders", [])]
            self.submissions = []

    def state(self):
        with self.lock:
            return {"documents": [dict(d) for d in self.documents],
                    "orders": [dict(o) for o in self.orders],
                    "submissions": list(self.submissions)}

    def verify(self, signature, content):
        """Whether `signature` (Base64 DER) is a detached CMS signature of `content` (text) by a
        certificate of the authority: (verified, openssl's complaint)."""
        try:
            der = base64.b64decode(signature, validate=True)
        except (ValueError, TypeError) as error:
            return False, f"not Base64: {error}"
        if self.ca_file is None:
            return False, "no authority to verify with"
        ok, reason, _ = verify_cms(self.folder, der, self.ca_file, content.encode("utf-8"))
        return ok, reason

    @staticmethod
    def listed_in(record):
        return record.get("_list", record.get("organizationId"))

    @staticmethod
    def find(records, record_id):
        for record in records:
            if record.get("id") == record_id:
                return record
        return None

    @staticmethod
    def number(query, name):
        values = query.get(name)
        return int(values[0]) if values and values[0].isdigit() else None

    def answer(self, method, path, query_text, body):
        with self.lock:
            if self.prefix is None or not path.startswith(self.prefix):
                return None
            route = path[len(self.prefix):]
            query = urllib.parse.parse_qs(query_text, keep_blank_values=True)
            if method == "GET":
                return self.get(route, query)
            if method == "POST":
                return self.post(route, body)
            return None

    def get(self, route, query):
        if route == "document/marking/find":
            organization = self.number(query, "organizationId")
            limit = self.number(query, "limit") or 50
            page = self.number(query, "page") or 1
            rows = sorted((d for d in self.documents if self.listed_in(d) == organization),
                          key=lambda d: d.get("id", 0))
            return document_json({"rows": [public(d) for d in rows[(page - 1) * limit:page * limit]]})
        if route == "document/getDocumentById":
            document = self.find(self.documents, self.number(query, "documentId"))
            if document is None:
                return {"status": 404, "body": "no document"}
            return document_json({**public(document), **document.get("_fresh", {})})
        if route == "document/pending-signature-orders":
            organization = self.number(query, "organizationId")
            after = self.number(query, "afterId") or 0
            ids = [o["id"] for o in self.orders
                   if self.listed_in(o) == organization and o["id"] > after and not o.get("_sent")]
            return document_json(ids[:50])
        if route == "document/getSuzDocument":
            order = self.find(self.orders, self.number(query, "suzOrderId"))
            if order is None:
                return {"status": 404, "body": "no order"}
            shown = {"id": order["id"], "document": order.get("document", "")}
            return document_json({**shown, **order.get("_fresh", {})})
        return None

    def post(self, route, body):
        try:
            sent = json.loads(body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            sent = None
        if route in SIGN_ROUTES:
            item = sent if isinstance(sent, dict) else {}
            record = self.find(self.documents, item.get("id"))
            return self.submitted(route, item.get("id"), body, record, item.get("signature"),
                                  "content")
        if route == "document/sendSuzOrder":
            item = sent[0] if isinstance(sent, list) and len(sent) == 1 and isinstance(sent[0], dict) else {}
            record = self.find(self.orders, item.get("id"))
            return self.submitted(route, item.get("id"), body, record, item.get("sign"), "document")
        return None

    def submitted(self, route, record_id, body, record, signature, content_key):
        verified, complaint = False, "unknown id"
        if record is not None and isinstance(signature, str):
            verified, complaint = self.verify(signature, record.get(content_key) or "")
        self.submissions.append({"route": route, "id": record_id,
                                 "body": body.decode("utf-8", "replace"),
                                 "verified": verified, "verify_error": complaint})
        control = record.get("_answer", "ok") if record is not None else "ok"
        if control in CONTROL_ANSWERS:
            return CONTROL_ANSWERS[control]
        if record is None:
            return {"status": 404, "body": "no such id"}
        if content_key == "document":
            record["_sent"] = True
            return {"status": 200, "body": ""}
        if record.get("_read_back") != "created":
            record["status"] = "SIGNED"
            record.setdefault("_fresh", {})["status"] = "SIGNED"
        if route == "document/marking/sign":
            return document_json(True)
        return {"status": 200, "body": ""}


DOCUMENTS = Documents()


def serve_tls(raw, context, target):
    try:
        sock = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    serve_http(sock, target)


def is_service_host(host, domain):
    return host == domain or host.endswith("." + domain)


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve_proxy(raw, domain, contexts):
    conn = Conn(raw)
    try:
        lines = conn.read_head()
    except (Closed, OSError):
        raw.close()
        return
    method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
    with STATE.lock:
        STATE.connects.append({"target": target, "headers": parse_headers(lines[1:]),
                               "method": method})
    host, _, port = target.rpartition(":")
    host = host.strip("[]").lower()
    if method != "CONNECT":
        raw.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        raw.close()
        return
    established = b"HTTP/1.1 200 Connection established\r\n\r\n"
    if is_service_host(host, domain):
        mode = STATE.host_mode(host)
        if mode == "unreachable":
            raw.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            raw.close()
            return
        raw.sendall(established)
        if mode == "stall":
            conn.wait_until_gone()
            raw.close()
            return
        context = {"other_cert": "other", "tls12": "tls12"}.get(mode, "service")
        serve_tls(raw, contexts[context], target)
        return
    if host in ("127.0.0.1", "localhost") and port.isdigit():
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=5)
            upstream.settimeout(None)
        except OSError:
            raw.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            raw.close()
            return
        raw.sendall(established)
        if conn.buf:
            upstream.sendall(conn.buf)
        threading.Thread(target=pipe, args=(upstream, raw), daemon=True).start()
        pipe(raw, upstream)
        return
    raw.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
    raw.close()


class Marking(Section):
    """Challenges issued and signatures checked, for the token refresh routes."""

    def reset(self):
        with self.lock:
            self.ca_file = None
            self.challenges = {}  # uuid -> data
            self.checks = []

    def set_authority(self, pem):
        path = os.path.join(self.folder, "marking-ca.pem")
        with open(path, "w") as out:
            out.write(pem)
        with self.lock:
            self.ca_file = path

    def answer(self, answer, body, query):
        if answer.get("challenge"):
            data = answer.get("challenge_data") or "challenge-" + os.urandom(12).hex()
            uuid = str(uuids.uuid4())
            with self.lock:
                self.challenges[uuid] = data
            answer = dict(answer, body=json.dumps({"data": data, "uuid": uuid}))
            answer.pop("body_hex", None)
        if answer.get("verify_challenge"):
            uuid, ok, reason, content = self.verify(body)
            with self.lock:
                self.checks.append({"uuid": uuid, "query": query, "ok": ok, "reason": reason,
                                    "content": content})
            if not ok:
                answer = {"status": 403, "headers": [["Content-Type", "application/json"]],
                          "body": json.dumps({"error": "error_signature_rejected"})}
        return answer

    def verify(self, body):
        """(uuid, ok, reason, signed content)"""
        try:
            signed = json.loads(body)
            uuid, data = signed["uuid"], signed["data"]
        except (ValueError, KeyError, TypeError):
            return None, False, "not a signed challenge", None
        with self.lock:
            expected = self.challenges.pop(uuid, None)
            ca_file = self.ca_file
        if expected is None:
            return uuid, False, "unknown challenge", None
        if ca_file is None:
            return uuid, False, "no marking authority", None
        try:
            der = base64.b64decode(data, validate=True)
        except (ValueError, TypeError):
            return uuid, False, "signature is not Base64", None
        ok, reason, signed = verify_cms(self.folder, der, ca_file)
        if not ok:
            return uuid, False, reason, None
        content = signed.decode(errors="replace")
        if content != expected:
            return uuid, False, "signed content differs from the challenge", content
        return uuid, True, "", content


MARKING = Marking()


def listen(handler):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)

    def accept_loop():
        while True:
            client, _ = server.accept()
            # Answers go out in several writes (head, then body pieces); without this, Nagle's
            # algorithm holds each later write until the client's delayed acknowledgement.
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=handler, args=(client,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return server.getsockname()[1]


def command(message):
    cmd = message.get("cmd")
    with STATE.lock:
        if cmd == "route":
            answers = message.get("answers") or [{}]
            STATE.routes[(message["method"], message["path"])] = {"answers": answers, "next": 0}
            return {}
        if cmd == "host":
            STATE.hosts[message["host"].lower()] = message["mode"]
            return {}
        if cmd == "requests":
            return {"requests": list(STATE.requests)}
        if cmd == "connects":
            return {"connects": list(STATE.connects)}
        if cmd == "connections":
            return {"connections": [dict(c) for c in STATE.connections]}
        if cmd == "push":
            return push_command(message)
        if cmd == "reset":
            STATE.reset()
            MARKING.reset()
            DOCUMENTS.reset()
            return {}
        if cmd == "gateway":
            gateway_command(message)
            return {}
        if cmd == "gateway_jobs":
            STATE.gateway["queue"].extend(message["jobs"])
            return {}
        if cmd == "gateway_state":
            return gateway_state()
    if cmd == "marking_ca":
        MARKING.set_authority(message["pem"])
        return {}
    if cmd == "marking_checks":
        with MARKING.lock:
            return {"checks": [dict(c) for c in MARKING.checks]}
    if cmd == "documents":
        DOCUMENTS.configure(message)
        return {}
    if cmd == "documents_state":
        return DOCUMENTS.state()
    raise ValueError(f"unknown command {cmd!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--domain", required=True)
    args = parser.parse_args()
    domain = args.domain.lower()

    make_certificates(args.dir, domain)
    MARKING.folder = args.dir
    DOCUMENTS.folder = args.dir
    contexts = {name: server_context(args.dir, name) for name in ("service", "other")}
    contexts["tls12"] = server_context(args.dir, "service", ssl.TLSVersion.TLSv1_2)
    proxy = listen(lambda sock: serve_proxy(sock, domain, contexts))
    https = listen(lambda sock: serve_tls(sock, contexts["service"], None))
    # Bound but never listening: connections to it are refused, and no one else can take it.
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    print(json.dumps({"proxy": proxy, "https": https, "closed": closed.getsockname()[1],
                      "ca_file": os.path.join(args.dir, "ca.pem")}), flush=True)

    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = {"ok": True, **command(json.loads(line))}
        except Exception as error:  # a bad command is the test's fault: say why
            reply = {"ok": False, "error": f"{type(error).__name__}: {error}"}
        print(json.dumps(reply, ensure_ascii=True), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
