#!/usr/bin/python3
"""Drives the real Lexiconhaven window through WebKitWebDriver.

Run under an X server (xvfb-run). Each scenario starts its own copies of the
program with the automation switch and a WebKitWebDriver attached to each.
Binds the service port 50051 (directly or through the program).
"""
import argparse
import base64
import ctypes
import ctypes.util
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

# Port choice is shared with the page tests' WebDriver client.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "ui", "e2e"))
from webdriver import free_port, free_ports  # noqa: E402

SERVICE_PORT = 50051
# The longest any awaited condition may take on a loaded machine. Checks wait
# for what they look for up to this long; none samples once after a pause.
PATIENCE = 60
FALLBACK_MARK = "no embedded file for"
HOST_FAILURE_MARK = "the service host stopped"

failures = []


def check(name, condition, detail=""):
    if condition:
        print(f"ok - {name}", flush=True)
    else:
        print(f"FAIL - {name}: {detail}", flush=True)
        failures.append(name)
    return condition


def wait_for(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def service_port_listening():
    try:
        with socket.create_connection(("::1", SERVICE_PORT), timeout=0.5):
            return True
    except OSError:
        return False


class WebDriverError(Exception):
    pass


class Session:
    """One WebDriver session on one running copy of the program."""

    def __init__(self, driver_port):
        self.base = f"http://127.0.0.1:{driver_port}"
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {}}}, prefix=False)
        self.id = value["sessionId"]

    def request(self, method, path, body=None, timeout=60, prefix=True):
        url = self.base + (f"/session/{self.id}" if prefix else "") + path
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                payload = json.loads(reply.read())
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
        value = payload.get("value")
        if isinstance(value, dict) and "error" in value:
            raise WebDriverError(f"{value['error']}: {value.get('message')}")
        return value

    def run(self, script, *args):
        return self.request("POST", "/execute/sync", {"script": script, "args": list(args)})

    def settle(self, expression, *args):
        """Evaluates a promise expression; {"resolved": value} or {"rejected": reason}."""
        script = (
            "const done = arguments[arguments.length - 1];"
            "const args = Array.prototype.slice.call(arguments, 0, -1);"
            f"Promise.resolve().then(() => ({expression}))"
            ".then(v => done({resolved: v === undefined ? null : v}),"
            "      e => done({rejected: typeof e === 'string' ? e : ('not a string: ' + String(e))}));"
        )
        return self.request("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        return self.settle("window.__LEXICONHAVEN__.invoke(args[0], args[1])", name, args or {})

    def navigate(self, url):
        self.request("POST", "/url", {"url": url})

    def page_loaded(self):
        try:
            return self.run(
                "return document.readyState === 'complete' && !!window.__LEXICONHAVEN__ &&"
                " !!document.getElementById('root') && document.getElementById('root').childElementCount > 0")
        except WebDriverError:
            return False

    def screenshot(self):
        return base64.b64decode(self.request("GET", "/screenshot"))

    def close_window(self):
        try:
            self.request("DELETE", "/window", timeout=15)
        except (WebDriverError, OSError):
            pass  # the program may end before the driver answers


class Copy:
    """One running copy of the program with its own WebKitWebDriver."""

    def __init__(self, app, work_dir, name, env_extra=None):
        self.name = name
        self.stdout_path = os.path.join(work_dir, f"{name}.stdout")
        self.stderr_path = os.path.join(work_dir, f"{name}.stderr")
        inspector, self.driver_port = free_ports(2)
        # No session bus under Xvfb: keep GTK settings (the file chooser writes some) in memory.
        env = dict(os.environ, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}", GSETTINGS_BACKEND="memory",
                   **(env_extra or {}))
        self.process = subprocess.Popen([app, "--automation"], env=env, stdout=open(self.stdout_path, "w"),
                                        stderr=open(self.stderr_path, "w"))
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.driver_port}", f"--target=127.0.0.1:{inspector}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session = None

    def connect(self):
        def attempt():
            try:
                self.session = Session(self.driver_port)
                return True
            except (OSError, WebDriverError):
                return False
        if not wait_for(attempt, PATIENCE, 0.25):
            raise RuntimeError(f"{self.name}: no WebDriver session; stderr: {self.stderr()}")
        return self.session

    def stdout(self):
        with open(self.stdout_path) as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        for p in (self.process, self.driver):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


