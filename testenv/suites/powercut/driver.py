#!/usr/bin/env python3
"""The LAN side of the power-cut suite: builds the two packages, and in each boot of
the camera checks what the last cut left, runs the cut update again, and cuts the
power at the next point.

    driver.py prepare WORK UPDATEPKG POINTS   packages, digests and the plan in WORK
    driver.py boot WORK N                     the LAN side of boot N (run-vm.sh --host)
    driver.py table WORK                      prints the table of cuts; exit 0 when
                                              every cut kept what it must and recovered

A boot: the camera reports what its flash and files hold; that is held against the
cut before it (nothing outside the item being written changed, that item old, new or
torn, everything new once success was reported); the camera must answer discovery and
the same update must then succeed and leave every item new. Then the settings are
written afresh, the other package's update starts, and at the boot's point the power
is cut: SIGKILL to qemu ($VM_QEMU_PID). The point is chosen from the service's own
progress: a line of its output on the console ($VM_CONSOLE) or the phase and progress
it reports to the job's status requests.
"""
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "armvm"))
import lan_client  # noqa: E402  (the LAN client of the ARM camera's tests)

CAMERA = "192.168.77.2"
SERVER = "192.168.77.1"
MIB = 1048576
PARTITIONS = {"mtd0": ("boot", 1), "mtd1": ("env", 1), "mtd2": ("kernel", 4),
              "mtd3": ("rootfs", 8), "mtd4": ("app", 4), "mtd5": ("data", 4)}
RELEASE = "/etc/camera-release"
APP_FILES = ["/opt/app/VERSION", "/opt/app/bin/hello.sh"] + [
    "/opt/app/lib/part%d.bin" % i for i in range(1, 9)]
SETTINGS = ["/usr/etc/cfgfiles/network.cfg", "/usr/etc/cfgfiles/user.cfg"]
UNTOUCHED_FILES = ["/etc/untouched.conf", "/opt/keep/notes.txt"]
ITEMS = ["kernel", "rootfs", "release", "app", "settings"]  # in the order installed

# The points of a cut. console: a regular expression on the service's output (its
# nth match since the update started); status: the job's phase and at least this
# PartProgress; done: the job reported Partial 7, Status 0.
POINTS = {
    "download": {"phase": "download", "console": r"kill some modules ,ready to update"},
    "download-late": {"phase": "download", "console": r"StartTransfer.*modules stopped"},
    "digest": {"phase": "digest check", "console": r"download command ended"},
    "validate": {"phase": "digest check", "console": r"package digest agrees"},
    "kernel-start": {"phase": "image install", "console": r"package \[0\] type = 20"},
    "kernel-mid": {"phase": "image install", "console": r"package \[0\] type = 20",
                   "then": r"Zelt_update_Flash_WriteFileMtd\."},
    "kernel-progress": {"phase": "image install", "status": 10},
    "rootfs-start": {"phase": "image install", "console": r"Flash_WriteFileMtd \(kernel"},
    "rootfs-mid": {"phase": "image install", "console": r"package \[1\] type = 20",
                   "then": r"Zelt_update_Flash_WriteFileMtd\."},
    "rootfs-progress": {"phase": "image install", "status": 50},
    "file-start": {"phase": "file install", "console": r"package \[2\] type = 8"},
    "file-end": {"phase": "file install", "console": r"package \[2\] installed"},
    "archive-start": {"phase": "archive install", "console": r"package \[3\] type = 9"},
    "archive-mid": {"phase": "archive install", "console": r"opt/app/lib/part4\.bin"},
    "archive-end": {"phase": "archive install", "console": r"opt/app/lib/part8\.bin"},
    "settings": {"phase": "settings removal", "console": r"package \[3\] installed"},
    "success": {"phase": "after success", "done": True},
}
PLANS = {
    "short": ["download-late", "digest", "rootfs-mid", "file-start", "archive-mid", "success"],
    "full": ["download", "download-late", "digest", "validate", "kernel-start", "kernel-mid",
             "kernel-progress", "rootfs-start", "rootfs-mid", "rootfs-progress", "file-start",
             "file-end", "archive-start", "archive-mid", "archive-end", "settings", "success",
             "download-late", "rootfs-mid", "archive-mid", "settings", "success"],
}


