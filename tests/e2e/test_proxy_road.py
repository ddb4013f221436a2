#!/usr/bin/env python3
"""The recording takes the desktop's proxy, as the page does. In a network namespace whose
firewall refuses every direct connection to the stand-in but the proxy's, login and a recording
go through a real tinyproxy: over ws, and over wss to the production address with a test
authority in the system's store (of a private mount namespace, never the machine's own). A proxy
that wants credentials gets them from its address; one that refuses the tunnel with 407 or 502
gives its answer as the page's text, without the login token. With no proxy set the road is
direct, as before."""

# A private network and mount namespace before anything starts: the firewall, the name of the
# production host and the test authority stay inside. Where the mount namespace cannot be made
# private (a chroot), the road that needs it is skipped.
from namespaces import loopback_up, private_mounts, run_in_private_namespaces

run_in_private_namespaces(mounts=True)
PRIVATE_MOUNTS = private_mounts()

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from app_harness import wait_until
from road import KEPT, KEPT_HINT, Road

PRODUCTION_BASE = os.environ.get("RECORDER_PRODUCTION_API_BASE",
                                 "https://clinic.example.invalid/api/v1")
PLAIN_PORT = 18080
PROXY, AUTH_PROXY, REFUSING_PROXY, UNUSED_PORT = 3128, 3129, 3130, 3131
USER, PASSWORD = "nurse", "s3cret"
TOKEN = "standin-token.0001"
SYSTEM_STORE = "/etc/ssl/certs/ca-certificates.crt"
HERE = os.path.dirname(os.path.abspath(__file__))

TINYPROXY_CONFIG = """User tinyproxy
Group tinyproxy
Port {port}
Listen 127.0.0.1
Allow 127.0.0.1
Timeout 60
LogLevel Connect
{extra}
"""

# Every direct connection to the stand-in is refused; only the proxy's user gets through.
GUARD = """
table inet guard {{
    chain out {{
        type filter hook output priority 0; policy accept;
        tcp dport {{ {ports} }} meta skuid != "tinyproxy" reject with tcp reset
    }}
}}
"""


def read_text(path):
    with open(path) as file:
        return file.read()


def run(*argv, **kwargs):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True, **kwargs)


class ProxyRoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        loopback_up()
        cls.root = tempfile.mkdtemp(prefix="proxy-road-")
        production = urllib.parse.urlsplit(PRODUCTION_BASE)
        cls.tls_host, cls.tls_port = production.hostname, production.port or 443
        if PRIVATE_MOUNTS:
            cls.place_test_authority()
        cls.processes = []
        cls.logs = []
        cls.proxy_log = cls.start_tinyproxy(PROXY, "")
        cls.start_tinyproxy(AUTH_PROXY, f"BasicAuth {USER} {PASSWORD}")
        cls.refusal = os.path.join(cls.root, "refusal")
        cls.set_refusal(407)
        refusing = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "refusing_proxy.py"), str(REFUSING_PROXY),
             cls.refusal, str(PROXY), f"127.0.0.1:{PLAIN_PORT}"], stdout=subprocess.PIPE,
            text=True)
        cls.processes.append(refusing)
        assert refusing.stdout.readline().strip() == "listening"

    @classmethod
    def tearDownClass(cls):
        for process in cls.processes:
            process.terminate()
            process.wait(10)
        for log in cls.logs:
            log.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def place_test_authority(cls):
        """A certificate for the production host, signed by a test authority that only this
        namespace's system store holds; the host's name points to loopback."""
        d = cls.root
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("openssl", "req", "-x509", *key, "-days", "2", "-subj", "/CN=Proxy Road Test CA",
            "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("openssl", "req", *key, "-subj", f"/CN={cls.tls_host}", "-keyout",
            f"{d}/server.key", "-out", f"{d}/server.csr")
        with open(f"{d}/server.ext", "w") as file:
            file.write(f"subjectAltName=DNS:{cls.tls_host}\n")
        run("openssl", "x509", "-req", "-days", "2", "-in", f"{d}/server.csr", "-CA",
            f"{d}/ca.pem", "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-extfile",
            f"{d}/server.ext", "-out", f"{d}/server.pem")
        with open(SYSTEM_STORE) as original, open(f"{d}/ca.pem") as authority, \
                open(f"{d}/system-store.crt", "w") as store:
            store.write(original.read() + authority.read())
        run("mount", "--bind", f"{d}/system-store.crt", SYSTEM_STORE)
        with open("/etc/hosts") as original, open(f"{d}/hosts", "w") as hosts:
            hosts.write(original.read() + f"\n127.0.0.1 {cls.tls_host}\n")
        run("mount", "--bind", f"{d}/hosts", "/etc/hosts")

    @classmethod
    def start_tinyproxy(cls, port, extra):
        config = os.path.join(cls.root, f"tinyproxy-{port}.conf")
        with open(config, "w") as file:
            file.write(TINYPROXY_CONFIG.format(port=port, extra=extra))
        log = os.path.join(cls.root, f"tinyproxy-{port}.log")
        cls.logs.append(open(log, "w"))
        process = subprocess.Popen(["tinyproxy", "-d", "-c", config], stdout=cls.logs[-1],
                                   stderr=subprocess.STDOUT)
        cls.processes.append(process)
        wait_until(lambda: "Reloading config file finished" in read_text(log), 10,
                   f"tinyproxy on {port}")
        return log

    @classmethod
    def set_refusal(cls, status):
        with open(cls.refusal, "w") as file:
            file.write(str(status))

    def guard(self):
        ports = f"{PLAIN_PORT}, {self.tls_port}"
        subprocess.run(["nft", "-f", "-"], input=GUARD.format(ports=ports), text=True, check=True)
        self.addCleanup(subprocess.run, ["nft", "delete", "table", "inet", "guard"], check=True)

    def tunnels(self):
        return re.findall(r"Request \(file descriptor \d+\): CONNECT (\S+)",
                          read_text(self.proxy_log))

    def run_road(self, name):
        """Each road in a process of its own: the accessibility library keeps the first
        session's bus for good. The namespaces, proxies and firewall are this process's."""
        env = dict(os.environ, PROXY_ROAD_ROOT=self.root, PROXY_ROAD_TLS_PORT=str(self.tls_port))
        result = subprocess.run([sys.executable, os.path.abspath(__file__), "--road", name],
                                env=env, timeout=600)
        self.assertEqual(result.returncode, 0, f"the {name} road failed (see above)")

    def test_1_plain_through_the_proxy(self):
        self.guard()
        before = len(self.tunnels())
        self.run_road("plain")
        self.assertIn(f"127.0.0.1:{PLAIN_PORT}", self.tunnels()[before:])

    @unittest.skipUnless(PRIVATE_MOUNTS, "no private mount namespace for the test authority")
    def test_2_tls_through_the_proxy_with_an_authority_in_the_system_store(self):
        self.guard()
        before = len(self.tunnels())
        self.run_road("tls")
        self.assertIn(f"{self.tls_host}:{self.tls_port}", self.tunnels()[before:])

    def test_3_credentials_in_the_proxys_address(self):
        self.guard()
        self.run_road("credentials")

    def test_4_a_refusing_proxy_is_named_in_the_text(self):
        self.guard()
        self.run_road("refused")

    def test_5_no_proxy_is_direct(self):
        before = len(self.tunnels())
        self.run_road("direct")
        self.assertEqual(self.tunnels()[before:], [])