# ---- closing like a window manager does ---------------------------------------

class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def _x11():
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                     ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XGetWMProtocols.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                  ctypes.POINTER(ctypes.c_int)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def with_windows(pid, title, action):
    """Calls action(x, dpy, window, takes_delete) for each top-level window of
    process `pid` named `title` that is on screen; returns how many there were."""
    x = _x11()
    dpy = x.XOpenDisplay(None)
    if not dpy:
        return 0
    net_wm_pid = x.XInternAtom(dpy, b"_NET_WM_PID", 0)
    delete = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    root_ret, parent_ret = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root_ret), ctypes.byref(parent_ret),
                 ctypes.byref(children), ctypes.byref(count))
    found = 0
    for i in range(count.value):
        w = children[i]
        kind, fmt, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        prop = ctypes.c_void_p()
        x.XGetWindowProperty(dpy, w, net_wm_pid, 0, 1, 0, 6, ctypes.byref(kind), ctypes.byref(fmt),
                             ctypes.byref(n), ctypes.byref(after), ctypes.byref(prop))
        window_pid = ctypes.cast(prop, ctypes.POINTER(ctypes.c_long))[0] if prop.value and n.value else None
        if prop.value:
            x.XFree(prop)
        name = ctypes.c_char_p()
        x.XFetchName(dpy, w, ctypes.byref(name))
        window_name = name.value
        if name.value:
            x.XFree(name)
        if window_pid != pid or window_name != title.encode():
            continue
        attributes = XWindowAttributes()
        x.XGetWindowAttributes(dpy, w, ctypes.byref(attributes))
        if attributes.map_state != 2:  # IsViewable: the window on screen
            continue
        atoms, n_atoms = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_int()
        takes_delete = False
        if x.XGetWMProtocols(dpy, w, ctypes.byref(atoms), ctypes.byref(n_atoms)):
            takes_delete = any(atoms[j] == delete for j in range(n_atoms.value))
            x.XFree(atoms)
        found += 1
        action(x, dpy, w, takes_delete)
    if children:
        x.XFree(children)
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)
    return found


def windows_on_screen(pid, title):
    return with_windows(pid, title, lambda *_: None)


def close_like_the_user(pid, title):
    """Sends WM_DELETE_WINDOW to the program's top-level window named
    `title`, as a window manager does when the user clicks its close button.
    Returns the number of windows asked to close."""
    asked = 0

    def close(x, dpy, w, takes_delete):
        nonlocal asked
        if not takes_delete:
            return
        protocols = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        delete = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event = XClientMessage(type=33, window=w, message_type=protocols, format=32)
        event.l[0] = delete
        x.XSendEvent(dpy, w, 0, 0, ctypes.byref(event))
        asked += 1
    with_windows(pid, title, close)
    return asked


# ---- screenshot ---------------------------------------------------------------

