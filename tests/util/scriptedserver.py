#!/usr/bin/python3
"""A misbehaving IMAP and SMTP server for fault tests, on 127.0.0.1.

IMAP holds one INBOX in memory; SMTP stores what it accepts in a Maildir
with the envelope in X-MailFrom / X-RcptTo headers. A control port lets the
test add and expunge messages, arm a misbehaviour, take a service down and
up again, and read counters.

usage: scriptedserver.py IMAP_PORT SMTP_PORT CONTROL_PORT MAILDIR USER PASSWORD [LOG]
The server ends when its standard input closes (the test went away).

Control: one request a line, one answer line, "OK ..." or "ERR ...".
  ADD <base64 message>                -> OK <uid>
  EXPUNGE seq|uid <n>...              -> OK <how many went>
  MODE imap|smtp <mode> [key=value]...   times=N: fires N times, then normal;
                                      0: until changed (default: imap 1, smtp 0)
  OFFER IDLE|SASL-IR|PASSWORD|PLAIN on|off  what later CAPABILITY answers list;
                                      PASSWORD off: password sign-in refused
                                      as "Basic authentication is disabled";
                                      PLAIN off: only AUTHENTICATE LOGIN
  RENUMBER                            new UIDVALIDITY and UIDs; sessions dropped
  DOWN|UP imap|smtp|all               DOWN drops every connection and refuses
  RESTART imap|smtp|all <ms>          DOWN now, UP after ms
  COUNTERS                            -> OK imap.connections=.. imap.commands=..
                                         imap.bytes=.. imap.faults=.. imap.open=.. smtp...
IMAP modes, on the next FETCH of a body unless noted: normal, bye-mid-fetch,
  close-mid-literal, long-literal (announces 2 GB and streams it),
  literal-longer-than-asked, wrong-message (as=seq: "* n+1 FETCH" with the
  next message; as=uid: "* n FETCH" with another UID), stall (at=greeting:
  new connections get no greeting), huge-exists and flood (kind=ok|fetch)
  on the next NOOP or while idling; shrink-exists (one message fewer without
  EXPUNGE, on the next NOOP or while idling, then no news for a second) and
  repeat-uid (the next FETCH of UIDs gives the first one's UID to the second),
  lazy-idle (while idling, new mail is told only at DONE; times=0 default),
  slow-noop (delay=MS, default 3000: each NOOP is answered that long after it
  came, with what the mailbox holds then; each counts as a fault), slow-fetch
  (the same for every FETCH, default 50, as a stalled TCP stack does it).
  Any mode on the FETCH of a body takes uid=N[,M..]: only those messages' FETCH
  misbehave. repeat-uid takes order=swap: the first two UIDs swapped (a UID
  that goes backwards). uidvalidity (value=missing|0|4294967296): what
  EXAMINE says of UIDVALIDITY. reslot (as courier does in a session opened
  with EXAMINE, which keeps no UIDs: a new file whose name sorts before the
  last one's takes that one's place and UID): on each NOOP that tells new
  mail, the first new message takes the UID and place of the last message
  the session knew, which moves to the new UID, told only by "* k FETCH
  (FLAGS (\Recent))" for that place after the new count; greets as courier.
Both sides take XOAUTH2 and OAUTHBEARER with PASSWORD as the access token;
a refused token gets the mechanism's error challenge, whose reply must be
as the mechanism says ("" or "AQ==") before the refusal.
SMTP modes, per connection unless noted: normal, reject-rcpt (address=A,
  code=550, per RCPT), silent, drip (one byte a second), hang-before-250,
  flood (at=mail|rcpt|data, lines=N: the reply to that step, the end of the
  data by default, has N continuation lines (10,000) before its last).
"""
import base64
import os
import re
import select
import socket
import sys
import threading
import time

IMAP_MODES = {"normal", "bye-mid-fetch", "close-mid-literal", "long-literal", "literal-longer-than-asked",
              "wrong-message", "stall", "huge-exists", "flood", "shrink-exists", "repeat-uid", "lazy-idle",
              "uidvalidity", "reslot", "slow-noop", "slow-fetch"}
SMTP_MODES = {"normal", "reject-rcpt", "silent", "drip", "hang-before-250", "flood"}
SMTP_FLOOD_LINES = 10_000
FLOOD_LINES = 100_000
LONG_LITERAL = 2 * 1024 ** 3