def md5(data):
    return hashlib.md5(data).hexdigest()


def load(work, name):
    with open(os.path.join(work, name)) as f:
        return json.load(f)


def save(work, name, value):
    with open(os.path.join(work, name) + ".new", "w") as f:
        json.dump(value, f, indent=1)
    os.replace(os.path.join(work, name) + ".new", os.path.join(work, name))


def say(text):
    print("powercut: %s" % text, flush=True)


# ---------------------------------------------------------------------------- prepare

def prepare(work, updatepkg, plan):
    """Two packages A and B with different contents of the same items; what each
    item holds before any update (the factory state) and after each package."""
    tftp = os.path.join(work, "tftp")
    os.makedirs(tftp, exist_ok=True)
    states = {"kernel": {}, "rootfs": {}, "release": {"absent": "absent"}, "app": {},
              "settings": {}}
    # The factory state: the disks' first contents (make-disks.sh filled them).
    factory = {}
    for mtd, (name, _) in PARTITIONS.items():
        with open(os.path.join(work, "disks", name + ".img"), "rb") as f:
            factory[mtd] = md5(f.read())
    states["kernel"][factory["mtd2"]] = "factory"
    states["rootfs"][factory["mtd3"]] = "factory"
    states["app"][json.dumps(["absent"] * len(APP_FILES))] = "absent"
    for name, seed in (("A", 1), ("B", 2)):
        src = os.path.join(work, "src" + name)
        os.makedirs(os.path.join(src, "tree/opt/app/bin"), exist_ok=True)
        os.makedirs(os.path.join(src, "tree/opt/app/lib"), exist_ok=True)
        # Small enough that a loaded machine downloads the package twice a boot in
        # reasonable time; each image still spans several erase blocks.
        images = {"kernel": os.urandom(MIB // 4 + 999 * seed),
                  "rootfs": os.urandom(3 * MIB // 4 + 12345 * seed)}
        for part, mtd in (("kernel", "mtd2"), ("rootfs", "mtd3")):
            with open(os.path.join(src, part + ".img"), "wb") as f:
                f.write(images[part])
            size = PARTITIONS[mtd][1] * MIB
            # The writer erases the whole partition: the image, then 0xFF.
            states[part][md5(images[part] + b"\xff" * (size - len(images[part])))] = name
        release = ("release 3.%d.0 for the power-cut camera\n" % seed).encode()
        with open(os.path.join(src, "release.txt"), "wb") as f:
            f.write(release)
        states["release"][md5(release)] = name
        contents = {"/opt/app/VERSION": ("app %s\n" % name).encode(),
                    "/opt/app/bin/hello.sh": ("#!/bin/sh\necho hello from %s\n" % name).encode()}
        for path in APP_FILES[2:]:
            contents[path] = os.urandom(24 * 1024)
        for path, data in contents.items():
            with open(os.path.join(src, "tree") + path, "wb") as f:
                f.write(data)
        states["app"][json.dumps([md5(contents[p]) for p in APP_FILES])] = name
        subprocess.run(["tar", "-C", os.path.join(src, "tree"), "-czf",
                        os.path.join(src, "app.tar.gz"), "opt"], check=True)
        package = os.path.join(tftp, "package%s.pkg" % name)
        subprocess.run(updatepkg.split() + [
            "build", "-o", package, "-b", "0x1234", "--clear-config",
            "-i", "type=20,name=kernel,src=" + os.path.join(src, "kernel.img"),
            "-i", "type=20,name=rootfs,src=" + os.path.join(src, "rootfs.img"),
            "-i", "type=8,path=%s,src=%s" % (RELEASE, os.path.join(src, "release.txt")),
            "-i", "type=9,src=" + os.path.join(src, "app.tar.gz")], check=True,
            stdout=subprocess.DEVNULL)
        os.chmod(package, 0o644)
    with open(os.path.join(work, "tree", RELEASE.lstrip("/")), "rb") as f:
        states["release"][md5(f.read())] = "factory"
    untouched = {}
    for path in UNTOUCHED_FILES:
        with open(os.path.join(work, "tree", path.lstrip("/")), "rb") as f:
            untouched[path] = md5(f.read())
    for mtd in ("mtd0", "mtd1", "mtd4", "mtd5"):
        untouched[mtd] = factory[mtd]
    save(work, "model.json", {"states": states, "untouched": untouched})
    points = PLANS[plan] if plan in PLANS else plan.split(",")
    for p in points:
        if p not in POINTS:
            raise SystemExit("driver: no point %s" % p)
    save(work, "plan.json", points)
    save(work, "rows.json", [])
    # Before the first update: the factory state, the settings of round 0.
    save(work, "last.json", {"held": {"kernel": "factory", "rootfs": "factory",
                                      "release": "factory", "app": "absent",
                                      "settings": "kept"}, "settings": "factory", "cut": None})
    return 0


# ---------------------------------------------------------------------------- a boot

class Console:
    """The guest's console as qemu writes it, read on from where it was."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = ""

    def skip_to_end(self):
        self.offset = os.path.getsize(self.path)
        self.partial = ""

    def lines(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        text = self.partial + data.decode("utf-8", "replace").replace("\r", "")
        parts = text.split("\n")
        self.partial = parts.pop()
        return parts

    def wait_for(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        found = []
        while time.monotonic() < deadline:
            for line in self.lines():
                found.append(line)
                if re.search(pattern, line):
                    return found
            time.sleep(0.1)
        raise RuntimeError("no console line matching %r within %d s" % (pattern, seconds))


def tell(text):
    for _ in range(100):
        try:
            with socket.create_connection((CAMERA, 7001), timeout=10) as s:
                s.sendall((text + "\n").encode())
            return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError("the camera does not take requests on port 7001")


def report(console, tag):
    """What the camera's flash and files hold: name -> digest or "absent"."""
    console.skip_to_end()
    tell("report %s %s" % (tag, " ".join([RELEASE] + APP_FILES + SETTINGS + UNTOUCHED_FILES)))
    lines = console.wait_for(r"@@state-end %s@@" % tag, 600)
    held = {}
    for line in lines:
        m = re.search(r"@@state %s (\S+) (\S+)@@" % tag, line)
        if m:
            held[m.group(1)] = m.group(2)
    return held


def classify(model, held, settings_text):
    """Each item's state by name (factory, A, B, absent, kept, cleared or torn), and the
    untouched partitions and files that changed."""
    states = model["states"]
    item = {
        "kernel": states["kernel"].get(held["mtd2"], "torn"),
        "rootfs": states["rootfs"].get(held["mtd3"], "torn"),
        "release": states["release"].get(held[RELEASE], "torn"),
        "app": states["app"].get(json.dumps([held[p] for p in APP_FILES]), "torn"),
    }
    want = [md5(("ip=192.168.77.2 %s\n" % settings_text).encode()),
            md5(("admin %s\n" % settings_text).encode())]
    got = [held[p] for p in SETTINGS]
    item["settings"] = ("kept" if got == want else
                        "cleared" if got == ["absent", "absent"] else "torn")
    changed = [name for name, digest in model["untouched"].items() if held.get(name) != digest]
    return item, changed


def judge(before, new, item, success):
    """None when the items are as a cut may leave them; otherwise what is wrong. Items
    are installed in order: those before the one being written are new, those after
    it as before, and only that one may be torn."""
    if success:
        wrong = [i for i in ITEMS if item[i] != new[i]]
        return ("reported installed, but lost: %s" % ", ".join(wrong)) if wrong else None
    k = 0
    while k < len(ITEMS) and item[ITEMS[k]] == new[ITEMS[k]]:
        k += 1
    if k == len(ITEMS):
        return None
    if item[ITEMS[k]] not in (before[ITEMS[k]], "torn"):
        return "%s holds %s (before %s, new %s)" % (ITEMS[k], item[ITEMS[k]], before[ITEMS[k]],
                                                   new[ITEMS[k]])
    wrong = [i for i in ITEMS[k + 1:] if item[i] != before[i]]
    if wrong:
        return "changed though not yet being written: %s" % ", ".join(wrong)
    return None


def new_state(package):
    return {"kernel": package, "rootfs": package, "release": package, "app": package,
            "settings": "cleared"}


def run_update(package):
    path = os.path.join(os.environ["PCUT_WORK"], "tftp", "package%s.pkg" % package)
    return lan_client.update(CAMERA, path, SERVER, 0, 900)


class StatusWatch(threading.Thread):
    """Polls the job's status as fast as the service answers; keeps the latest."""

    def __init__(self, uri):
        super().__init__(daemon=True)
        self.uri = uri
        self.latest = None
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                data = lan_client.call(CAMERA, "GET", self.uri, timeout=600)
            except Exception:  # the camera went dark: the cut
                return
            if data is not None:
                self.latest = (data.get("Partial"), data.get("PartProgress"), data.get("Status"))
            time.sleep(0.05)


def cut_at(console, point, package):
    """Starts the update of package and cuts the power at point. Returns what the
    camera had said when the power went."""
    spec = POINTS[point]
    with open(os.path.join(os.environ["PCUT_WORK"], "tftp", "package%s.pkg" % package),
              "rb") as f:
        content = f.read()
    console.skip_to_end()
    start = {"TransMode": 2, "FilePath": "package%s.pkg" % package, "FileSize": len(content),
             "Md5sum": md5(content), "TftpServer": SERVER, "TftpPort": 69}
    answer = lan_client.call(CAMERA, "POST", "/Update/Start", start)
    uri = answer.get("Uri") if answer else None
    if not uri:
        raise RuntimeError("the camera refused the job: %r" % answer)
    watch = StatusWatch(uri)
    watch.start()
    matched = False
    last_line = ""
    deadline = time.monotonic() + 900
    while time.monotonic() < deadline:
        for line in console.lines():
            if re.search(r"package \[\d\] (type|installed)|Flash_WriteFileMtd \(|"
                         r"ready to update|modules stopped|download command ended|"
                         r"digest agrees|opt/app/", line):
                last_line = line.strip()
            if "console" in spec and not matched and re.search(spec["console"], line):
                matched = True
                last_line = line.strip()
                if "then" not in spec:
                    break
            elif matched and "then" in spec and re.search(spec["then"], line):
                last_line = line.strip()
                matched = "then"
                break
        status = watch.latest
        done = status is not None and status[0] == 7 and status[2] == 0
        fire = ((spec.get("console") and matched and ("then" not in spec or matched == "then"))
                or ("status" in spec and status is not None and status[0] == 5
                    and isinstance(status[1], int) and status[1] >= spec["status"])
                or (spec.get("done") and done))
        if not fire and status is not None and (status[2] not in (0, None) or done):
            raise RuntimeError("the job ended before point %s: %r" % (point, status))
        if fire:
            os.kill(int(os.environ["VM_QEMU_PID"]), signal.SIGKILL)
            watch.stop = True
            return {"status": status, "line": last_line, "success": bool(done)}
        time.sleep(0.02)
    raise RuntimeError("point %s never came" % point)


def boot(work, n):
    os.environ["PCUT_WORK"] = work
    model = load(work, "model.json")
    plan = load(work, "plan.json")
    last = load(work, "last.json")
    rows = load(work, "rows.json")
    console = Console(os.environ["VM_CONSOLE"])
    held = report(console, "boot%d" % n)
    item, changed = classify(model, held, last["settings"])
    cut = last["cut"]
    ok = True
    if cut is None:
        if changed or item != last["held"]:
            say("the camera's first boot does not hold the factory state: %r %r" % (item, changed))
            return 1
    else:
        new = new_state(cut["package"])
        wrong = judge(last["held"], new, item, cut["success"])
        if changed:
            wrong = (wrong + "; " if wrong else "") + "outside the item: %s" % ", ".join(changed)
        say("after the cut at %s: %s%s" % (cut["point"], json.dumps(item),
                                           "" if wrong is None else " WRONG: " + wrong))
        row = dict(cut, held=item, wrong=wrong)
        # The service starts again, answers discovery, and the same update succeeds.
        recovered = lan_client.discover(300) == 0 and run_update(cut["package"]) == 0
        after, changed = classify(model, report(console, "again%d" % n), last["settings"])
        recovered = recovered and not changed and after == new
        say("the same update again: %s" % ("recovered" if recovered else "NOT recovered: %s %s"
                                           % (json.dumps(after), changed)))
        row["recovered"] = recovered
        rows.append(row)
        save(work, "rows.json", rows)
        ok = wrong is None and recovered
        last = {"held": new, "settings": None, "cut": None}
    if n >= len(plan):
        tell("quit")
        return 0 if ok else 1
    if cut is None and lan_client.discover(300) != 0:
        say("the camera does not answer discovery")
        return 1
    # The next update starts from settings written afresh; the other package.
    package = "B" if cut is not None and cut["package"] == "A" else "A"
    settings = "round%d" % n
    console.skip_to_end()
    tell("settings " + settings)
    console.wait_for("@@settings-written %s@@" % settings, 300)
    before = dict(last["held"], settings="kept")
    point = plan[n]
    say("boot %d: update to %s, power cut at %s" % (n, package, point))
    seen = cut_at(console, point, package)
    say("power cut at %s: status %r, last line %r" % (point, seen["status"], seen["line"]))
    save(work, "last.json", {"held": before, "settings": settings, "cut": {
        "n": n, "point": point, "phase": POINTS[point]["phase"], "package": package,
        "success": seen["success"], "status": seen["status"], "line": seen["line"]}})
    return 0 if ok else 1


MILESTONES = [
    (r"ready to update", "stopping modules"),
    (r"modules stopped", "downloading"),
    (r"download command ended", "digest check"),
    (r"digest agrees", "validating"),
    (r"package \[(\d)\] type", "item %s started"),
    (r"package \[(\d)\] installed", "item %s installed"),
    (r"Flash_WriteFileMtd \((\w+)", "%s written"),
    (r"Zelt_update_Flash_WriteFileMtd\.", "image being written"),
    (r"(opt/app/\S+)", "unpacked %s"),
]


def where(cut):
    """Where the service was when the power went, in its own words: its last
    milestone line and the job's last status (Partial, PartProgress)."""
    said = "-"
    for pattern, text in MILESTONES:
        m = re.search(pattern, cut.get("line") or "")
        if m:
            said = text % m.group(1) if "%s" in text else text
            break
    status = cut.get("status")
    if cut.get("success"):
        said += ", Partial 7 Status 0"
    elif status:
        said += ", Partial %s %s%%" % (status[0], status[1])
    return said


def table(work):
    rows = load(work, "rows.json")
    plan = load(work, "plan.json")
    print("powercut: %-3s %-15s %-16s %-36s %-8s %-8s %-8s %-8s %-8s %-8s %s" % (
        "n", "point", "phase", "the service's last word", "kernel", "rootfs", "release", "app",
        "settings", "outside", "recovered"))
    bad = 0
    for r in rows:
        held = r["held"]
        outside = "ok" if r["wrong"] is None or "outside" not in r["wrong"] else "CHANGED"
        print("powercut: %-3d %-15s %-16s %-36s %-8s %-8s %-8s %-8s %-8s %-8s %s%s" % (
            r["n"], r["point"], r["phase"], where(r), held["kernel"], held["rootfs"], held["release"],
            held["app"], held["settings"], outside, "yes" if r["recovered"] else "NO",
            "" if r["wrong"] is None else "  WRONG: " + r["wrong"]))
        if r["wrong"] is not None or not r["recovered"]:
            bad += 1
    print("powercut: %d cuts of %d planned; %d kept what they must and recovered" % (
        len(rows), len(plan), len(rows) - bad))
    print("powercut: (A, B: the package's content; factory: before any update; "
          "kept/cleared: the settings; torn: neither old nor new)")
    return 0 if bad == 0 and len(rows) == len(plan) else 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "prepare":
        return prepare(sys.argv[2], sys.argv[3], sys.argv[4])
    if len(sys.argv) == 4 and sys.argv[1] == "boot":
        try:
            return boot(sys.argv[2], int(sys.argv[3]))
        except Exception as error:  # everything the boot could not do fails it
            say("boot %s failed: %s" % (sys.argv[3], error))
            # The camera would wait for requests that never come: the run ends here.
            os.kill(int(os.environ["VM_QEMU_PID"]), signal.SIGKILL)
            return 1
    if len(sys.argv) == 3 and sys.argv[1] == "table":
        return table(sys.argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
