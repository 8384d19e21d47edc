#!/usr/bin/env python3
"""A stand-in Web Push service over HTTPS on loopback, for the relay's tests.

It holds one browser's subscription keys, prints them first as one JSON line
({"port", "p256dh", "auth"}), and then one JSON line per event. Every push is opened
here with Python's cryptography (an implementation independent of the relay's) and its
VAPID token verified.

What a push path answers is written into the path: /push/<name>/<answers>, where
<answers> is a comma list used one per request in turn (201 after the list ends):
  201, 404, 410, 413, 400 ...   that status
  429r0, 503r1 ...              that status with Retry-After: 0, 1 ...
  301, 302, 307, 308            that status with Location: /push/<name>-moved/201
  hold                          prints {"event":"held"} and answers 201 only once the
                                process has received SIGUSR1
"""
import argparse
import base64
import json
import os
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hkdf(salt, ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


class Browser:
    def __init__(self):
        self.private = ec.generate_private_key(ec.SECP256R1())
        self.public = self.private.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
        self.auth = os.urandom(16)

    def decrypt(self, body):
        salt, rs, idlen = body[:16], int.from_bytes(body[16:20], "big"), body[20]
        sender = body[21:21 + idlen]
        record = body[21 + idlen:]
        if len(record) > rs:
            raise ValueError("more than one record")
        shared = self.private.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), sender))
        ikm = hkdf(self.auth, shared, b"WebPush: info\0" + self.public + sender, 32)
        cek = hkdf(salt, ikm, b"Content-Encoding: aes128gcm\0", 16)
        nonce = hkdf(salt, ikm, b"Content-Encoding: nonce\0", 12)
        padded = AESGCM(cek).decrypt(nonce, record, None).rstrip(b"\0")
        if not padded.endswith(b"\x02"):
            raise ValueError("not the last record")
        return padded[:-1]


def verify_vapid(header, audience):
    """The claims of a valid 'vapid t=..., k=...' header, or an error text."""
    if not header or not header.startswith("vapid "):
        return {"error": "no vapid authorization"}
    fields = dict(part.strip().split("=", 1) for part in header[6:].split(","))
    token, key = fields.get("t", ""), fields.get("k", "")
    head, claims, signature = token.split(".")
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64decode(key))
    raw = b64decode(signature)
    if len(raw) != 64:
        return {"error": "signature is not r||s"}
    try:
        public.verify(encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big")),
                      (head + "." + claims).encode(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return {"error": "bad signature"}
    header_json, claims_json = json.loads(b64decode(head)), json.loads(b64decode(claims))
    if header_json.get("alg") != "ES256":
        return {"error": "alg is not ES256"}
    if claims_json.get("aud") != audience:
        return {"error": "aud is " + str(claims_json.get("aud"))}
    now = time.time()
    if not now < claims_json.get("exp", 0) <= now + 24 * 3600:
        return {"error": "exp out of range"}
    return {"valid": True, "sub": claims_json.get("sub"), "k": key}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    browser = Browser()
    lock = threading.Lock()
    counts = {}
    released = threading.Event()

    def emit(event):
        with lock:
            print(json.dumps(event), flush=True)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            parts = self.path.strip("/").split("/")
            if len(parts) != 3 or parts[0] != "push":
                self.answer(404)
                return
            with lock:
                attempt = counts.get(self.path, 0)
                counts[self.path] = attempt + 1
            answers = parts[2].split(",")
            answer = answers[attempt] if attempt < len(answers) else "201"
            event = {"event": "push", "path": self.path, "name": parts[1], "attempt": attempt,
                     "size": len(body),
                     "contentEncoding": self.headers.get("Content-Encoding"),
                     "ttl": self.headers.get("TTL"), "urgency": self.headers.get("Urgency"),
                     "vapid": verify_vapid(self.headers.get("Authorization"),
                                           "https://127.0.0.1:%d" % self.server.server_address[1])}
            try:
                event["message"] = json.loads(browser.decrypt(body))
            except Exception as error:  # reported to the test, which fails on it
                event["decryptError"] = repr(error)
            if answer == "hold":
                emit({"event": "held", "path": self.path})
                released.wait(60)
                answer = "201"
            status, _, retry = answer.partition("r")
            event["answer"] = int(status)
            emit(event)
            headers = [("Retry-After", retry)] if retry else []
            if 300 <= int(status) < 400:
                headers.append(("Location", "/push/%s-moved/201" % parts[1]))
            self.answer(int(status), headers)

    signal.signal(signal.SIGUSR1, lambda *_: released.set())
    class Server(ThreadingHTTPServer):
        # The handshake runs in accept(); a client that refuses the certificate ends it there,
        # where the standard server would drop the error without a word.
        def get_request(self):
            try:
                return super().get_request()
            except ssl.SSLError as error:
                emit({"event": "tlsRefused", "reason": error.reason})
                raise

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    emit({"port": server.server_address[1], "p256dh": b64encode(browser.public), "auth": b64encode(browser.auth)})
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
