"""TLS against the real osprey with real clients: STARTTLS and STLS, the
encrypted ports, logins refused in clear from the network, handshakes that
fail, commands smuggled behind STARTTLS, and a certificate renewed on
reload. The network client address (not loopback, so TlsRequired applies)
exists only inside a network namespace of the test's own."""

import os
import poplib
import shutil
import smtplib
import socket
import ssl
import subprocess
import tempfile
import unittest

from heron_env import (ADMIN_PASSWORD, REG_BINARY, MailTestCase, encode_accounts, free_port,
                       mailbox_files, namespace_module, wait_for)

# An address of this namespace's loopback device that is not 127.0.0.0/8:
# the service takes its clients for clients on the network.
REMOTE = "192.0.2.10"
INSIDE, NamespaceTest, _set_up, tearDownModule = namespace_module(
    "test_tls", "TlsTest", "HERON_TLS_NETNS")


def setUpModule():
    if INSIDE:
        subprocess.run(["ip", "addr", "add", REMOTE + "/32", "dev", "lo"], check=True)


def make_certificate(folder, name):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout", key, "-out", cert,
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:" + REMOTE],
        check=True, capture_output=True)
    return cert, key


def recv_until(sock, marker, limit=65536):
    data = b""
    while marker not in data and len(data) < limit:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


