#!/usr/bin/python3
"""Writes the bad-mail corpus into tests/data/badmail/: broken or hostile
messages the panel must walk past without stopping. The file name says what
each one tries; the two large ones (20 MB body, 100,000-character subject)
are made by the test itself rather than kept in the repository."""
import base64
import os

out = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "badmail")
os.makedirs(out, exist_ok=True)
H = b"From: boss@example.org\nTo: panel@example.org\n"


def write(name, data):
    with open(os.path.join(out, name + ".eml"), "wb") as f:
        f.write(data)


def nested(depth):
    body = b"Content-Type: text/plain\n\ninnermost\n"
    for level in range(depth):
        b = b"B%d" % level
        body = (b"Content-Type: multipart/mixed; boundary=" + b + b"\n\n--" + b + b"\n"
                + body + b"\n--" + b + b"--\n")
    return body


cases = {
    "encoded-word-command-b": H + b"Subject: =?UTF-8?B?" + base64.b64encode(b"device1 on") + b"?=\n\nx\n",
    "encoded-word-command-q": H + b"Subject: =?utf-8?q?device2_on?=\n\nx\n",
    "encoded-word-split": H + b"Subject: =?UTF-8?B?ZGV2aWNl?= =?UTF-8?B?MyBvbg==?=\n\nx\n",
    "no-headers-at-all": b"\n\njust a body\n",
    "no-blank-line": H + b"Subject: no body separator",
    "empty-file": b"",
    "only-garbage": b"\x00\x01\x02\xff\xfe\n\n\x00\x00",
    "missing-from": b"To: panel@example.org\nSubject: who sent this\n\nbody\n",
    "missing-to": b"From: boss@example.org\nSubject: to nobody\n\nbody\n",
    "duplicate-subject": H + b"Subject: first\nSubject: second\n\nbody\n",
    "duplicate-from": b"From: boss@example.org\nFrom: eve@example.net\nTo: panel@example.org\nSubject: two froms\n\nb\n",
    "header-without-colon": H + b"This is not a header\nSubject: after junk\n\nbody\n",
    "raw-8bit-latin1-subject": H + b"Subject: Gr\xfc\xdfe aus K\xf6ln\n\nbody\n",
    "invalid-utf8-subject": H + b"Subject: bad \xc3\x28 \xa0\xa1 \xf0\x28\x8c\x28\n\nbody\n",
    "unknown-charset": H + b"Subject: =?x-unknown-99?Q?caf=E9?=\nContent-Type: text/plain; charset=x-unknown-99\n\ncaf\xe9\n",
    "lying-charset": H + b"Subject: lies\nContent-Type: text/plain; charset=utf-8\n\n\xe9t\xe9 \xff\xfe latin-1 really\n",
    "lying-utf16": H + b"Subject: utf16\nContent-Type: text/plain; charset=utf-16\n\nodd length\n",
    "invalid-base64": H + b"Subject: b64\nContent-Transfer-Encoding: base64\n\n!!!@@@###$$$ not base64 at all ===\n",
    "truncated-base64": H + b"Subject: b64 cut\nContent-Transfer-Encoding: base64\n\nZGV2aWNlMSBv\n",
    "invalid-quoted-printable": H + b"Subject: qp\nContent-Transfer-Encoding: quoted-printable\n\n=ZZ=4=\n=G1 end=\n",
    "unknown-transfer-encoding": H + b"Subject: enc\nContent-Transfer-Encoding: x-rot13\n\nqrivpr1 ba\n",
    "nul-bytes-in-body": H + b"Subject: nul\n\nbefore\x00after\x00\x00\n",
    "nul-byte-in-subject": H + b"Subject: dev\x00ice1 on\n\nbody\n",
    "multipart-no-boundary": H + b"Subject: mp\nContent-Type: multipart/mixed\n\n--x\nContent-Type: text/plain\n\nhi\n--x--\n",
    "multipart-never-closed": H + b"Subject: mp open\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\nContent-Type: text/plain\n\nstill open\n",
    "multipart-empty": H + b"Subject: mp empty\nContent-Type: multipart/alternative; boundary=q\n\n--q--\n",
    "nested-200-deep": H + b"Subject: deep\nMIME-Version: 1.0\n" + nested(200),
    # Deeper than the reader goes (VMime recursed once per level); a seed
    # for the fuzzers, whose inputs are at most 256 KiB.
    "nested-3000-deep": H + b"Subject: deep\nMIME-Version: 1.0\n" + nested(3000),
    "html-only": H + b"Subject: html\nContent-Type: text/html\n\n<html><body><p>device4 on</p><script>x()</script></body></html>\n",
    "html-entities": H + b"Subject: ent\nContent-Type: text/html\n\n&#x1F600; &#0; &#xD800; &bogus; &amp;&lt;\n",
    "attachments-only": H + b"Subject: att\nContent-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAECAwQ=\n--a\nContent-Type: image/png\n\n\x89PNG\n--a--\n",
    "content-type-garbage": H + b"Subject: ct\nContent-Type: ;;;/;;; charset==\"\n\nbody\n",
    "very-long-header-line": H + b"Subject: " + b"x" * 20000 + b"\n\nbody\n",
    "many-headers": H + b"".join(b"X-Junk-%d: %d\n" % (i, i) for i in range(5000)) + b"Subject: many\n\nb\n",
    "address-garbage": b"From: <<<@@@>>>\nTo: ,,,;;;\"\nSubject: addr\n\nbody\n",
    "group-without-members": b"From: boss@example.org\nTo: undisclosed-recipients:;\nSubject: group\n\nbody\n",
    "crlf-mixed": H.replace(b"\n", b"\r\n") + b"Subject: mixed\r\n\n\rbody\r\r\n",
}
for name, data in cases.items():
    write(name, data)
print(len(cases), "messages in", os.path.normpath(out))
