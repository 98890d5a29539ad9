"""Fixtures of the deployment tests: real agents fed by sw-loadsend, real Prometheus servers, and
the metric names a PromQL expression reads."""
import fcntl
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(SOURCE_DIR, "deploy")


_SPAN = 8000
_OURS = _SPAN - 2000  # the top 2000 are the browser tests' (tests/dash/support/util.mjs)
_next = random.randrange(_OURS)
_claims = []  # lock files held until the process ends


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def _claim(port):
    """Claims the port for this process (as the C++ tests do): a lock on a file named after it,
    taken before the port is even bound to check it. The lock's file (None when the claims cannot
    be kept: the bind check alone then), or False when another process holds it."""
    try:
        os.makedirs("/tmp/sw-test-ports", exist_ok=True)
        f = open(f"/tmp/sw-test-ports/{port}", "a")
    except OSError:
        return None
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return False
    return f


def free_port(kind=socket.SOCK_STREAM):
    """A port that binds now, claimed, below the kernel's ephemeral range: one the kernel numbers
    itself (a peer's sending socket) could be taken by another process before the test uses it,
    and tests run at once must not pick the same one."""
    global _next
    low = _ephemeral_low()
    if low >= _SPAN + 1024:
        for _ in range(_OURS):
            port = low - _SPAN + _next % _OURS
            _next += 1
            lock = _claim(port)
            if lock is False:
                continue
            with socket.socket(socket.AF_INET, kind) as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    if lock:
                        lock.close()
                    continue
            if lock:
                _claims.append(lock)
            return port
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, fn, timeout=120, every=0.5):
    """Calls fn until it returns something true; fails after timeout seconds saying what."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
            if last:
                return last
        except (OSError, urllib.error.URLError, ValueError) as e:
            last = e
        time.sleep(every)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def http_get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode("utf-8")


class Processes:
    """Children started by a test, ended (by their own pid) when it finishes."""

    def __init__(self):
        self.procs = []
        self.dir = tempfile.mkdtemp(prefix="sw-deploy-")

    def start(self, name, argv):
        path = os.path.join(self.dir, name + ".log")
        with open(path, "wb") as log:
            p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
        p.sw_name, p.sw_log = name, path
        self.procs.append(p)
        return p

    def log(self, p):
        with open(p.sw_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def alive(self, p):
        if p.poll() is not None:
            raise AssertionError(f"{p.sw_name} ended with {p.returncode}:\n{self.log(p)[-4000:]}")
        return True

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def start_agent(procs, binary, name, streams):
    """An agent with the event history and /metrics on a free local port; returns host:port."""
    port = free_port()
    state = os.path.join(procs.dir, name)
    os.makedirs(state)
    p = procs.start(name, [binary, "-o", "none", "-interval", "500ms",
                           "-state", os.path.join(state, "streams.json"),
                           "-events", os.path.join(state, "events.db"),
                           "-metrics", f"127.0.0.1:{port}", "-metrics-auth", "off"] + streams)
    addr = f"127.0.0.1:{port}"
    wait_for(f"{name} /healthz", lambda: procs.alive(p) and
             http_get(f"http://{addr}/healthz") .startswith("ok"))
    return addr


def start_sender(procs, loadsend, name, port, seconds=600):
    """One synthetic TS stream (PAT/PMT/PCR) of 1 Mbit/s to 127.0.0.1:port."""
    return procs.start(name, [loadsend, "-port", str(port), "-n", "1", "-rate", "1",
                              "-duration", f"{seconds}s"])


def scrape_names(addr):
    """The metric family names on an agent's /metrics page."""
    names = set()
    for line in http_get(f"http://{addr}/metrics").splitlines():
        if line and not line.startswith("#"):
            names.add(re.match(r"[A-Za-z_:][A-Za-z0-9_:]*", line).group(0))
    return names