lock = threading.RLock()


class Box:
    uidvalidity = 1_700_000_001
    uidnext = 1
    order = []  # UIDs in the mailbox, in sequence order
    data = {}  # by UID; kept after an expunge for sessions that still see the message
    generation = 0


class Mode:
    def __init__(self, name="normal", times=None, options=None):
        self.name, self.times, self.options = name, times, options or {}


modes = {"imap": Mode(), "smtp": Mode()}
offers = {"IDLE": False, "SASL-IR": True, "PASSWORD": True, "PLAIN": True}
TOKEN_MECHANISMS = (b"XOAUTH2", b"OAUTHBEARER")
ERROR_CHALLENGE = base64.b64encode(b'{"status":"401","schemes":"bearer","scope":"https://mail.example/"}')
ERROR_REPLY = {b"XOAUTH2": b"", b"OAUTHBEARER": b"AQ=="}
counters = {p: dict(connections=0, commands=0, bytes=0, faults=0, open=0) for p in ("imap", "smtp")}
logfile = None


def log(text):
    if logfile:
        with lock:
            logfile.write("%.3f %s\n" % (time.time(), text))
            logfile.flush()


def armed(proto, *names):
    with lock:
        mode = modes[proto]
        return mode if mode.name in names else None


def fire(proto, mode):
    """Counts one misbehaviour; after the last of its times the server behaves again."""
    with lock:
        counters[proto]["faults"] += 1
        if mode.times is not None:
            mode.times -= 1
            if mode.times <= 0 and modes[proto] is mode:
                modes[proto] = Mode()
    log("%s fault: %s" % (proto, mode.name))


class Closed(Exception):
    pass


class Conn:
    def __init__(self, sock, proto, limit=1 << 20):
        self.sock, self.proto, self.buf, self.limit = sock, proto, b"", limit

    def send(self, data, drip=False):
        try:
            if drip:
                for i in range(len(data)):
                    self.sock.sendall(data[i:i + 1])
                    self.count(1)
                    time.sleep(1)
            else:
                self.sock.sendall(data)
                self.count(len(data))
        except OSError:
            raise Closed()

    def count(self, n):
        if self.proto:
            with lock:
                counters[self.proto]["bytes"] += n

    def readline(self, timeout=None):
        """A line without its ending; None at the end, False when the timeout passed first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while b"\n" not in self.buf:
            if len(self.buf) > self.limit:
                raise Closed()
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                if not select.select([self.sock], [], [], wait)[0]:
                    return False
                chunk = self.sock.recv(65536)
            except (OSError, ValueError):
                return None
            if not chunk:
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r")

    def wait_for_end(self):
        while self.readline() is not None:
            pass


class Listener:
    def __init__(self, proto, port, session):
        self.proto, self.port, self.session = proto, port, session
        self.sock, self.stopped, self.conns = None, None, set()

    def up(self):
        with lock:
            if self.sock:
                return
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", self.port))
            s.listen(64)
            self.sock, self.stopped = s, threading.Event()
        threading.Thread(target=self.accept, args=(s, self.stopped), daemon=True).start()

    def down(self):
        with lock:
            s, stopped, self.sock = self.sock, self.stopped, None
            conns = list(self.conns)
        if s:
            stopped.wait()
        for sock in conns:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def accept(self, s, stopped):
        while self.sock is s:
            if not select.select([s], [], [], 0.05)[0]:
                continue
            sock, _ = s.accept()
            # Answers go out as written, as a real server's do.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with lock:
                self.conns.add(sock)
                if self.proto:
                    counters[self.proto]["connections"] += 1
                    counters[self.proto]["open"] += 1
            threading.Thread(target=self.run, args=(sock,), daemon=True).start()
        s.close()
        stopped.set()

    def run(self, sock):
        try:
            # Control requests carry whole messages.
            self.session(Conn(sock, self.proto, 1 << 20 if self.proto else 1 << 28))
        except Closed:
            pass
        finally:
            with lock:
                self.conns.discard(sock)
                if self.proto:
                    counters[self.proto]["open"] -= 1
            sock.close()


# IMAP

def tokens(text):
    """Atoms and quoted strings of a command's arguments."""
    return [re.sub(rb"\\(.)", rb"\1", m.group(1)) if m.group(1) is not None else m.group(2)
            for m in re.finditer(rb'"((?:[^"\\]|\\.)*)"|(\S+)', text)]