# The roads, each run by run_road in a process of its own.

check = unittest.TestCase()


def road_with_proxy(proxy, https_proxy=None, **kwargs):
    """A road whose app has the desktop's proxy set to `proxy` (None: no proxy at all), for
    https addresses to `https_proxy` when given."""
    env = {name: proxy for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY")}
    if https_proxy:
        env.update(https_proxy=https_proxy, HTTPS_PROXY=https_proxy)
    # An empty ignore list: the web view then takes the proxy even for 127.0.0.1.
    env.update(no_proxy="" if proxy else None, NO_PROXY=None, all_proxy=None, ALL_PROXY=None)
    return Road(badge="none", app_env=env, **kwargs)


def tls_clinic():
    root = os.environ["PROXY_ROAD_ROOT"]
    return dict(clinic_port=int(os.environ["PROXY_ROAD_TLS_PORT"]),
                clinic_flags=("--tls-cert", f"{root}/server.pem", "--tls-key",
                              f"{root}/server.key"))


def record_and_save(road):
    road.microphone_recording(3)
    road.person.wait_to_see("已保存")
    closed = road.wait_for_closed_sessions(1)[-1]
    check.assertGreater(closed["pcm_bytes"], 0, closed)
    road.press_record_button()
    road.wait_for_idle()


def plain_road():
    road = road_with_proxy(f"http://127.0.0.1:{PROXY}")
    try:
        road.log_in()
        record_and_save(road)
    finally:
        road.close()


def tls_road():
    # The page's https requests take https_proxy, and so must the wss session: the proxy for
    # plain http is one where nothing listens.
    road = road_with_proxy(f"http://127.0.0.1:{UNUSED_PORT}",
                           https_proxy=f"http://127.0.0.1:{PROXY}", **tls_clinic())
    try:
        road.log_in(server="默认服务地址")
        record_and_save(road)
    finally:
        road.close()


def credentials_road():
    # Over TLS where the test authority has a private store to sit in, else over plain ws.
    proxy = f"http://{USER}:{PASSWORD}@127.0.0.1:{AUTH_PROXY}"
    road = road_with_proxy(proxy, **tls_clinic()) if PRIVATE_MOUNTS else road_with_proxy(proxy)
    try:
        road.log_in(**({"server": "默认服务地址"} if PRIVATE_MOUNTS else {}))
        record_and_save(road)
    finally:
        road.close()


def refused_road():
    road = road_with_proxy(f"http://127.0.0.1:{REFUSING_PROXY}")
    try:
        road.log_in()
        road.record_button()
        for status, text in ((407, "代理服务器拒绝连接: 407 Proxy Authentication Required"),
                             (502, "代理服务器拒绝连接: 502 Bad Gateway")):
            with open(os.path.join(os.environ["PROXY_ROAD_ROOT"], "refusal"), "w") as file:
                file.write(str(status))
            road.press_record_button()
            # The recording goes on, kept on this machine, and the pill names the proxy's answer.
            road.person.wait_to_see(f"{text}，{KEPT_HINT}")
            check.assertFalse(road.person.sees(TOKEN))
            road.screenshot(f"proxy_refused_{status}.png")
            road.press_record_button()
            road.person.wait_to_see(KEPT, timeout=15)
            road.press_record_button()
            road.wait_for_idle()
        check.assertEqual(road.clinic.sessions(), [])
    finally:
        road.close()


def direct_road():
    road = road_with_proxy(None)
    try:
        road.log_in()
        record_and_save(road)
    finally:
        road.close()


ROADS = {"plain": plain_road, "tls": tls_road, "credentials": credentials_road,
         "refused": refused_road, "direct": direct_road}


if __name__ == "__main__":
    if sys.argv[1:2] == ["--road"]:
        ROADS[sys.argv[2]]()
    else:
        unittest.main(verbosity=2)