def png_pixels(png):
    """Rows of pixel tuples of an 8-bit, non-interlaced RGB/RGBA PNG."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat += data
        pos += 12 + length
    assert depth == 8 and color in (2, 6) and interlace == 0, "unexpected PNG format"
    bpp = 3 if color == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if filt == 1:
                line[i] = (line[i] + a) & 0xFF
            elif filt == 2:
                line[i] = (line[i] + b) & 0xFF
            elif filt == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def screenshot_is_not_blank(png):
    width, height, bpp, rows = png_pixels(png)
    counts = {}
    for row in rows[::4]:
        for x in range(0, width * bpp, bpp * 4):
            px = row[x:x + 3]
            counts[px] = counts.get(px, 0) + 1
    total = sum(counts.values())
    most = max(counts.values())
    # Some content drawn on the background: more than one colour, and more
    # than a speck of pixels that are not the background.
    return len(counts) > 1 and total - most > total // 1000, f"{len(counts)} colours, {total - most}/{total} off"


# ---- scenarios ------------------------------------------------------------------

def wait_page(copy, what):
    loaded = wait_for(copy.session.page_loaded, PATIENCE, 0.25)
    check(f"{what}: the page is loaded", loaded, f"url {copy.session.request('GET', '/url')}")
    return loaded


def call_until_answered(session, args, timeout=60):
    """The host may still be starting: a call before it listens is rejected;
    a later one succeeds. Tries each candidate command; the first that
    resolves is the one the later checks use."""
    last = None

    def attempt():
        nonlocal last
        for command in args.command:
            last = session.invoke(command)
            if "resolved" in last:
                args.command = [command]
                return True
        return False
    wait_for(attempt, timeout, 0.5)
    return last


REFUSED = [
    ("clipboard write", "window.__LEXICONHAVEN__.clipboard.writeText('x')",
     "clipboard.writeText is not in the allowlist"),
    ("message box", "window.__LEXICONHAVEN__.dialog.message('hello')", "dialog.message is not in the allowlist"),
    ("confirm box", "window.__LEXICONHAVEN__.dialog.confirm('sure?')", "dialog.confirm is not in the allowlist"),
    ("list a directory", "window.__LEXICONHAVEN__.fs.readDir('/')", "fs.readDir is not in the allowlist"),
    ("remove a file", "window.__LEXICONHAVEN__.fs.removeFile('/tmp/x')", "fs.removeFile is not in the allowlist"),
    ("create a window", "window.__LEXICONHAVEN__.window.create('second')", "window.create is not in the allowlist"),
    ("close the window from the page", "window.__LEXICONHAVEN__.window.close()",
     "window.close is not in the allowlist"),
    ("send a notification", "window.__LEXICONHAVEN__.notification.sendNotification({title: 'x'})",
     "notification.sendNotification is not in the allowlist"),
    ("shell module", "window.__LEXICONHAVEN__.shell.open('https://example.com')", "module shell is not enabled"),
    ("http module", "window.__LEXICONHAVEN__.http.fetch('http://[::1]:50051')", "module http is not enabled"),
    ("process module", "window.__LEXICONHAVEN__.process.exit(3)", "module process is not enabled"),
    ("low-level call of an unknown module", "window.__LEXICONHAVEN__.call('os', 'platform', {})",
     "module os is not enabled"),
]


def scenario_single(args):
    print("# one copy", flush=True)
    scratch = tempfile.mkdtemp(prefix="lh_e2e_", dir=args.work_dir)
    picked = os.path.join(scratch, "picked.txt")
    with open(picked, "w") as f:
        f.write("picked text é")
    unpicked = os.path.join(scratch, "unpicked.txt")
    with open(unpicked, "w") as f:
        f.write("not for the page")

    copy = Copy(args.app, args.work_dir, "single", {"LEXICONHAVEN_AUTOMATION_DIALOG": picked})
    try:
        s = copy.connect()
        if not wait_page(copy, "start"):
            return
        check("the window shows the page at /", s.run("return location.pathname") == "/")
        check("the document title is the product name", s.request("GET", "/title") == "Lexiconhaven")
        rect = s.request("GET", "/window/rect")
        check("the window is 1280 x 1024", (rect["width"], rect["height"]) == (1280, 1024), rect)
        # The page is loaded before it is painted: look until something is drawn.
        last = {"detail": "no screenshot taken"}

        def painted():
            ok, last["detail"] = screenshot_is_not_blank(s.screenshot())
            return ok
        check("the screenshot is not blank", wait_for(painted, PATIENCE, 0.25), last["detail"])

        answer = call_until_answered(s, args)
        check(f"a command ({' or '.join(args.command)}) called from the page resolves", "resolved" in answer, answer)

        for name in ("translate_service", "Translation_service"):
            answer = s.invoke(name, {"text": "x"})
            check(f"the unknown command {name} is rejected", answer == {"rejected": f"command {name} not found"},
                  answer)

        # A page string may hold a lone UTF-16 surrogate, which no JSON reader accepts: the call
        # is still answered, not left pending.
        for what, expression in [
            ("a command", "window.__LEXICONHAVEN__.invoke('transliterate_service',"
                          " {texts: [String.fromCharCode(0xd800)]})"),
            ("a page API", "window.__LEXICONHAVEN__.call('app', 'getName', {x: String.fromCharCode(0xdc00)})"),
        ]:
            try:
                answer = s.settle(expression)
            except WebDriverError as error:
                answer = str(error)
            check(f"{what} whose arguments hold a lone surrogate is rejected",
                  isinstance(answer, dict)
                  and answer.get("rejected", "").startswith("malformed message to the window shell: "), answer)

        for what, expression, message in REFUSED:
            answer = s.settle(expression)
            check(f"refused: {what}", answer == {"rejected": message}, answer)

        answer = s.settle("window.__LEXICONHAVEN__.fs.readTextFile(args[0])", unpicked)
        check("reading a file that was not picked is rejected",
              answer == {"rejected": f"path not allowed on the configured scope: {unpicked}"}, answer)
        answer = s.settle("window.__LEXICONHAVEN__.fs.readTextFile(args[0])", picked)
        check("the file scope is empty at start", "rejected" in answer, answer)
        answer = s.settle("window.__LEXICONHAVEN__.dialog.open({multiple: false,"
                          " filters: [{name: 'Document', extensions: ['txt']}]})")
        check("the open dialog answers the picked path", answer == {"resolved": picked}, answer)
        answer = s.settle("window.__LEXICONHAVEN__.fs.readTextFile(args[0])", picked)
        check("a picked file can be read as text", answer == {"resolved": "picked text é"}, answer)
        answer = s.settle("window.__LEXICONHAVEN__.fs.readBinaryFile(args[0]).then(b => Array.from(b))", picked)
        check("a picked file can be read as bytes", answer == {"resolved": list("picked text é".encode())}, answer)
        answer = s.settle("window.__LEXICONHAVEN__.fs.readTextFile(args[0])", unpicked)
        check("its neighbour stays refused", "rejected" in answer, answer)
        answer = s.settle("window.__LEXICONHAVEN__.dialog.save({defaultPath: 'output.csv'}).then(p =>"
                          " window.__LEXICONHAVEN__.fs.writeFile(p, 'a,b\\n1,2\\n',"
                          " {dir: window.__LEXICONHAVEN__.fs.BaseDirectory.Download}).then(() => p))")
        with open(picked) as f:
            written = f.read()
        check("a path named in the save dialog can be written", answer == {"resolved": picked} and written == "a,b\n1,2\n",
              f"{answer} {written!r}")

        answer = s.settle("window.__LEXICONHAVEN__.fs.writeFile({path: args[0], contents: new Uint8Array([0, 255, 10])})"
                          ".then(() => window.__LEXICONHAVEN__.fs.readBinaryFile(args[0])).then(b => Array.from(b))",
                          picked)
        check("bytes written in the object form read back unchanged", answer == {"resolved": [0, 255, 10]}, answer)
        answer = s.settle("window.__LEXICONHAVEN__.fs.readTextFile(args[0])", picked)
        check("reading bytes that are not UTF-8 as text is rejected",
              "rejected" in answer and "not valid UTF-8" in answer["rejected"], answer)

        for expression, expected in [
            ("window.__LEXICONHAVEN__.app.getName()", "Lexiconhaven"),
            ("window.__LEXICONHAVEN__.app.getVersion()", "0.1.0"),
            ("window.__LEXICONHAVEN__.notification.requestPermission()", "denied"),
            ("window.__LEXICONHAVEN__.notification.isPermissionGranted()", False),
        ]:
            answer = s.settle(expression)
            check(f"{expression} answers {expected!r}", answer == {"resolved": expected}, answer)
        answer = s.settle("window.__LEXICONHAVEN__.clipboard.readText()")
        check("reading the clipboard text resolves",
              "resolved" in answer and (answer["resolved"] is None or isinstance(answer["resolved"], str)), answer)
        answer = s.settle(
            "new Promise(resolve => window.__LEXICONHAVEN__.event.listen('ping', e => resolve(e.payload))"
            ".then(() => window.__LEXICONHAVEN__.event.emit('ping', {n: 1})))")
        check("an emitted event reaches the page's listener", answer == {"resolved": {"n": 1}}, answer)
        # Waits for what it expects, never for a while: both listeners get the
        # first tick; after stop() the second tick is emitted, then a 'tock'
        # whose arrival shows that the second tick has been dispatched too.
        answer = s.settle(
            "(async () => { const api = window.__LEXICONHAVEN__.event; const seen = [];"
            " const until = async (cond) => { const end = Date.now() + args[0] * 1000;"
            "   while (!cond() && Date.now() < end) await new Promise(r => setTimeout(r, 20)); };"
            " const stop = await api.listen('tick', e => seen.push('listen ' + e.payload));"
            " await api.once('tick', e => seen.push('once ' + e.payload));"
            " let tocked = false; await api.listen('tock', () => { tocked = true; });"
            " await api.emit('tick', 1); await until(() => seen.length >= 2);"
            " stop(); await api.emit('tick', 2); await api.emit('tock', null); await until(() => tocked);"
            " return tocked ? seen : seen.concat(['no tock']); })()", PATIENCE)
        check("once listens once and the returned function stops listening",
              answer == {"resolved": ["listen 1", "once 1"]}, answer)

        before = copy.stderr().count(FALLBACK_MARK)
        s.navigate("lexiconhaven://localhost/transliterate")
        wait_page(copy, "reload at /transliterate")
        check("the page is shown at /transliterate", s.run("return location.pathname") == "/transliterate")
        lines = [l for l in copy.stderr().splitlines() if FALLBACK_MARK in l]
        new = lines[before:]
        check("the reload writes one fallback line naming the path and /index.html",
              len(new) == 1 and "/transliterate" in new[0] and "/index.html" in new[0], new)
        check("the host started without a diagnostic", HOST_FAILURE_MARK not in copy.stderr(), copy.stderr())

        # A page from elsewhere (a link, a dropped file) does not replace ours, so
        # no foreign page ever gets the bridge.
        with open(os.path.join(scratch, "foreign.html"), "w") as f:
            f.write("<html><body>foreign</body></html>")
        port = free_port()
        web = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                "--directory", scratch], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def web_up():
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    return True
                except OSError:
                    return False
            wait_for(web_up, PATIENCE)
            s.run(f"location.href = 'http://127.0.0.1:{port}/foreign.html'; return 0")
            # Something that must not happen: give it a moment to go wrong. A
            # slow machine can only make this pass wrongly, never fail wrongly.
            time.sleep(1.5)
            check("navigating to another origin leaves the page in place",
                  s.run("return location.protocol") == "lexiconhaven:", s.run("return location.href"))
        finally:
            web.kill()
            web.wait()
        answer = s.invoke("no_such_command", {})
        check("the bridge still answers after the refused navigation",
              answer == {"rejected": "command no_such_command not found"}, answer)

        asked = close_like_the_user(copy.process.pid, "Lexiconhaven")
        status = copy.wait(PATIENCE)
        check("closing the window titled Lexiconhaven ends the process with status 0", asked == 1 and status == 0,
              f"{asked} windows asked, status {status}")
    finally:
        copy.stop()


def scenario_second_copy(args):
    print("# two copies", flush=True)
    first = Copy(args.app, args.work_dir, "first")
    second = None
    try:
        s1 = first.connect()
        wait_page(first, "first copy")
        check("the first copy's host listens", wait_for(service_port_listening, PATIENCE, 0.25))
        answer = call_until_answered(s1, args)
        check("the first copy answers its own command", "resolved" in answer, answer)

        second = Copy(args.app, args.work_dir, "second")
        s2 = second.connect()
        wait_page(second, "second copy")
        failed = wait_for(lambda: HOST_FAILURE_MARK in second.stderr(), PATIENCE, 0.25)
        diagnostics = [l for l in second.stderr().splitlines() if HOST_FAILURE_MARK in l]
        check("the second copy's host fails with one diagnostic", failed and len(diagnostics) == 1,
              second.stderr())

        first_lines = len(first.stdout().splitlines())
        second_lines = len(second.stdout().splitlines())
        answer = s2.invoke(args.command[0])
        check("the second copy's command resolves", "resolved" in answer, answer)
        grew = wait_for(lambda: len(first.stdout().splitlines()) > first_lines, PATIENCE, 0.1)
        check("it was answered by the first copy's services",
              grew and len(second.stdout().splitlines()) == second_lines,
              f"first stdout {first.stdout()!r}, second stdout {second.stdout()!r}")

        s1.close_window()
        check("closing the first copy's window ends it with status 0", first.wait(PATIENCE) == 0)
        check("the second copy keeps running", second.process.poll() is None)
        gone = wait_for(lambda: not service_port_listening(), PATIENCE, 0.1)
        answer = s2.invoke(args.command[0])
        check("with the first copy gone the second copy's command finds no service",
              gone and "rejected" in answer, answer)
        s2.close_window()
        check("closing the second copy's window ends it with status 0", second.wait(PATIENCE) == 0)
    finally:
        first.stop()
        if second:
            second.stop()


class BusyService:
    """Takes the service port and speaks just enough HTTP/2 to take calls (its
    SETTINGS, the acknowledgements, ping answers), then never answers one:
    each call stays in flight, as on a service that is busy for good. (A peer
    that accepts and never completes the handshake would not do: the client
    gives up on such a connection after its connect time-out, 20 s, which a
    loaded machine can spend before the checks below are done.)"""

    PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    SETTINGS, PING, HEADERS = 0x4, 0x6, 0x1
    ACK = 0x1

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("::1", SERVICE_PORT))
        self.sock.listen(64)
        self.lock = threading.Lock()
        self.held = []    # connections, in the order they came
        self.calls = []   # (connection index, stream id) of each call received
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def frame(kind, flags, stream, payload=b""):
        return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                index = len(self.held)
                self.held.append(conn)
            threading.Thread(target=self.talk, args=(conn, index), daemon=True).start()

    def talk(self, conn, index):
        def read(n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise OSError("closed")
                data += chunk
            return data
        try:
            # A server speaks first, and the client waits for it.
            conn.sendall(self.frame(self.SETTINGS, 0, 0))
            preface = b""
            while len(preface) < len(self.PREFACE):
                chunk = conn.recv(len(self.PREFACE) - len(preface))
                if not chunk:
                    return
                preface += chunk
                if not self.PREFACE.startswith(preface):
                    # Not HTTP/2: the stand-in program's commands send one
                    # line per connection, which is their call.
                    with self.lock:
                        self.calls.append((index, 0))
                    return
            while True:
                head = read(9)
                length = int.from_bytes(head[:3], "big")
                kind, flags = head[3], head[4]
                stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                payload = read(length)
                if kind == self.SETTINGS and not flags & self.ACK:
                    conn.sendall(self.frame(self.SETTINGS, self.ACK, 0))
                elif kind == self.PING and not flags & self.ACK:
                    conn.sendall(self.frame(self.PING, self.ACK, 0, payload))
                elif kind == self.HEADERS:
                    with self.lock:
                        self.calls.append((index, stream))
        except OSError:
            return

    def connections(self):
        with self.lock:
            return len(self.held)

    def calls_on_connections_from(self, first):
        """How many calls came on the connections from the `first`th on."""
        with self.lock:
            return sum(1 for index, _ in self.calls if index >= first)

    def release(self, count):
        """Ends the first `count` connections abruptly, failing their calls."""
        with self.lock:
            conns = self.held[:count]
        for conn in conns:
            # A reset as the socket goes; it goes once its reader, woken
            # here, has let go of it too.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.shutdown(socket.SHUT_RD)
            conn.close()

    def close(self):
        self.sock.close()
        with self.lock:
            conns = list(self.held)
        for c in conns:
            try:
                c.close()
            except OSError:
                pass


def check_host_failed_once(copy, situation):
    """The window opened and the host, unable to bind, said so once."""
    failed = wait_for(lambda: HOST_FAILURE_MARK in copy.stderr(), PATIENCE, 0.25)
    check(f"{situation} the window opens and the host writes one diagnostic",
          failed and copy.stderr().count(HOST_FAILURE_MARK) == 1, copy.stderr())


# Starts command arguments[0] with payload arguments[1] in the page;
# window.__probe.state then says how it ended.
PROBED_CALL = ("window.__LEXICONHAVEN__.invoke(arguments[0], arguments[1]).then("
               "  v => { window.__probe.state = 'resolved'; }, e => { window.__probe.state = 'rejected: ' + e; });")


def scenario_busy_service(args):
    print("# a service call that does not end", flush=True)
    busy = BusyService()
    copy = Copy(args.app, args.work_dir, "busy")
    try:
        s = copy.connect()
        if not wait_page(copy, "port taken"):
            return
        check_host_failed_once(copy, "with the port taken")

        s.run("window.__probe = {state: 'pending', ticks: 0};"
              "setInterval(() => window.__probe.ticks++, 50);" + PROBED_CALL,
              args.command[0], {})
        check("the call reached the service", wait_for(lambda: busy.calls_on_connections_from(0) > 0, PATIENCE, 0.05),
              "no call on the port")
        # The busy service never answers, so a main thread that waited for
        # the call would answer nothing more, however long we looked: every
        # answer below is proof enough, no clock needed.
        ticks_before = s.run("return window.__probe.ticks")
        answers = [s.settle("window.__LEXICONHAVEN__.app.getName()") for _ in range(5)]
        ticked = wait_for(lambda: s.run("return window.__probe.ticks") >= ticks_before + 5, PATIENCE, 0.1)
        probe = s.run("return window.__probe")
        check("the page and the native side answer while the service call is in flight",
              all(a == {"resolved": "Lexiconhaven"} for a in answers) and ticked,
              f"answers {answers}, ticks {probe['ticks'] - ticks_before}")
        check("the service call is still in flight", probe["state"] == "pending", probe)

        # Leave the page while the call is in flight, then let the call fail:
        # its answer finds no receiver and leaves a warning in the new page.
        s.navigate("lexiconhaven://localhost/")
        wait_page(copy, "reload while a call is in flight")
        before = busy.connections()
        s.run("window.__warnings = []; const warn = console.warn;"
              "console.warn = (...a) => { window.__warnings.push(a.join(' ')); warn.apply(console, a); };"
              "window.__probe = {state: 'pending'};" + PROBED_CALL,
              args.command[0], {})
        check("the new page's call reached the service",
              wait_for(lambda: busy.calls_on_connections_from(before) > 0, PATIENCE, 0.05))
        # The old page's calls end; the new page's stays.
        busy.release(before)
        warned = wait_for(lambda: s.run("return window.__warnings"), PATIENCE, 0.1)
        check("the answer for the page that was left is dropped with a console warning",
              warned and "dropped the answer" in warned[0], warned)
        state = s.run("return window.__probe.state")
        check("the new page's own call is untouched", state == "pending", state)

        # A real file dialog: it opens without holding up the page.
        s.run("window.__dialog = 'pending';"
              "window.__LEXICONHAVEN__.dialog.open({filters: [{name: 'Document', extensions: ['txt']}]})"
              ".then(p => { window.__dialog = 'answered ' + p; }, e => { window.__dialog = 'rejected ' + e; });")
        shown = wait_for(lambda: windows_on_screen(copy.process.pid, "Open File") == 1, PATIENCE, 0.1)
        check("the open dialog is on screen", shown)
        answer = s.settle("window.__LEXICONHAVEN__.app.getVersion()")
        dialog = s.run("return window.__dialog")
        check("an open dialog does not hold up the page", answer == {"resolved": "0.1.0"} and dialog == "pending",
              f"{answer} {dialog}")

        s.close_window()
        status = copy.wait(PATIENCE)
        check("closing the window while a command runs ends the process with status 0", status == 0,
              f"status {status}")
    finally:
        copy.stop()
        busy.close()


NOBODY = 65534


class ForeignListener:
    """Another account's process on the service port, as when one binds it
    before the program starts: it accepts every connection, speaks first as
    an HTTP/2 server does (an empty SETTINGS frame), and reports each chunk it
    receives ("<connection> <bytes>") and each connection's end
    ("<connection> end")."""

    SCRIPT = r"""