@unittest.skipUnless(INSIDE, "runs inside its own namespace (see NamespaceTest)")
class TlsTest(MailTestCase):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="heron-tls-")
        self.cert, self.key = make_certificate(self.folder, "localhost")
        self.home.set_value("UserAccounts", "Users", REG_BINARY, encode_accounts(
            [(b"admin", b"Administrator", ADMIN_PASSWORD.encode()), (b"bob", b"", b"pw")]))
        self.home.set_text("TlsCertificateFile", self.cert)
        self.home.set_text("TlsPrivateKeyFile", self.key)
        self.smtps, self.pop3s = free_port(), free_port()
        self.home.set_number("SmtpsPort", self.smtps)
        self.home.set_number("Pop3sPort", self.pop3s)
        self.trust = ssl.create_default_context(cafile=self.cert)

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self):
        server = super().start()
        self.assertTrue(wait_for(lambda: self.home.log_text().count("加密行程已啟動") == 2))
        return server

    def deliver(self, count=1):
        with smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=10) as c:
            for i in range(count):
                c.sendmail("a@remote.org", ["bob@example.com"], "Subject: m%d\r\n\r\nbody\r\n" % i)
        self.assertTrue(wait_for(lambda: len(mailbox_files(self.home, "bob")) >= count))

    def run_client(self, args, stdin=None):
        r = subprocess.run(args, input=stdin, capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")

    def test_python_clients_log_in_over_tls_and_never_in_clear(self):
        self.start()
        with smtplib.SMTP(REMOTE, self.server.smtp_port, timeout=10) as c:
            c.ehlo()
            self.assertTrue(c.has_extn("starttls"))
            self.assertFalse(c.has_extn("auth"))  # not offered in clear
            self.assertEqual(c.docmd("AUTH LOGIN")[0], 530)
            self.assertEqual(c.docmd("CPWD"),
                             (530, b"Must issue a STARTTLS command first"))
            self.assertEqual(c.starttls(context=self.trust)[0], 220)
            c.ehlo()
            self.assertFalse(c.has_extn("starttls"))
            self.assertEqual(c.login("bob", "pw")[0], 235)
            c.sendmail("bob@example.com", ["bob@example.com"], "Subject: tls\r\n\r\nsecret\r\n")
        box = self.wait_mail_count("bob", 1)
        self.assertIn(b"Received: from ", next(iter(box.values())))

        p = poplib.POP3(REMOTE, self.server.pop3_port, timeout=10)
        self.assertIn("STLS", p.capa())
        with self.assertRaisesRegex(poplib.error_proto, "TLS required"):
            p.user("bob")
        p.stls(context=self.trust)
        self.assertNotIn("STLS", p.capa())
        p.user("bob")
        self.assertEqual(p.pass_("pw"), b"+OK authentication successful")
        self.assertIn(b"secret", b"\r\n".join(p.retr(1)[1]))
        p.quit()

        # Encrypted from the first byte: the same sessions.
        with smtplib.SMTP_SSL(REMOTE, self.smtps, timeout=10, context=self.trust) as c:
            c.ehlo()
            self.assertTrue(c.has_extn("auth"))
            self.assertFalse(c.has_extn("starttls"))
            self.assertEqual(c.login("bob", "pw")[0], 235)
        p = poplib.POP3_SSL(REMOTE, self.pop3s, timeout=10, context=self.trust)
        self.assertEqual(p.getwelcome(), b"+OK Heron Mail Server ready")
        p.user("bob")
        self.assertEqual(p.pass_("pw"), b"+OK authentication successful")
        p.quit()
        # On this machine a login in clear still works.
        with smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=10) as c:
            self.assertEqual(c.login("bob", "pw")[0], 235)

    def wait_mail_count(self, box, count):
        self.assertTrue(wait_for(lambda: len(mailbox_files(self.home, box)) >= count))
        return mailbox_files(self.home, box)

    def test_command_line_clients(self):
        self.start()
        smtp, pop3 = "%s:%d" % (REMOTE, self.server.smtp_port), "%s:%d" % (REMOTE,
                                                                          self.server.pop3_port)
        # openssl s_client with STARTTLS, checking the certificate.
        code, out = self.run_client(
            ["openssl", "s_client", "-quiet", "-crlf", "-verify_return_error", "-CAfile", self.cert,
             "-starttls", "smtp", "-connect", smtp],
            b"EHLO c\nAUTH PLAIN AGJvYgBwdw==\nQUIT\n")
        self.assertIn("235 Authentication successful.", out)
        code, out = self.run_client(
            ["openssl", "s_client", "-quiet", "-crlf", "-verify_return_error", "-CAfile", self.cert,
             "-starttls", "pop3", "-connect", pop3],
            b"USER bob\nPASS pw\nQUIT\n")
        self.assertIn("+OK authentication successful", out)
        # swaks and curl send mail over STARTTLS with a login.
        code, out = self.run_client(
            ["swaks", "--server", smtp, "--tls", "--auth", "PLAIN", "--auth-user", "bob",
             "--auth-password", "pw", "--from", "bob@example.com", "--to", "bob@example.com",
             "--body", "from swaks"])
        self.assertEqual(code, 0, out)
        message = os.path.join(self.folder, "message.txt")
        with open(message, "w") as f:
            f.write("Subject: curl\r\n\r\nfrom curl\r\n")
        code, out = self.run_client(
            ["curl", "-sS", "--ssl-reqd", "--cacert", self.cert, "smtp://" + smtp,
             "--user", "bob:pw", "--mail-from", "bob@example.com",
             "--mail-rcpt", "bob@example.com", "--upload-file", message])
        self.assertEqual(code, 0, out)
        self.wait_mail_count("bob", 2)
        # curl reads a message over POP3S.
        code, out = self.run_client(
            ["curl", "-sS", "--cacert", self.cert, "--user", "bob:pw",
             "pop3s://%s:%d/1" % (REMOTE, self.pop3s)])
        self.assertEqual(code, 0, out)
        self.assertRegex(out, "from (swaks|curl)")
        # fetchmail with its defaults takes STLS, checks the certificate and
        # fetches everything, deleting it on the server.
        mbox = os.path.join(self.folder, "mbox")
        rc = os.path.join(self.folder, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll localhost port %d protocol POP3 user "bob" password "pw" is "root" here '
                    'sslcertfile "%s" mda "/bin/sh -c \'cat >> %s\'"\n'
                    % (self.server.pop3_port, self.cert, mbox))
        os.chmod(rc, 0o600)
        env = dict(os.environ, FETCHMAILHOME=self.folder, HOME=self.folder)
        r = subprocess.run(["fetchmail", "--nodetach", "--nosyslog", "-f", rc], env=env,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(b"from swaks", open(mbox, "rb").read())
        self.assertEqual(mailbox_files(self.home, "bob"), {})
        self.assertIn("<POP3> STLS", self.home.log_text())

    def test_failed_handshakes_and_smuggled_commands(self):
        self.start()
        # Garbage instead of a ClientHello, on an encrypted port and after
        # STARTTLS: the connection ends, the service goes on.
        with socket.create_connection((REMOTE, self.smtps), timeout=10) as s:
            s.sendall(b"EHLO plain text\r\n" * 4)
            self.assertNotIn(b"220 ", recv_until(s, b"never"))  # an alert at most
        with socket.create_connection((REMOTE, self.server.smtp_port), timeout=10) as s:
            recv_until(s, b"\r\n")
            s.sendall(b"EHLO c\r\n")
            recv_until(s, b"250 OK\r\n")
            s.sendall(b"STARTTLS\r\n")
            self.assertEqual(recv_until(s, b"\r\n"), b"220 Ready to start TLS\r\n")
            s.sendall(b"\x16\x03\x01\x00\x05hello" * 3)
            self.assertNotIn(b"250 ", recv_until(s, b"never"))
        self.assertTrue(self.home.wait_log("TLS handshake failed", count=2))

        # Commands behind STARTTLS in the same packet are dropped: after the
        # handshake the first reply is the one to this client's own EHLO.
        with socket.create_connection((REMOTE, self.server.smtp_port), timeout=10) as s:
            recv_until(s, b"\r\n")
            s.sendall(b"EHLO c\r\nSTARTTLS\r\nMAIL FROM:<evil@example.com>\r\nQUIT\r\n")
            self.assertTrue(recv_until(s, b"220 Ready to start TLS\r\n").endswith(
                b"220 Ready to start TLS\r\n"))
            with self.trust.wrap_socket(s, server_hostname=REMOTE) as t:
                t.sendall(b"EHLO c\r\n")
                self.assertTrue(recv_until(t, b"250 OK\r\n").startswith(b"250-Supported"))
                t.sendall(b"QUIT\r\n")
                self.assertEqual(recv_until(t, b"\r\n"), b"221 Bye\r\n")
        p = poplib.POP3(REMOTE, self.server.pop3_port, timeout=10)
        try:
            p.sock.sendall(b"STLS\r\nUSER bob\r\n")
            self.assertEqual(p.file.readline(), b"+OK Begin TLS negotiation\r\n")
            p.sock = self.trust.wrap_socket(p.sock, server_hostname=REMOTE)
            p.file = p.sock.makefile("rb")
            with self.assertRaisesRegex(poplib.error_proto, "not valid in this state"):
                p.pass_("pw")  # the USER sent in clear was dropped
        finally:
            p.close()
        # The service still serves.
        with smtplib.SMTP_SSL(REMOTE, self.smtps, timeout=10, context=self.trust) as c:
            self.assertEqual(c.ehlo()[0], 250)

    def test_renewed_certificate_taken_on_reload(self):
        self.start()

        def peer_name(port):
            with socket.create_connection((REMOTE, port), timeout=10) as s:
                ctx = ssl.create_default_context(cafile=os.path.join(self.folder, "cert.pem"))
                with ctx.wrap_socket(s, server_hostname=REMOTE) as t:
                    return dict(x[0] for x in t.getpeercert()["subject"])["commonName"]

        self.assertEqual(peer_name(self.pop3s), "localhost")
        make_certificate(self.folder, "renewed")
        self.assertEqual(self.home.run("-c").returncode, 0)
        self.assertTrue(self.home.wait_log("已載入 TLS 憑證", count=2))
        self.assertEqual(peer_name(self.pop3s), "renewed")
        # A key caught half-written keeps the certificate that works.
        with open(self.key, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\n")
        self.assertEqual(self.home.run("-c").returncode, 0)
        self.assertTrue(self.home.wait_log("沿用原有憑證"))
        self.assertEqual(peer_name(self.smtps), "renewed")
        # Both settings cleared: TLS is off, and the encrypted ports serve
        # nobody rather than serve in clear.
        self.home.set_text("TlsCertificateFile", "")
        self.home.set_text("TlsPrivateKeyFile", "")
        self.assertEqual(self.home.run("-c").returncode, 0)
        self.assertTrue(self.home.wait_log("載入系統設定值", count=3))  # the reloads
        with socket.create_connection((REMOTE, self.smtps), timeout=10) as s:
            self.assertEqual(recv_until(s, b"\n"), b"")

    def test_a_broken_certificate_leaves_tls_off_and_replies_unchanged(self):
        missing = os.path.join(self.home.path, "missing.pem")
        self.home.set_text("TlsCertificateFile", missing)
        self.home.set_text("TlsPrivateKeyFile", missing)
        MailTestCase.start(self)
        with smtplib.SMTP(REMOTE, self.server.smtp_port, timeout=10) as c:
            self.assertEqual(c.ehlo(), (250, b"Supported extensions:\nAUTH PLAIN LOGIN\nVRFY\nOK"))
            self.assertEqual(c.docmd("STARTTLS"), (500, b"Command not implemented."))
            self.assertEqual(c.login("admin", ADMIN_PASSWORD)[0], 235)
        log = self.home.log_text()
        self.assertIn("無法載入 TLS 憑證：" + missing, log)
        self.assertIn("沒有可用的 TLS 憑證，不啟動加密通訊埠 %d" % self.smtps, log)


if __name__ == "__main__":
    unittest.main()
