#!/usr/bin/env python3
"""A copy job through everything a crew's network does to it, checked byte for byte.

Three node programs in network namespaces of their own (sender A, receivers B and
C), each on two links (a wired one, eth0, and a wireless one, wlan0, through two
bridges in a hub namespace; addresses from 198.18.58.0/24 and 198.18.59.0/24).
A sends one copy job of 300 files (Vietnamese names in both Unicode forms, names
that differ only in case, long names that share their first 230 bytes) to B and C
at once, under a speed limit so the job lasts, and while it runs:

  - the operator moves B's route to the wireless link and back (reroutes);
  - B is killed with SIGKILL 15 times, each time while it holds a half-received
    file, and started again;
  - A is killed with SIGKILL while the job runs, and started again;
  - C's media folder (a small tmpfs) is filled up, then freed (and C's operator
    retries the files that failed for it);
  - every link of A is cut for 60 s.

Then it checks that every file saved has the source's SHA-256, that no file is
saved twice or left partial in a media folder, that the files left out are named
in the job's answer, and how long the sender took to show each saved file after
the receiver did (both sides are polled four times a second from inside their
namespaces). Prints the figures; exits 1 when a check fails.

Run as root from the worktree after building: python3 scripts/copyaudit.py
Options: --program PATH (default build/cmd/cuebolt/cuebolt), --keep (leave the
temporary folder for a look), --rate MB/s (sender's limit, default 4).
Everything it makes (namespaces, mounts, processes, folders) is removed at the end,
also after a failure or Ctrl+C; the whole run is bounded (15 min).
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata

PORT = 40558
GROUP = "audit58"
NETS = {"eth0": "198.18.58", "wlan0": "198.18.59"}
MEMBERS = ["a", "b", "c"]
TOTAL_LIMIT = 15 * 60


def sh(*args, check=True, capture=False):
    r = subprocess.run(args, check=False, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip()}")
    return r.stdout if capture else r.returncode


# --- polling (runs inside a member namespace) -------------------------------------
def poll(port, out_path, stop_path):
    import urllib.request

    seen = {}
    with open(out_path, "a", encoding="utf-8") as out:
        while not os.path.exists(stop_path):
            t = time.time()
            try:
                req = urllib.request.Request(f"http://127.0.0.1:{port}/ui/state")
                with urllib.request.urlopen(req, timeout=2) as r:
                    st = json.load(r)
            except Exception:
                time.sleep(0.25)
                continue
            me = st["status"]["id"]
            for v in st.get("jobs", []):
                jid = v["job"]["id"]
                for who, items in (v.get("states") or {}).items():
                    for idx, it in enumerate(items or []):
                        key = (jid, who, idx)
                        ph = it.get("phase", "")
                        if seen.get(key) != ph:
                            seen[key] = ph
                            out.write(json.dumps({"t": t, "viewer": me, "job": jid, "who": who, "idx": idx,
                                                  "phase": ph, "done": it.get("done", 0),
                                                  "msg": it.get("msg", "")}, ensure_ascii=False) + "\n")
            out.flush()
            time.sleep(max(0.0, 0.25 - (time.time() - t)))


# --- the lab ----------------------------------------------------------------------
class Lab:
    def __init__(self, root, program, rate):
        self.root = root
        self.program = program
        self.rate = rate
        self.tag = f"{os.getpid() % 100000}"
        self.hub = f"cba58h{self.tag}"
        self.ns = {m: f"cba58{m}{self.tag}" for m in MEMBERS}
        self.made = []
        self.mounts = []
        self.procs = {}
        self.pollers = []
        self.ids = {}
        self.events = []
        self.left = None  # what is left of the job, for the event lines

    def build(self):
        sh("ip", "netns", "add", self.hub)
        self.made.append(self.hub)
        for br in ("br0", "br1"):
            sh("ip", "-n", self.hub, "link", "add", br, "type", "bridge")
            sh("ip", "-n", self.hub, "link", "set", br, "up")
        for i, m in enumerate(MEMBERS):
            ns = self.ns[m]
            sh("ip", "netns", "add", ns)
            self.made.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
            for br, (ifn, net) in zip(("br0", "br1"), NETS.items()):
                peer = f"h{m}{ifn[0]}"
                sh("ip", "-n", self.hub, "link", "add", peer, "type", "veth", "peer", "name", ifn, "netns", ns)
                sh("ip", "-n", self.hub, "link", "set", peer, "master", br)
                sh("ip", "-n", self.hub, "link", "set", peer, "up")
                sh("ip", "-n", ns, "addr", "add", f"{net}.{i + 1}/24", "broadcast", f"{net}.255", "dev", ifn)
                sh("ip", "-n", ns, "link", "set", ifn, "up")

    def cut(self, m, ifn, down):
        sh("ip", "-n", self.hub, "link", "set", f"h{m}{ifn[0]}", "down" if down else "up")

    def home(self, m):
        return os.path.join(self.root, m)

    def media(self, m):
        return os.path.join(self.root, m, "media")

    def prepare(self):
        for m in MEMBERS:
            os.makedirs(self.media(m), exist_ok=True)
            cfg = {"nodeName": f"Máy {m.upper()}", "group": GROUP, "mediaRoot": self.media(m),
                   "speedLimitMBps": self.rate if m == "a" else 0, "receive": m != "a"}
            with open(os.path.join(self.home(m), "config.json"), "w", encoding="utf-8") as f:
                json.dump(cfg, f, ensure_ascii=False)
        # C receives onto a small file system of its own, to be filled and freed.
        sh("mount", "-t", "tmpfs", "-o", "size=1200m", "tmpfs", self.media("c"))
        self.mounts.append(self.media("c"))

    def start(self, m):
        try:
            os.remove(os.path.join(self.home(m), "run.json"))
        except FileNotFoundError:
            pass
        log = open(os.path.join(self.root, f"node-{m}.log"), "ab")
        env = {k: v for k, v in os.environ.items() if k != "BOLTCUE_QUIET"}
        p = subprocess.Popen(["ip", "netns", "exec", self.ns[m], self.program, "--headless", "--dir", self.home(m),
                              "--port", str(PORT)], stdout=log, stderr=log, env=env)
        self.procs[m] = p
        until = time.time() + 30
        while time.time() < until:
            if os.path.exists(os.path.join(self.home(m), "run.json")) and self.state(m):
                return
            if p.poll() is not None:
                raise RuntimeError(f"node {m} ended with {p.returncode}")
            time.sleep(0.1)
        raise RuntimeError(f"node {m} not ready")

    def kill(self, m):
        p = self.procs.pop(m)
        p.send_signal(signal.SIGKILL)
        p.wait(10)

    def call(self, m, method, path, body=None, timeout=10):
        args = ["ip", "netns", "exec", self.ns[m], "curl", "-s", "-m", str(timeout), "-X", method,
                "-H", "X-Cbt-UI: 1", "-H", "Content-Type: application/json", "-w", "\n%{http_code}"]
        if body is not None:
            args += ["--data-binary", json.dumps(body, ensure_ascii=False)]
        r = subprocess.run(args + [f"http://127.0.0.1:{PORT}{path}"], capture_output=True, text=True)
        text, _, code = r.stdout.rpartition("\n")
        return int(code or 0), text

    def state(self, m, tries=1):
        # tries > 1: a node that is up but slow to answer (a loaded machine) is asked again.
        for _ in range(tries):
            code, text = self.call(m, "GET", "/ui/state", timeout=5 if tries == 1 else 20)
            if code == 200:
                return json.loads(text)
        return None

    def start_pollers(self):
        for m in MEMBERS:
            out = os.path.join(self.root, f"poll-{m}.jsonl")
            self.pollers.append(subprocess.Popen(["ip", "netns", "exec", self.ns[m], sys.executable, __file__,
                                                  "--poll", str(PORT), out, os.path.join(self.root, "stop")]))

    def event(self, what):
        self.events.append((time.time(), what))
        left = self.left() if self.left else ""
        print(f"  {time.strftime('%H:%M:%S')} {what}{left}", flush=True)

    def cleanup(self):
        open(os.path.join(self.root, "stop"), "w").close()
        for p in self.pollers:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        for m in list(self.procs):
            try:
                self.kill(m)
            except Exception:
                pass
        for d in self.mounts:
            sh("umount", "-l", d, check=False)
        for ns in reversed(self.made):
            sh("ip", "netns", "del", ns, check=False)


# --- the source folder ------------------------------------------------------------
def make_source(src, rng):
    """300 files under src/Show58; returns {relative path: sha256}."""
    files = {}

    def put(rel, size):
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = rng.randbytes(size)
        with open(path, "wb") as f:
            f.write(data)
        files[rel] = hashlib.sha256(data).hexdigest()

    nfc = unicodedata.normalize("NFC", "Việt Nam")
    nfd = unicodedata.normalize("NFD", "Việt Nam")
    # Pairs a job on a case-blind, form-blind landing folder cannot keep apart.
    put("Show58/Clip.mov", 300 << 10)
    put("Show58/clip.mov", 310 << 10)
    put(f"Show58/{nfc}.mp4", 320 << 10)
    put(f"Show58/{nfd}.mp4", 330 << 10)
    put("Show58/cam/x.mov", 340 << 10)
    put("Show58/Cam/x.mov", 350 << 10)
    # Long names: the same first 230 bytes, different endings.
    stem = ("Đêm nhạc hội mùa thu ở Sài Gòn — cảnh quay toàn cảnh sân khấu chính " * 4).encode()[:230].decode(
        "utf-8", "ignore")
    for k in range(6):
        put(f"Show58/Dài/{stem} góc {k}.mov", (200 + k) << 10)
    words = ["Sân khấu", "Ánh sáng", "Khán giả", "Hậu trường", "Mở màn", "Kết thúc", "Đèn LED", "Trống"]
    big = 0
    while len(files) < 300:
        n = len(files)
        folder = f"Show58/{words[n % len(words)]}/{n % 5}. Bài {n % 7}"
        if big < 30 and n % 9 == 0:
            size = rng.randrange(6 << 20, 16 << 20)
            big += 1
        else:
            size = rng.randrange(8 << 10, 400 << 10)
        put(f"{folder}/{n:03d} cảnh {words[(n * 3) % len(words)]} ư ơ đ.mov", size)
    return files


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()


# --- the run ----------------------------------------------------------------------
def run(args):
    started = time.time()
    root = tempfile.mkdtemp(prefix="copyaudit.")
    lab = Lab(root, os.path.abspath(args.program), args.rate)
    result = 1
    try:
        for m in MEMBERS:
            os.makedirs(lab.home(m), exist_ok=True)
        src = os.path.join(root, "src")
        print("making 300 source files…", flush=True)
        sources = make_source(src, random.Random(58))
        total = sum(os.path.getsize(os.path.join(src, r)) for r in sources)
        print(f"  {len(sources)} files, {total / 2**20:.0f} MiB", flush=True)
        lab.build()
        lab.prepare()
        for m in MEMBERS:
            lab.start(m)
            lab.ids[m] = lab.state(m)["status"]["id"]
        until = time.time() + 40
        while time.time() < until:
            peers = {p["id"] for p in lab.state("a")["peers"] if p.get("online")}
            if {lab.ids["b"], lab.ids["c"]} <= peers:
                break
            time.sleep(0.5)
        else:
            raise RuntimeError("A did not find B and C")
        lab.start_pollers()

        code, text = lab.call("a", "POST", "/ui/job", {"paths": [os.path.join(src, "Show58")], "copy": True,
                                                       "self": False, "targets": [lab.ids["b"], lab.ids["c"]]},
                              timeout=120)
        if code != 200:
            raise RuntimeError(f"job refused: {code} {text}")
        made = json.loads(text)
        job = made["job"]["id"]
        nfiles = len(made["job"]["files"])
        skipped = made.get("skipped") or []
        lab.event(f"job {job}: {nfiles} files, {len(skipped)} left out")
        for s in skipped:
            print(f"    left out: {s}")

        def items(m, who):
            st = lab.state(m)
            if not st:
                return None
            for v in st["jobs"]:
                if v["job"]["id"] == job:
                    return (v.get("states") or {}).get(lab.ids[who])
            return None

        def finished(m, who):
            its = items(m, who)
            return its is not None and len(its) == nfiles and all(
                i.get("phase") in ("saved", "error", "cancelled") for i in its)

        def midfile(who):
            its = items(who, who) or []
            return any(i.get("phase") == "downloading" and 0 < i.get("done", 0) for i in its)

        def left():
            # Files not yet saved on each receiver, as the receiver itself tells.
            out = []
            for who in ("b", "c"):
                its = items(who, who)
                if its is not None:
                    out.append(f"{who.upper()} {sum(1 for i in its if i.get('phase') != 'saved')}")
            return " (left to save: " + ", ".join(out) + ")" if out else ""

        lab.left = left

        def wait_for(pred, t):
            until = time.time() + t
            while time.time() < until:
                if pred():
                    return True
                time.sleep(0.2)
            return False

        # Reroutes: B's route to the wireless link, then back to the wired one.
        for kind in ("wifi", "ethernet"):
            wait_for(lambda: midfile("b"), 20)
            code, text = lab.call("a", "POST", "/ui/route", {"job": job, "node": lab.ids["b"], "kind": kind})
            lab.event(f"route of B to {kind}: {code} {text.strip()}")
            time.sleep(6)
        # And the wired link of A cut for 10 s: its receivers go on over the wireless one.
        lab.cut("a", "eth0", True)
        lab.event("A's wired link cut")
        time.sleep(10)
        lab.cut("a", "eth0", False)
        lab.event("A's wired link back")

        # C's disk filled while it receives, then freed.
        wait_for(lambda: midfile("c"), 30)
        filler = os.path.join(lab.media("c"), ".filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * (1 << 20))
        except OSError:
            pass
        finally:
            os.close(fd)
        lab.event(f"C's disk filled ({shutil.disk_usage(lab.media('c')).free >> 10} KiB free)")
        time.sleep(15)
        os.remove(filler)
        lab.event("C's disk freed")
        # A full disk fails C's files for good; its operator sends them again, once
        # the node's look at the free space (kept 10 s) has seen the room.
        time.sleep(11)
        code, text = lab.call("c", "POST", "/ui/cmd", {"job": job, "idx": -1, "action": "retry"})
        lab.event(f"C's operator retries its failed files: {code} {text.strip()}")

        wait_for(lambda: midfile("b") or midfile("c"), 30)
        for ifn in NETS:
            lab.cut("a", ifn, True)
        lab.event("all links of A cut")
        time.sleep(60)
        for ifn in NETS:
            lab.cut("a", ifn, False)
        lab.event("links of A back")

        kills = 0
        for _ in range(15):
            mid = wait_for(lambda: midfile("b"), 30)
            lab.kill("b")
            kills += 1
            lab.event(f"kill -9 of B #{kills} ({'mid-file' if mid else 'no file half-received'})")
            time.sleep(random.uniform(0.5, 2.5))
            lab.start("b")

        wait_for(lambda: midfile("c"), 20)
        lab.kill("a")
        lab.event("kill -9 of A (the sender)")
        time.sleep(2)
        lab.start("a")
        lab.event("A started again")

        left = TOTAL_LIMIT - (time.time() - started) - 60
        ok = wait_for(lambda: all(finished(m, w) for m in ("a", "b", "c") for w in ("b", "c") if m in ("a", w)),
                      max(60, left))
        lab.event("job finished on every side" if ok else "job NOT finished in time")
        time.sleep(4)  # the pollers' last look
        result = report(lab, job, made, sources, src, kills)
    finally:
        lab.cleanup()
        if args.keep:
            print(f"left: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    print(f"whole run: {time.time() - started:.0f} s")
    return result


def report(lab, job, made, sources, src, kills):
    bad = []
    files = made["job"]["files"]
    jobfiles = {}
    for f in files:
        rel = f"{f['rel']}/{f['name']}" if f.get("rel") else f["name"]
        jobfiles[f["idx"]] = rel
    # Every source file is either in the job or named as left out.
    left = set(sources) - set(jobfiles.values())
    skipped = " ".join(made.get("skipped") or [])
    for rel in left:
        if os.path.basename(rel) not in skipped:
            bad.append(f"left out without a word: {rel}")
    print(f"\nsource: {len(sources)} files; job: {len(files)}; left out and named: {len(left)}")

    for who in ("b", "c"):
        st = lab.state(who, tries=3)
        its = None
        for v in st["jobs"]:
            if v["job"]["id"] == job:
                its = v["states"][lab.ids[who]]
        phases = {}
        for i in its:
            phases[i["phase"]] = phases.get(i["phase"], 0) + 1
        saved = [(n, i) for n, i in enumerate(its) if i["phase"] == "saved"]
        wrong, paths = 0, []
        for n, i in saved:
            p = i.get("new", "")
            paths.append(os.path.realpath(p))
            if not os.path.isfile(p) or sha(p) != sources[jobfiles[n]]:
                wrong += 1
                bad.append(f"{who}: {jobfiles[n]} saved as {p} without the source's bytes")
        on_disk = []
        for d, _, fs in os.walk(lab.media(who)):
            for f in fs:
                on_disk.append(os.path.realpath(os.path.join(d, f)))
        extra = sorted(set(on_disk) - set(paths))
        dups = len(paths) - len(set(paths))
        print(f"{who.upper()}: phases {phases}; saved {len(saved)}, SHA-256 wrong {wrong}, "
              f"same file twice {dups}, files in the media folder not saved by the job {len(extra)}")
        for e in extra[:10]:
            print(f"    extra: {os.path.relpath(e, lab.media(who))}")
        if len(saved) != len(files):
            bad.append(f"{who}: {len(saved)} of {len(files)} saved")
        if dups or extra:
            bad.append(f"{who}: duplicates {dups}, extra files {len(extra)}")

    # How long after the receiver did the sender show each saved file.
    first = {}
    for m in MEMBERS:
        with open(os.path.join(lab.root, f"poll-{m}.jsonl"), encoding="utf-8") as f:
            for line in f:
                e = json.loads(line)
                if e["job"] == job and e["phase"] == "saved":
                    first.setdefault((e["viewer"], e["who"], e["idx"]), e["t"])
    lags = []
    for who in ("b", "c"):
        for idx in jobfiles:
            r = first.get((lab.ids[who], lab.ids[who], idx))
            s = first.get((lab.ids["a"], lab.ids[who], idx))
            if r is not None and s is not None:
                lags.append((s - r, who, idx))
    # A receiver killed, the sender killed or a link of the sender cut within 3 s
    # after the receiver saved a file: the news could not travel in time, and the
    # figure that counts is how soon both agree once they can talk again.
    def broken(who, t):
        for at, what in lab.events:
            hit = (f"kill -9 of {who.upper()}" in what or "kill -9 of A" in what or "cut" in what)
            if hit and t - 0.5 <= at <= t + 3:
                return what
        return None
    # Within a minute after a side was started again or its links came back: the
    # two sides find each other again first.
    def back(who, t):
        for at, what in lab.events:
            hit = (f"kill -9 of {who.upper()}" in what or "A started again" in what or "back" in what)
            if hit and at <= t <= at + 60:
                return what
        return None
    lags.sort()
    saved_at = lambda x: first[(lab.ids[x[1]], lab.ids[x[1]], x[2])]
    hurt = [x for x in lags if broken(x[1], saved_at(x))]
    after = [x for x in lags if x not in hurt and back(x[1], saved_at(x))]
    live = [x for x in lags if x not in hurt and x not in after]
    for name, group in (("steady (no kill, cut or restart in the minute before)", live),
                        ("within a minute after a side came back", after),
                        ("with a side killed or cut within 3 s of the save", hurt)):
        if not group:
            continue
        over = [x for x in group if x[0] > 3]
        print(f"sender shows a saved file after its receiver, {name}: {len(group)} files, "
              f"median {group[len(group) // 2][0]:+.2f} s, max {group[-1][0]:+.2f} s, over 3 s: {len(over)}")
        for lag, who, idx in sorted(over, reverse=True)[:6]:
            t = first[(lab.ids[who], lab.ids[who], idx)]
            why = broken(who, t) or back(who, t)
            print(f"    {who.upper()} #{idx} saved {time.strftime('%H:%M:%S', time.localtime(t))}: {lag:.1f} s"
                  + (f" ({why})" if why else ""))
    over_live = [x for x in live if x[0] > 3]
    if over_live:
        bad.append(f"{len(over_live)} saved files shown by the sender more than 3 s after the receiver, steady")
    # Final agreement: the sender's view of each item is the receiver's.
    sa = lab.state("a", tries=3)
    for who in ("b", "c"):
        mine = [i["phase"] for v in lab.state(who, tries=3)["jobs"] if v["job"]["id"] == job for i in v["states"][lab.ids[who]]]
        theirs = [i["phase"] for v in sa["jobs"] if v["job"]["id"] == job for i in v["states"][lab.ids[who]]]
        diff = sum(1 for x, y in zip(mine, theirs) if x != y) + abs(len(mine) - len(theirs))
        print(f"A's view of {who.upper()} differs from {who.upper()}'s own in {diff} items at the end")
        if diff:
            bad.append(f"A and {who.upper()} disagree on {diff} items")
    print(f"kill -9 of B: {kills}; events: {len(lab.events)}")
    for b in bad:
        print(f"FAIL: {b}")
    print("all checks held" if not bad else f"{len(bad)} checks failed")
    return 0 if not bad else 1


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--poll":
        poll(int(sys.argv[2]), sys.argv[3], sys.argv[4])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default="build/cmd/cuebolt/cuebolt")
    ap.add_argument("--rate", type=int, default=4)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("copyaudit: needs root (network namespaces, a tmpfs)", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    signal.signal(signal.SIGALRM, lambda *_: sys.exit(4))
    signal.alarm(TOTAL_LIMIT)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