_KEYWORDS = {"and", "or", "unless", "by", "without", "on", "ignoring", "group_left",
             "group_right", "offset", "bool", "inf", "nan", "atan2"}


def metric_names(expr):
    """The metric names a PromQL expression reads: identifiers that are neither functions,
    keywords, label names nor parts of strings, durations or Grafana variables."""
    e = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)          # strings
    e = re.sub(r"\{[^}]*\}", "", e)                       # label matchers
    e = re.sub(r"\[[^\]]*\]", "", e)                      # ranges and subqueries
    e = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", e)
    e = re.sub(r"\$\{?\w+\}?", " ", e)                    # Grafana variables
    e = re.sub(r"(\boffset|@)\s*-?[\w.]+", " ", e)           # offset 5m, @ 1700000000
    e = re.sub(r"\b\d+(\.\d+)?([eE][+-]?\d+)?\b", " ", e)  # numbers
    names = set()
    for m in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", e):
        word, rest = m.group(0), e[m.end():].lstrip()
        if word.lower() in _KEYWORDS or rest.startswith("("):
            continue
        names.add(word)
    return names


def rules():
    """The rules file as YAML data."""
    import yaml
    with open(os.path.join(DEPLOY, "prometheus", "sigwarden-rules.yml"), encoding="utf-8") as f:
        return yaml.safe_load(f)


def rule_list():
    return [r for g in rules()["groups"] for r in g["rules"]]


def dashboard_exprs():
    """Every PromQL expression of the Grafana dashboard: panel targets, annotations and the
    variables' label_values() queries."""
    with open(os.path.join(DEPLOY, "grafana", "sigwarden.json"), encoding="utf-8") as f:
        d = json.load(f)
    out = []

    def walk(panels):
        for p in panels:
            out.extend(t["expr"] for t in p.get("targets", []) if t.get("expr"))
            walk(p.get("panels", []))

    walk(d["panels"])
    out.extend(a["expr"] for a in d.get("annotations", {}).get("list", []) if a.get("expr"))
    for v in d.get("templating", {}).get("list", []):
        q = v.get("query")
        q = q.get("query") if isinstance(q, dict) else q
        m = re.fullmatch(r"label_values\((.*),\s*\w+\)", q or "")
        if m:
            out.append(m.group(1))
    return out


class Prometheus:
    """A real Prometheus on a free local port, run from a copy of a deploy/prometheus config with
    the intervals cut to one second."""

    def __init__(self, procs, name, config, files, extra_files=None):
        self.dir = os.path.join(procs.dir, name)
        os.makedirs(self.dir)
        for f in files:
            shutil.copy(os.path.join(DEPLOY, "prometheus", f), self.dir)
        for rel, text in (extra_files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(self.dir, rel)), exist_ok=True)
            with open(os.path.join(self.dir, rel), "w", encoding="utf-8") as f:
                f.write(text)
        path = os.path.join(self.dir, config)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"scrape_interval: \S+", "scrape_interval: 2s", text)
        text = re.sub(r"evaluation_interval: \S+", "evaluation_interval: 1s", text)
        text = re.sub(r"refresh_interval: \S+", "refresh_interval: 1s", text)
        text = re.sub(r"scrape_timeout: \S+", "scrape_timeout: 2s", text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        port = free_port()
        self.addr = f"127.0.0.1:{port}"
        self.proc = procs.start(name, [
            shutil.which("prometheus") or "/usr/bin/prometheus", f"--config.file={path}",
            f"--storage.tsdb.path={os.path.join(self.dir, 'data')}",
            f"--web.listen-address={self.addr}", "--log.level=warn"])
        wait_for(f"{name} ready", lambda: procs.alive(self.proc) and
                 "Ready" in http_get(f"http://{self.addr}/-/ready"))

    def query(self, expr):
        url = f"http://{self.addr}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        body = json.loads(http_get(url))
        if body.get("status") != "success":
            raise AssertionError(f"{expr}: {body}")
        return body["data"]["result"]