def sequence_set(text, largest):
    numbers = set()
    for part in text.split(b","):
        ends = [largest if e == b"*" else int(e) for e in part.split(b":")]
        numbers.update(range(min(ends), max(ends) + 1))
    return numbers


def token_sign_in(proto, mechanism, response):
    """Checks a token mechanism's client message; True when user and token are right."""
    try:
        message = base64.b64decode(response, validate=True)
    except ValueError:
        message = b""
    fields = message.split(b"\x01")
    if mechanism == b"OAUTHBEARER":
        header = fields[0].split(b",")
        user = header[1][2:].replace(b"=2C", b",").replace(b"=3D", b"=") if len(header) > 1 else b""
        fields = fields[1:]
    else:
        user = fields[0][5:] if fields[0].startswith(b"user=") else b""
    keys = dict(f.split(b"=", 1) for f in fields if b"=" in f)
    ok = user == USER and keys.get(b"auth") == b"Bearer " + PASSWORD and message.endswith(b"\x01\x01")
    log("%s token %s %s: %s" % (proto, mechanism.decode(), user.decode(errors="replace"),
                                "accepted" if ok else "refused"))
    return ok


def error_reply_ok(proto, mechanism, reply):
    ok = reply == ERROR_REPLY[mechanism]
    log("%s error challenge answered %s" % (proto, "as the mechanism says" if ok else "wrongly"))
    return ok


def literal(data):
    return b"{%d}\r\n" % len(data) + data


def structure(data):
    lines = data.count(b"\n")
    return b'("TEXT" "PLAIN" ("CHARSET" "UTF-8") NIL NIL "7BIT" %d %d)' % (len(data), lines)


