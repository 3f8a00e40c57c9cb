#!/usr/bin/python3
"""A real SMTP server for the tests: aiosmtpd on 127.0.0.1, storing what it
accepts in a Maildir with the envelope in X-MailFrom / X-RcptTo headers.

usage: smtpserver.py PORT MAILDIR MODE [CERT KEY USER PASSWORD]
MODE: plain (no TLS, no AUTH), starttls (STARTTLS and AUTH required),
      smtps (TLS from the first byte, AUTH required)

Read from the environment, for the cases a test sets up:
  SMTPSERVER_REFUSE       comma-separated recipients refused with 550
  SMTPSERVER_AUTH         "optional": AUTH offered but not required
  SMTPSERVER_AUTH_EXCLUDE comma-separated mechanisms not offered (PLAIN)
"""
import asyncio
import mailbox
import os
import signal
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import AuthResult, LoginPassword

port, maildir, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
for sub in ("cur", "new", "tmp"):
    os.makedirs(os.path.join(maildir, sub), exist_ok=True)

kwargs = {}
if mode != "plain":
    cert, key, user, password = sys.argv[4:8]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    def authenticate(server, session, envelope, mechanism, data):
        ok = (isinstance(data, LoginPassword) and data.login == user.encode()
              and data.password == password.encode())
        # Not handled: aiosmtpd answers a refusal with 535 itself.
        return AuthResult(success=ok, handled=False)

    kwargs.update(authenticator=authenticate,
                  auth_required=os.environ.get("SMTPSERVER_AUTH") != "optional",
                  auth_exclude_mechanism=[m for m in os.environ.get("SMTPSERVER_AUTH_EXCLUDE", "").split(",") if m])
    if mode == "starttls":
        kwargs.update(tls_context=context, require_starttls=True)
    else:
        kwargs.update(ssl_context=context, auth_require_tls=False)

refused = {a for a in os.environ.get("SMTPSERVER_REFUSE", "").split(",") if a}


class RefusingMailbox(Mailbox):
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in refused:
            return "550 5.1.1 <%s>: recipient unknown" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"


class TlsController(Controller):
    def _trigger_server(self):
        # The readiness probe has to speak TLS from the first byte too.
        client = ssl.create_default_context()
        client.check_hostname = False
        client.verify_mode = ssl.CERT_NONE
        with socket.create_connection((self.hostname, self.port), 1.0) as plain:
            with client.wrap_socket(plain) as secured:
                secured.recv(1024)


controllerClass = TlsController if mode == "smtps" else Controller
controller = controllerClass(RefusingMailbox(maildir), hostname="127.0.0.1", port=port, **kwargs)
controller.start()
print("ready", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