import socket, sys, threading
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::1", int(sys.argv[1])))
s.listen(64)
print("listening", flush=True)
def count(conn, index):
    try:
        conn.sendall(bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
    except OSError:
        pass
    while True:
        try:
            data = conn.recv(65536)
        except OSError:
            break
        if not data:
            break
        print(index, len(data), flush=True)
    print(index, "end", flush=True)
index = 0
while True:
    conn, _ = s.accept()
    threading.Thread(target=count, args=(conn, index), daemon=True).start()
    index += 1
"""

    def __init__(self, uid):
        self.process = subprocess.Popen([sys.executable, "-c", self.SCRIPT, str(SERVICE_PORT)], user=uid, group=uid,
                                        extra_groups=[], stdout=subprocess.PIPE, text=True)
        self.lock = threading.Lock()
        self.lines = []
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.split())

    def listening(self):
        with self.lock:
            return ["listening"] in self.lines

    def received(self):
        """Bytes received so far, on every connection."""
        with self.lock:
            return sum(int(l[1]) for l in self.lines if len(l) == 2 and l[1] != "end")

    def ended(self):
        """Connections that have ended."""
        with self.lock:
            return sum(1 for l in self.lines if len(l) == 2 and l[1] == "end")

    def close(self):
        self.process.kill()
        self.process.wait()


def scenario_foreign_endpoint(args):
    print("# the service port held by another user", flush=True)
    if not args.endpoint_owner_checked:
        print("ok - skipped: this program's commands are stand-ins", flush=True)
        return
    if os.geteuid() != 0:
        print("ok - skipped: listening as another user needs root", flush=True)
        return
    foreign = ForeignListener(NOBODY)
    copy = None
    try:
        if not check("another user's process listens on the port", wait_for(foreign.listening, PATIENCE, 0.05)):
            return
        copy = Copy(args.app, args.work_dir, "foreign")
        s = copy.connect()
        if not wait_page(copy, "port held by another user"):
            return
        check_host_failed_once(copy, "with another user's process on the port")
        s.run("window.__probe = {state: 'pending'};" + PROBED_CALL,
              "detect_language_service", {"text": "a sentence for this user's eyes only"})
        settled = lambda: s.run("return window.__probe.state") != "pending" or foreign.received() > 0
        wait_for(settled, PATIENCE, 0.05)
        state = s.run("return window.__probe.state")
        expected = (f"transport error: the endpoint [::1]:{SERVICE_PORT} is held by another user (uid {NOBODY}), "
                    f"not by this one (uid {os.geteuid()}); nothing was sent to it")
        print(f"# the page's detect_language_service: {state}", flush=True)
        check("the page's command is rejected with a text that names the endpoint's user",
              state == "rejected: " + expected, state)
        # Every connection the program made to it (the page's own calls at
        # load among them) ends without a byte.
        ended = wait_for(lambda: foreign.ended() > 0, PATIENCE, 0.05)
        check("the other user's process received nothing", ended and foreign.received() == 0,
              f"{foreign.received()} bytes on {foreign.ended()} ended connections")
        s.close_window()
        check("closing the window ends the process with status 0", copy.wait(PATIENCE) == 0)
    finally:
        if copy:
            copy.stop()
        foreign.close()


def scenario_no_display(args):
    print("# no display", flush=True)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([args.app], env=env, capture_output=True, text=True, timeout=60)
    check("without a display the program ends with a non-zero status and a diagnostic",
          result.returncode != 0 and "running the application failed" in result.stderr,
          f"status {result.returncode}, stderr {result.stderr!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--command", action="append",
                        help="a command that resolves without arguments (repeat to give candidates)")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--only", help="run one scenario")
    parser.add_argument("--endpoint-owner-checked", action="store_true",
                        help="the program's commands check who holds the endpoint (the real command bridge)")
    args = parser.parse_args()
    args.command = args.command or ["list_transliterate_languages"]
    os.makedirs(args.work_dir, exist_ok=True)

    if service_port_listening():
        print(f"FAIL - the service port {SERVICE_PORT} is taken before the test starts", flush=True)
        return 1
    scenarios = {
        "single": scenario_single,
        "second": scenario_second_copy,
        "busy": scenario_busy_service,
        "foreign": scenario_foreign_endpoint,
        "nodisplay": scenario_no_display,
    }
    for name, scenario in scenarios.items():
        if args.only and name != args.only:
            continue
        try:
            scenario(args)
        except Exception as e:  # a scenario that breaks must not hide the others
            check(f"scenario {name} ran to its end", False, repr(e))
        wait_for(lambda: not service_port_listening(), PATIENCE, 0.1)
    print(f"{len(failures)} failed" if failures else "all passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