class Session:
    def __init__(self, conn):
        self.c, self.user, self.view, self.seen_generation = conn, None, None, -1
        self.quiet_until = 0
        self.read_only = False  # opened with EXAMINE

    def answer(self, tag, text):
        self.c.send(tag + b" " + text + b"\r\n")

    def capabilities(self):
        listed = b"".join(b" " + k.encode() for k in ("IDLE", "SASL-IR") if offers[k])
        passwords = b"AUTH=PLAIN" if offers["PLAIN"] else b"AUTH=LOGIN LOGINDISABLED"
        return b"IMAP4rev1 " + passwords + b" AUTH=XOAUTH2 AUTH=OAUTHBEARER" + listed

    def login(self, user, password):
        if not offers["PASSWORD"]:
            log("imap login %s: refused, no passwords" % user.decode(errors="replace"))
            return False
        ok = user == USER and password == PASSWORD
        log("imap login %s: %s" % (user.decode(errors="replace"), "accepted" if ok else "refused"))
        if ok:
            self.user = user
        return ok

    def flush(self):
        """Tells the session what changed in the mailbox since it last looked."""
        if time.monotonic() < self.quiet_until:
            return
        with lock:
            alive = set(Box.order)
            known = set(self.view)
            added = [u for u in Box.order if u not in known and u > max(self.view, default=0)]
            gone = [i for i, u in enumerate(self.view) if u not in alive]
            self.seen_generation = Box.generation
        out = b""
        for i in reversed(gone):
            out += b"* %d EXPUNGE\r\n" % (i + 1)
            del self.view[i]
        reslot = armed("imap", "reslot") if added and self.view and self.read_only else None
        if reslot:
            fire("imap", reslot)
            known = len(self.view)
            with lock:
                last = self.view[-1]
                Box.data[last], Box.data[added[0]] = Box.data[added[0]], Box.data[last]
        if added:
            self.view.extend(added)
            out += b"* %d EXISTS\r\n" % len(self.view)
        if reslot:
            out += b"* %d RECENT\r\n* %d FETCH (FLAGS (\\Recent))\r\n" % (len(self.view), known)
        if out:
            self.c.send(out)

    def unsolicited(self):
        """huge-exists and flood, on a NOOP or while idling."""
        mode = armed("imap", "huge-exists", "flood", "shrink-exists")
        if not mode or (mode.name == "shrink-exists" and not self.view):
            return
        fire("imap", mode)
        if mode.name == "shrink-exists":
            self.c.send(b"* %d EXISTS\r\n" % (len(self.view) - 1))
            self.quiet_until = time.monotonic() + 1.0
        elif mode.name == "huge-exists":
            self.c.send(b"* 4294967295 EXISTS\r\n")
        else:
            fetch = mode.options.get("kind") == "fetch" and self.view
            line = b"* 1 FETCH (FLAGS ())\r\n" if fetch else b"* OK flood\r\n"
            for _ in range(FLOOD_LINES // 1000):
                self.c.send(line * 1000)

    def run(self):
        stall = armed("imap", "stall")
        if stall and stall.options.get("at") == "greeting":
            fire("imap", stall)
            return self.c.wait_for_end()
        if armed("imap", "reslot"):
            self.c.send(b"* OK [CAPABILITY IMAP4rev1 IDLE] Courier-IMAP ready. Copyright 1998-2018 Double Precision, "
                        b"Inc.  See COPYING for distribution information.\r\n")
        else:
            self.c.send(b"* OK scripted IMAP server ready\r\n")
        while True:
            line = self.c.readline()
            if line is None or line is False:
                return
            with lock:
                counters["imap"]["commands"] += 1
            parts = line.split(b" ", 2)
            if len(parts) < 2:
                self.c.send(b"* BAD no command\r\n")
                continue
            tag, name, rest = parts[0], parts[1].upper(), parts[2] if len(parts) > 2 else b""
            if name == b"UID":
                sub, _, rest = rest.partition(b" ")
                name = b"UID " + sub.upper()
            log("imap < %s %s" % (tag.decode(errors="replace"), name.decode(errors="replace")))
            if self.command(tag, name, rest) == "end":
                return

    def command(self, tag, name, rest):
        if name == b"CAPABILITY":
            self.c.send(b"* CAPABILITY " + self.capabilities() + b"\r\n")
            self.answer(tag, b"OK CAPABILITY done")
        elif name == b"NOOP":
            slow = armed("imap", "slow-noop")
            if slow:
                fire("imap", slow)
                time.sleep(int(slow.options.get("delay", "3000")) / 1000.0)
            self.unsolicited()
            if self.view is not None:
                self.flush()
            self.answer(tag, b"OK NOOP done")
        elif name == b"LOGOUT":
            self.c.send(b"* BYE logging out\r\n")
            self.answer(tag, b"OK LOGOUT done")
            return "end"
        elif name == b"LOGIN":
            if not offers["PLAIN"]:
                return self.answer(tag, b"NO [PRIVACYREQUIRED] LOGIN disabled")
            args = tokens(rest)
            ok = len(args) == 2 and self.login(*args)
            self.answer(tag, b"OK LOGIN done" if ok else self.refusal())
        elif name == b"AUTHENTICATE":
            self.authenticate(tag, rest.split(b" "))
        elif name in (b"SELECT", b"EXAMINE"):
            if not self.user:
                return self.answer(tag, b"NO log in first")
            if rest.strip(b'"').upper() != b"INBOX":
                return self.answer(tag, b"NO [NONEXISTENT] only INBOX here")
            validity = b"* OK [UIDVALIDITY %d] UIDs valid\r\n" % Box.uidvalidity
            lie = armed("imap", "uidvalidity")
            if lie:
                fire("imap", lie)
                value = lie.options.get("value", "missing")
                validity = b"" if value == "missing" else b"* OK [UIDVALIDITY %s] UIDs valid\r\n" % value.encode()
            with lock:
                self.read_only = name == b"EXAMINE"
                self.view, self.seen_generation = list(Box.order), Box.generation
                head = (b"* FLAGS (\\Seen)\r\n* %d EXISTS\r\n* 0 RECENT\r\n" % len(self.view) + validity
                        + b"* OK [UIDNEXT %d] next UID\r\n" % Box.uidnext)
            self.c.send(head)
            self.answer(tag, b"OK [READ-ONLY] INBOX open")
        elif name == b"IDLE" and offers["IDLE"] and self.view is not None:
            return self.idle(tag)
        elif name in (b"FETCH", b"UID FETCH") and self.view is not None:
            slow = armed("imap", "slow-fetch")
            if slow:
                fire("imap", slow)
                time.sleep(int(slow.options.get("delay", "50")) / 1000.0)
            return self.fetch(tag, rest, name == b"UID FETCH")
        elif name in (b"CHECK", b"CLOSE"):
            if name == b"CLOSE":
                self.view = None
            self.answer(tag, b"OK done")
        else:
            self.answer(tag, b"BAD not here")

    def refusal(self):
        return (b"NO [AUTHENTICATIONFAILED] wrong user or password" if offers["PASSWORD"]
                else b"NO Basic authentication is disabled")

    def client_line(self):
        line = self.c.readline()
        if line is None or line is False:
            raise Closed()
        return line

    def authenticate(self, tag, args):
        mechanism = args[0].upper()
        if mechanism == b"LOGIN" and not offers["PLAIN"]:
            self.c.send(b"+ VXNlcm5hbWU6\r\n")
            user = self.client_line()
            self.c.send(b"+ UGFzc3dvcmQ6\r\n")
            password = self.client_line()
            try:
                user, password = base64.b64decode(user, validate=True), base64.b64decode(password, validate=True)
            except ValueError:
                return self.answer(tag, b"BAD malformed LOGIN response")
            log("imap AUTHENTICATE LOGIN")
            return self.answer(tag, b"OK logged in" if self.login(user, password) else self.refusal())
        if (mechanism != b"PLAIN" or not offers["PLAIN"]) and mechanism not in TOKEN_MECHANISMS:
            return self.answer(tag, b"NO no such mechanism")
        if len(args) > 1:
            response = args[1]
        else:
            self.c.send(b"+ \r\n")
            response = self.client_line()
            if response == b"*":
                return self.answer(tag, b"BAD cancelled")
        if mechanism in TOKEN_MECHANISMS:
            if token_sign_in("imap", mechanism, response):
                self.user = USER
                return self.answer(tag, b"OK signed in")
            self.c.send(b"+ " + ERROR_CHALLENGE + b"\r\n")
            if not error_reply_ok("imap", mechanism, self.client_line()):
                return self.answer(tag, b"BAD wrong reply to the error challenge")
            return self.answer(tag, b"NO [AUTHENTICATIONFAILED] invalid token")
        try:
            _, user, password = base64.b64decode(response, validate=True).split(b"\0")
        except ValueError:
            return self.answer(tag, b"BAD malformed PLAIN response")
        self.answer(tag, b"OK logged in" if self.login(user, password) else self.refusal())

    def idle(self, tag):
        self.c.send(b"+ idling\r\n")
        while True:
            self.unsolicited()
            if Box.generation != self.seen_generation and not armed("imap", "lazy-idle"):
                self.flush()
            line = self.c.readline(timeout=0.01)
            if line is None:
                return "end"
            if line is False:
                continue
            with lock:
                counters["imap"]["commands"] += 1
            if line.upper() == b"DONE":
                self.flush()
                return self.answer(tag, b"OK IDLE done")
            return self.answer(tag, b"BAD expected DONE")

    def fetch(self, tag, rest, by_uid):
        text, _, items = rest.partition(b" ")
        items = re.findall(rb"BODY(?:\.PEEK)?\[[^\]]*\](?:<\d+\.\d+>)?|[A-Za-z0-9.]+", items.upper())
        with lock:
            view = list(self.view)
            data = dict(Box.data)
        if by_uid:
            wanted = sequence_set(text, max(view, default=0))
            targets = [(i + 1, u) for i, u in enumerate(view) if u in wanted]
        else:
            wanted = sequence_set(text, len(view))
            if any(n < 1 or n > len(view) for n in wanted):
                return self.answer(tag, b"BAD no such message")
            targets = [(n, view[n - 1]) for n in sorted(wanted)]
            repeat = armed("imap", "repeat-uid")
            if repeat and len(targets) >= 2 and items == [b"UID"]:
                fire("imap", repeat)
                if repeat.options.get("order") == "swap":
                    targets[0], targets[1] = (targets[0][0], targets[1][1]), (targets[1][0], targets[0][1])
                else:
                    targets[1] = (targets[1][0], targets[0][1])
        for seq, uid in targets:
            if self.fetch_one(seq, uid, items, by_uid, view, data) == "end":
                return "end"
        self.answer(tag, b"OK FETCH done")

    def fetch_one(self, seq, uid, items, by_uid, view, data):
        message = data[uid]
        header = message.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n" if b"\r\n\r\n" in message else message
        out = [b"UID %d" % uid] if by_uid else []
        for item in items:
            if item == b"UID":
                if not by_uid:
                    out.append(b"UID %d" % uid)
            elif item == b"FLAGS":
                out.append(b"FLAGS ()")
            elif item == b"RFC822.SIZE":
                out.append(b"RFC822.SIZE %d" % len(message))
            elif item == b"INTERNALDATE":
                out.append(b'INTERNALDATE "01-Jan-2024 00:00:00 +0000"')
            elif item in (b"BODYSTRUCTURE", b"BODY"):
                out.append(item + b" " + structure(message))
            elif item == b"ENVELOPE":
                out.append(b"ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)")
            elif item.startswith(b"BODY") or item.startswith(b"RFC822"):
                m = re.match(rb"BODY(?:\.PEEK)?\[([^\]]*)\](?:<(\d+)\.(\d+)>)?|RFC822(\.HEADER|\.TEXT)?$", item)
                if not m:
                    out.append(item + b" NIL")
                    continue
                section = m.group(1) if m.group(1) is not None else {None: b"", b".HEADER": b"HEADER",
                                                                     b".TEXT": b"TEXT"}[m.group(4)]
                if section.startswith(b"HEADER"):
                    part = header
                elif section == b"TEXT":
                    part = message[len(header):]
                else:
                    part = message
                name = item.split(b"[")[0].replace(b".PEEK", b"")
                if m.group(1) is not None:
                    name += b"[" + section + b"]"
                start, length = (int(m.group(2)), int(m.group(3))) if m.group(2) else (None, None)
                if start is not None:
                    part = part[start:start + length]
                    name += b"<%d>" % start
                if section in (b"", b"TEXT"):
                    mode = armed("imap", "bye-mid-fetch", "close-mid-literal", "long-literal",
                                 "literal-longer-than-asked", "wrong-message", "stall")
                    if mode and str(uid) not in mode.options.get("uid", str(uid)).split(","):
                        mode = None
                    if mode:
                        done = self.misbehave(mode, seq, uid, out, name, part, length, view, data)
                        if done:
                            return done
                out.append(name + b" " + literal(part))
            else:
                out.append(item + b" NIL")
        self.c.send(b"* %d FETCH (" % seq + b" ".join(out) + b")\r\n")

    def misbehave(self, mode, seq, uid, out, name, part, length, view, data):
        """Sends the armed misbehaviour instead of the body; "end" closes the session."""
        head = b"* %d FETCH (" % seq + b"".join(o + b" " for o in out)
        if mode.name == "literal-longer-than-asked":
            if length is None:
                return None
            fire("imap", mode)
            padded = part + b"X" * (length + 1024 - len(part))
            self.c.send(head + name + b" " + literal(padded) + b")\r\n")
            return "sent"
        if mode.name == "wrong-message":
            i = view.index(uid)
            others = view[i + 1:] + view[:i][::-1]
            if not others:
                return None
            fire("imap", mode)
            other = others[0]
            other_seq = view.index(other) + 1 if mode.options.get("as", "seq") == "seq" else seq
            body = data[other] if length is None else data[other][:length]
            self.c.send(b"* %d FETCH (UID %d " % (other_seq, other) + name + b" " + literal(body) + b")\r\n")
            return "sent"
        fire("imap", mode)
        if mode.name == "bye-mid-fetch":
            self.c.send(b"* %d FETCH (UID %d)\r\n* BYE shutting down\r\n" % (seq, uid))
        elif mode.name == "close-mid-literal":
            self.c.send(head + name + b" {%d}\r\n" % len(part) + part[:len(part) // 2])
        elif mode.name == "long-literal":
            self.c.send(head + name + b" {%d}\r\n" % LONG_LITERAL)
            chunk = b"x" * (1 << 20)
            for _ in range(LONG_LITERAL // len(chunk)):
                self.c.send(chunk)
            self.c.send(b")\r\n")
            return "sent"
        elif mode.name == "stall":
            self.c.wait_for_end()
        return "end"


def imap_session(conn):
    Session(conn).run()


# SMTP

def address(arg):
    m = re.search(rb"<([^>]*)>", arg)
    return (m.group(1) if m else arg.split(b":", 1)[-1].strip()).decode(errors="replace")


stored = [0]


def store(sender, recipients, data):
    with lock:
        stored[0] += 1
        name = "%d.%06d.scripted" % (time.time(), stored[0])
    head = ("X-MailFrom: %s\r\nX-RcptTo: %s\r\n" % (sender, ", ".join(recipients))).encode()
    tmp = os.path.join(MAILDIR, "tmp", name)
    with open(tmp, "wb") as f:
        f.write(head + data)
    os.rename(tmp, os.path.join(MAILDIR, "new", name))
    log("smtp stored %s from %s to %s" % (name, sender, recipients))
    return name


def flooded(step, text):
    """The reply `text`, with the armed flood's continuation lines if it is this step's."""
    flood = armed("smtp", "flood")
    if not flood or flood.options.get("at", "data") != step:
        return text
    fire("smtp", flood)
    lines = int(flood.options.get("lines", SMTP_FLOOD_LINES))
    code = text[:3]
    return "\r\n".join([code + "-" + text[4:]] + [code + "-and more"] * lines + [text])


def smtp_session(c):
    mode = armed("smtp", "silent", "drip")
    if mode:
        fire("smtp", mode)
        if mode.name == "silent":
            return c.wait_for_end()
    drip = mode is not None

    def reply(text):
        c.send(text.encode() + b"\r\n", drip)

    reply("220 scripted ESMTP ready")
    sender, recipients = None, []
    while True:
        line = c.readline()
        if line is None or line is False:
            return
        with lock:
            counters["smtp"]["commands"] += 1
        verb, _, arg = line.partition(b" ")
        verb = verb.upper()
        log("smtp < %s" % verb.decode(errors="replace"))
        if verb == b"EHLO":
            passwords = "PLAIN LOGIN " if offers["PASSWORD"] else ""
            reply("250-scripted\r\n250-AUTH %sXOAUTH2 OAUTHBEARER\r\n250-8BITMIME\r\n250 SIZE 10485760" % passwords)
        elif verb == b"HELO":
            reply("250 scripted")
        elif verb == b"AUTH":
            mechanism, _, response = arg.partition(b" ")
            mechanism = mechanism.upper()
            if mechanism in TOKEN_MECHANISMS:
                if not response:
                    reply("334 ")
                    response = c.readline()
                    if response in (None, False):
                        return
                if token_sign_in("smtp", mechanism, response):
                    reply("235 2.7.0 accepted")
                    continue
                reply("334 " + ERROR_CHALLENGE.decode())
                answer = c.readline()
                if answer in (None, False):
                    return
                if error_reply_ok("smtp", mechanism, answer):
                    reply("535 5.7.8 invalid token")
                else:
                    reply("501 5.5.2 wrong reply to the error challenge")
                continue
            if arg.upper() == b"LOGIN":
                for prompt in ("334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"):
                    reply(prompt)
                    if c.readline() in (None, False):
                        return
            elif arg.upper() == b"PLAIN":
                reply("334 ")
                if c.readline() in (None, False):
                    return
            reply("235 2.7.0 accepted")
        elif verb == b"MAIL":
            sender, recipients = address(arg), []
            reply(flooded("mail", "250 2.1.0 sender ok"))
        elif verb == b"RCPT":
            if sender is None:
                reply("503 5.5.1 MAIL first")
                continue
            to = address(arg)
            refuse = armed("smtp", "reject-rcpt")
            if refuse and to.lower() == refuse.options.get("address", "").lower():
                fire("smtp", refuse)
                code = refuse.options.get("code", "550")
                reply("%s %s.1.1 <%s> refused" % (code, code[0], to))
            else:
                recipients.append(to)
                reply(flooded("rcpt", "250 2.1.5 recipient ok"))
        elif verb == b"DATA":
            if not recipients:
                reply("503 5.5.1 RCPT first")
                continue
            reply("354 end with <CRLF>.<CRLF>")
            lines = []
            while True:
                text = c.readline()
                if text is None or text is False:
                    return
                if text == b".":
                    break
                lines.append(text[1:] if text.startswith(b".") else text)
            hang = armed("smtp", "hang-before-250")
            if hang:
                fire("smtp", hang)
                return c.wait_for_end()
            name = store(sender, recipients, b"".join(t + b"\r\n" for t in lines))
            reply(flooded("data", "250 2.0.0 queued as %s" % name))
            sender, recipients = None, []
        elif verb == b"RSET":
            sender, recipients = None, []
            reply("250 2.0.0 reset")
        elif verb == b"NOOP":
            reply("250 2.0.0 ok")
        elif verb == b"QUIT":
            reply("221 2.0.0 bye")
            return
        else:
            reply("500 5.5.2 not here")


# Control

def control(line):
    words = line.split()
    if not words:
        return "ERR empty"
    verb, args = words[0].upper(), words[1:]
    services = {"imap": [imap], "smtp": [smtp], "all": [imap, smtp]}
    with lock:
        if verb == "ADD" and len(args) == 1:
            uid = Box.uidnext
            Box.uidnext += 1
            Box.data[uid] = base64.b64decode(args[0], validate=True)
            Box.order.append(uid)
            Box.generation += 1
            log("control: added UID %d" % uid)
            return "OK %d" % uid
        if verb == "EXPUNGE" and len(args) >= 2 and args[0] in ("seq", "uid"):
            numbers = [int(a) for a in args[1:]]
            uids = ({Box.order[n - 1] for n in numbers if 0 < n <= len(Box.order)} if args[0] == "seq"
                    else set(numbers) & set(Box.order))
            Box.order = [u for u in Box.order if u not in uids]
            Box.generation += 1
            log("control: expunged UIDs %s" % sorted(uids))
            return "OK %d" % len(uids)
        if verb == "MODE" and len(args) >= 2 and args[0] in modes:
            if args[1] not in (IMAP_MODES if args[0] == "imap" else SMTP_MODES):
                return "ERR unknown mode " + args[1]
            options = dict(a.split("=", 1) for a in args[2:])
            times = int(options.pop("times", "1" if args[0] == "imap" else "0"))
            modes[args[0]] = Mode(args[1], times or None, options)
            log("control: %s mode %s %s times %s" % (args[0], args[1], options, times or "unbounded"))
            return "OK"
        if verb == "OFFER" and len(args) == 2 and args[0].upper() in offers:
            offers[args[0].upper()] = args[1] == "on"
            return "OK"
        if verb == "RENUMBER":
            Box.uidvalidity += 1
            renumbered = {u: Box.uidnext + i for i, u in enumerate(Box.order)}
            Box.data.update({renumbered[u]: Box.data[u] for u in Box.order})
            Box.order = [renumbered[u] for u in Box.order]
            Box.uidnext += len(renumbered) + 100
            Box.generation += 1
            log("control: renumbered, UIDVALIDITY %d" % Box.uidvalidity)
            renumber = True
        else:
            renumber = False
        if verb == "COUNTERS":
            return "OK " + " ".join("%s.%s=%d" % (p, k, v) for p, c in counters.items() for k, v in c.items())
    if renumber:
        # A server that renews its UIDs ends the sessions that knew the old ones.
        imap.down()
        imap.up()
        return "OK"
    if verb in ("DOWN", "UP", "RESTART") and args and args[0] in services:
        for listener in services[args[0]]:
            listener.up() if verb == "UP" else listener.down()
        if verb == "RESTART":
            later = threading.Timer(int(args[1]) / 1000.0, lambda: [l.up() for l in services[args[0]]])
            later.daemon = True
            later.start()
        log("control: %s %s" % (verb, " ".join(args)))
        return "OK"
    return "ERR cannot " + line


def control_session(c):
    while True:
        line = c.readline()
        if line is None or line is False:
            return
        try:
            answer = control(line.decode())
        except Exception as e:  # a bad request must not end the server
            answer = "ERR %s" % e
        c.send(answer.encode() + b"\r\n")


if __name__ == "__main__":
    imap_port, smtp_port, control_port = (int(a) for a in sys.argv[1:4])
    MAILDIR, USER, PASSWORD = sys.argv[4], sys.argv[5].encode(), sys.argv[6].encode()
    if len(sys.argv) > 7:
        logfile = open(sys.argv[7], "a")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(MAILDIR, sub), exist_ok=True)
    imap = Listener("imap", imap_port, imap_session)
    smtp = Listener("smtp", smtp_port, smtp_session)
    for listener in (imap, smtp, Listener(None, control_port, control_session)):
        listener.up()
    print("ready", flush=True)
    sys.stdin.buffer.read()
    os._exit(0)
