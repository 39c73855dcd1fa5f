"""The screens' end-to-end tests share this: one running copy of the program with a
WebKitWebDriver session on its window, and a test case base that starts one copy per class.

A test script defines `ScreenTestCase` subclasses and ends with `program_window.main()`:

    class DetectLanguageInTheWindow(ScreenTestCase):
        probe = ("detect_language_service", {"text": "x"})   # skipped while the host lacks it

        @classmethod
        def prepare(cls, work):                               # files; the dialogs' answers
            ...
            return [path]

Run under an X server (run_e2e.sh). The program's own service host answers the commands,
so every copy binds the service port 50051; copies run one after another.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import ELEMENT_KEY, PATIENCE, Session, WebDriverError, free_ports  # noqa: E402

SERVICE_PORT = 50051
PAGE = "lexiconhaven://localhost/"
OPTIONS = argparse.Namespace(app=None, shots=None, hub=None, fixtures=None)


def service_listening():
    try:
        with socket.create_connection(("::1", SERVICE_PORT), timeout=0.5):
            return True
    except OSError:
        return False


def xpath_literal(text):
    if "'" not in text:
        return f"'{text}'"
    return "concat('" + "', \"'\", '".join(text.split("'")) + "')"


def wait_for(predicate, timeout, what, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


# Things on the current screen that are cut off or overlap, as sentences (empty when none).
# Candidates are the visible pieces of the content area; a pair where one holds the other
# is not an overlap. A box that is narrower than its content must scroll, or it cuts it off.
LAYOUT_PROBLEMS_JS = r"""
const problems = [];
const root = document.documentElement;
const main = document.querySelector('main');
if (!main) return ['no content area'];
const width = root.clientWidth;
if (root.scrollWidth > width) problems.push(`the page is ${root.scrollWidth} px wide in a ${width} px window`);
const describe = (el) => {
  const text = (el.getAttribute('aria-label') || el.textContent || '').trim().slice(0, 40);
  return `<${el.tagName.toLowerCase()}> "${text}"`;
};
const visible = (el) => {
  const r = el.getBoundingClientRect();
  const style = getComputedStyle(el);
  return r.width > 1 && r.height > 1 && style.visibility !== 'hidden' && style.position !== 'fixed' &&
    !el.closest('.sr-only');
};
for (const el of main.querySelectorAll('*')) {
  if (!(el instanceof HTMLElement) || !visible(el)) continue;
  const style = getComputedStyle(el);
  const r = el.getBoundingClientRect();
  if (r.left < -0.5 || r.right > width + 0.5) {
    if (!el.parentElement.closest('.overflow-x-auto')) problems.push(`${describe(el)} reaches past the window (${r.left}..${r.right})`);
  }
  if (style.display !== 'inline' && el.scrollWidth > el.clientWidth + 1 &&
      !['auto', 'scroll'].includes(style.overflowX) && el.tagName !== 'TEXTAREA') {
    problems.push(`${describe(el)} cuts off its content (${el.scrollWidth} > ${el.clientWidth} px)`);
  }
  if (style.display !== 'inline' && el.scrollHeight > el.clientHeight + 1 &&
      !['auto', 'scroll'].includes(style.overflowY) && el.tagName !== 'TEXTAREA') {
    problems.push(`${describe(el)} cuts off its content (${el.scrollHeight} > ${el.clientHeight} px high)`);
  }
}
const pieces = [...main.querySelectorAll('h1, h2, p, button, textarea, li, th, td, [role=combobox]')]
  .filter((el) => visible(el));
for (let i = 0; i < pieces.length; i++) {
  for (let j = i + 1; j < pieces.length; j++) {
    const a = pieces[i], b = pieces[j];
    if (a.contains(b) || b.contains(a)) continue;
    const p = a.getBoundingClientRect(), q = b.getBoundingClientRect();
    const x = Math.min(p.right, q.right) - Math.max(p.left, q.left);
    const y = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
    if (x > 1 && y > 1) problems.push(`${describe(a)} overlaps ${describe(b)}`);
  }
}
const sidebar = document.querySelector('[data-testid=fixed-sidebar]');
if (sidebar && getComputedStyle(sidebar).display !== 'none') {
  const edge = sidebar.getBoundingClientRect().right;
  for (const el of pieces) {
    if (el.getBoundingClientRect().left < edge - 0.5) problems.push(`${describe(el)} is under the sidebar`);
  }
}
return problems;
"""


# The contrast of what the page shows, from the colours it computed: for every visible piece
# of text its colour against the background it sits on (4.5 : 1, 3 : 1 for large text), for
# every drawn border or ring and every filled control its colour against what lies beside it,
# for every icon its colour against its background (3 : 1). Backgrounds are composited up the
# ancestors, opacity included. Returns one record per measurement.
CONTRAST_JS = r"""
const parse = (c) => {
  const m = /rgba?\(([^)]*)\)/.exec(c || '');
  if (!m) return null;
  const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const over = (top, under) => {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat([1]);
};
const mix = (under, top, o) => [0, 1, 2].map((i) => top[i] * o + under[i] * (1 - o)).concat([1]);
const lum = (c) => {
  const f = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
};
const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
const hex = (c) => '#' + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
// The background behind an element's content, and the groups of reduced opacity it is in.
const backdrop = (el) => {
  const chain = [];
  for (let n = el; n && n.nodeType === 1; n = n.parentElement) chain.unshift(n);
  let bg = [255, 255, 255, 1];
  const groups = [];
  for (const n of chain) {
    const style = getComputedStyle(n);
    const o = Number(style.opacity);
    if (o < 1) groups.push([o, bg]);
    const own = parse(style.backgroundColor);
    if (own && own[3] > 0) bg = over(own, bg);
  }
  return {bg, groups};
};
const seen = (c, groups) => groups.reduceRight((acc, [o, under]) => mix(under, acc, o), c);
const visible = (el) => {
  const r = el.getBoundingClientRect();
  const style = getComputedStyle(el);
  return r.width > 0.5 && r.height > 0.5 && style.visibility !== 'hidden' && !el.closest('.sr-only') &&
    !el.closest('[aria-hidden=true]:not(svg)');
};
const name = (el) => {
  const label = (el.getAttribute('aria-label') || el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 32);
  const state = [el.disabled || el.hasAttribute('data-disabled') ? 'disabled' : '',
                 el === document.activeElement ? 'focused' : '', el.matches(':hover') ? 'hovered' : '']
    .filter(Boolean).join(',');
  return `<${el.tagName.toLowerCase()}${state ? ' ' + state : ''}> "${label}"`;
};
const out = [];
const record = (el, kind, fg, bg, groups, need) => {
  const f = seen(over(fg, bg), groups), b = seen(bg, groups);
  out.push({what: name(el), kind, fg: hex(f), bg: hex(b), ratio: Math.round(ratio(f, b) * 100) / 100, need});
};
const scope = [...document.querySelectorAll('#root *, [data-radix-popper-content-wrapper] *')];
for (const el of scope) {
  if (!visible(el)) continue;
  const style = getComputedStyle(el);
  const {bg, groups} = backdrop(el);
  const outside = backdrop(el.parentElement);
  if (el instanceof SVGSVGElement) {
    const c = parse(style.color);
    if (c) record(el.closest('button, a') || el, 'icon', c, bg, groups, 3);
    continue;
  }
  if (!(el instanceof HTMLElement)) continue;
  const text = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()) ||
    ((el.tagName === 'TEXTAREA' || el.tagName === 'INPUT') && el.value);
  if (text) {
    const size = parseFloat(style.fontSize), bold = Number(style.fontWeight) >= 700;
    const large = size >= 24 || (bold && size >= 18.66);
    record(el, 'text', parse(style.color), bg, groups, large ? 3 : 4.5);
  }
  const width = parseFloat(style.borderTopWidth) || parseFloat(style.borderRightWidth) || parseFloat(style.borderBottomWidth);
  const side = parseFloat(style.borderTopWidth) ? 'Top' : parseFloat(style.borderRightWidth) ? 'Right' : 'Bottom';
  const border = parse(style[`border${side}Color`]);
  if (width >= 1 && border && border[3] > 0) {
    // An outline stands against what lies outside it and what it holds.
    record(el, 'border', border, outside.bg, outside.groups, 3);
    if (parse(style.backgroundColor)?.[3] > 0) record(el, 'border (inside)', border, bg, groups, 3);
  } else if (el.matches('button, [role=combobox], [role=radio]') && parse(style.backgroundColor)?.[3] > 0) {
    record(el, 'fill', parse(style.backgroundColor), outside.bg, outside.groups, 3);
  }
  // A ring is the last drawn of the shadows (the first is its offset, of no width here).
  const ring = ((style.boxShadow || '').match(/rgba?\([^)]*\)/g) || []).map(parse).filter((c) => c[3] > 0).pop();
  if (ring && ring[3] > 0 && el === document.activeElement) record(el, 'focus ring', ring, outside.bg, outside.groups, 3);
}
return out;
"""


class TestHub:
    """The test hub program serving the tiny fixture models as every repository the services
    ask for. It ends when its standard input closes, so also when the test dies."""

    def __init__(self, program, fixtures, work, args=()):
        self.root = os.path.join(work, "hub")
        self.log = open(os.path.join(work, "hub.stderr"), "w")
        self.process = subprocess.Popen(
            [program, "--root", self.root, "--fixtures", fixtures, "--host", "127.0.0.1",
             "--until-stdin-closes", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True)
        # Its first line is its address; a hub that cannot start ends without one.
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http://"):
            self.stop()
            with open(self.log.name) as f:
                raise RuntimeError(f"the test hub did not start: {f.read()}")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.log.close()


class ProgramWindow:
    """One copy of the program, started with its automation switch, and a WebKitWebDriver
    attached to its inspector. The file dialogs answer `dialog_paths` (open: all of them,
    save: the first) without showing. `env` is added to the program's environment."""

    def __init__(self, app, work, dialog_paths=None, env=None):
        self.app = app
        self.work = work
        self.dialog_paths = dialog_paths
        self.extra_env = env or {}
        self.session = None
        self.process = None
        self.driver = None
        self.files = []

    def start(self):
        if service_listening():
            raise RuntimeError(f"the service port {SERVICE_PORT} is taken before the program starts")
        inspector, driver_port = free_ports(2)
        env = dict(os.environ, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}",
                   LEXICONHAVEN_CACHE=os.path.join(self.work, "cache"), **self.extra_env)
        if self.dialog_paths is not None:
            env["LEXICONHAVEN_AUTOMATION_DIALOG"] = "\n".join(self.dialog_paths)
        self.stdout_path = os.path.join(self.work, "app.stdout")
        self.stderr_path = os.path.join(self.work, "app.stderr")
        self.files = [open(self.stdout_path, "w"), open(self.stderr_path, "w")]
        self.process = subprocess.Popen([self.app, "--automation"], env=env,
                                        stdout=self.files[0], stderr=self.files[1])
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{inspector}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def connect():
            if self.process.poll() is not None:
                raise RuntimeError(f"the program ended with status {self.process.returncode}: {self.stderr()}")
            try:
                return Session(f"http://127.0.0.1:{driver_port}", {"alwaysMatch": {}}, timeout=10)
            except (OSError, WebDriverError):
                return None
        self.session = wait_for(connect, PATIENCE, "a WebDriver session on the window")
        # Screens ask for their lists once, on mount: open them only once the host serves.
        wait_for(service_listening, PATIENCE, "the service host")
        s = self.session
        wait_for(lambda: s.execute("return document.readyState === 'complete' && !!window.__LEXICONHAVEN__"),
                 PATIENCE, "the page")
        return self

    def stop(self):
        if self.session:
            try:
                self.session.command("DELETE", "/window")
            except (WebDriverError, OSError):
                pass  # the program may end before the driver answers
        for p in (self.process, self.driver):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for f in self.files:
            f.close()
        # What the program said, for the log of a failed run (CTest shows output only then).
        for path in (getattr(self, "stdout_path", None), getattr(self, "stderr_path", None)):
            if path and os.path.exists(path):
                with open(path, errors="replace") as f:
                    said = f.read()
                if said:
                    sys.stderr.write(f"--- {os.path.basename(path)}\n{said}\n")
        # The next copy binds the same port.
        wait_for(lambda: not service_listening(), PATIENCE, "the service port to be free")

    def stderr(self):
        self.files[1].flush()
        with open(self.stderr_path) as f:
            return f.read()

    def stdout(self):
        """What the program has printed so far: the services' progress lines."""
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def invoke(self, command, args):
        """The command's answer as the page gets it: {"v": value} or {"e": rejection}."""
        return self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__LEXICONHAVEN__.invoke(arguments[0], arguments[1]).then(v => done({v}), e => done({e}));",
            command, args)

    def open_screen(self, name, href, heading):
        """Loads the page anew, follows the sidebar link and waits for the screen's heading."""
        s = self.session
        s.get(PAGE)
        s.wait(lambda: s.execute("return document.querySelector('main h1')?.textContent") == "Lexiconhaven",
               what="the home title")
        s.link(name).click()
        s.wait(lambda: s.execute("return location.pathname") == href, what=f"the {href} route")
        s.wait(lambda: s.execute("return document.querySelector('main h1')?.textContent") == heading,
               what=f"the heading {heading!r}")

    def enter_text(self, text):
        """Replaces the text area's content, as typing would (React sees an input event)."""
        s = self.session
        area = s.wait(lambda: (s.find_all("main textarea") or [None])[0], what="the text area")
        s.execute("""
            const [area, text] = arguments;
            Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, text);
            area.dispatchEvent(new Event('input', {bubbles: true}));
        """, {ELEMENT_KEY: area.id}, text)
        s.wait(lambda: s.execute("return document.querySelector('main textarea').value") == text,
               what="the text in the text area")

    def choose(self, select, option):
        """Picks `option` in the select whose label (its placeholder) is `select`."""
        s = self.session
        trigger = s.wait(lambda: s.find_xpath(
            f"//button[@aria-label={xpath_literal(select)} and not(@disabled)]"), what=f"the select {select!r}")[0]
        trigger.click()
        s.wait(lambda: s.find_xpath(f"//*[@role='option'][normalize-space(.)={xpath_literal(option)}]"),
               what=f"the option {option!r}")[0].click()
        s.wait(lambda: trigger.text == option, what=f"{option!r} to be chosen in {select!r}")

    def file_content(self, path, expected, timeout=PATIENCE):
        """Waits until the file at `path` holds `expected`, or holds a text for which
        `expected` (a function) is true: a write may be caught half done. Returns what it
        holds then, or at the deadline."""
        def read():
            try:
                with open(path, "rb") as f:
                    return f.read().decode("utf-8", "replace")
            except OSError:
                return None

        def done():
            content = read()
            return content is not None and (expected(content) if callable(expected) else content == expected)
        try:
            wait_for(done, timeout, f"{path} to be written")
        except TimeoutError:
            pass
        return read()

    def resize(self, width, height):
        """Resizes the window and waits until the page has laid out and painted at that size."""
        s = self.session
        s.set_window_rect(width, height)

        def settled():
            inner = s.execute("return [window.innerWidth, window.innerHeight]")
            return inner[0] <= width and inner[0] >= width - 40 and inner
        wait_for(settled, PATIENCE, f"the page at {width} px")
        self.painted()

    def painted(self):
        # Two animation frames: the layout of the last change has been painted.
        self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def layout_problems(self):
        return self.session.execute(LAYOUT_PROBLEMS_JS)

    def scroll_to_bottom(self):
        """Scrolls the page to its end; returns how far it scrolled (0 for a page that fits)."""
        s = self.session
        y = s.execute("window.scrollTo(0, document.documentElement.scrollHeight); return window.scrollY")
        self.painted()
        return y

    def scroll_at_rest(self):
        """Waits until the page's scroll position holds still for five frames; returns it."""
        return self.session.execute_async("""
            const done = arguments[arguments.length - 1];
            let last = window.scrollY, still = 0;
            const frame = () => {
                still = window.scrollY === last ? still + 1 : 0;
                last = window.scrollY;
                if (still >= 5) done(last); else requestAnimationFrame(frame);
            };
            requestAnimationFrame(frame);
        """)

    def scroll_end(self):
        """The farthest the page can scroll."""
        return self.session.execute("return document.documentElement.scrollHeight - window.innerHeight")

    def contrast(self):
        """Every contrast measurement of what the page shows now (CONTRAST_JS)."""
        return self.session.execute(CONTRAST_JS)

    def line(self, role):
        """The text of the content area's failure line (role "alert") or busy line ("status")."""
        return self.session.execute(
            "return document.querySelector(`main [role=${arguments[0]}]`)?.textContent ?? null", role)

    def in_view(self, css):
        """Whether the first element of `css` is wholly inside the window, below the sticky bar."""
        return self.session.execute("""
            const el = document.querySelector(arguments[0]);
            if (!el) return false;
            const r = el.getBoundingClientRect();
            const bar = document.querySelector('[data-sticky-bar]')?.getBoundingClientRect();
            const top = bar && bar.height > 0 ? bar.bottom : 0;
            return r.top >= top - 0.5 && r.bottom <= window.innerHeight + 0.5;
        """, css)

    def screenshot(self, name):
        """Saves a screenshot into the --shots folder, when one is given; returns its path."""
        if not OPTIONS.shots:
            return None
        os.makedirs(OPTIONS.shots, exist_ok=True)
        path = os.path.join(OPTIONS.shots, f"{name}.png")
        self.painted()
        self.session.screenshot(path)
        return path


class ScreenTestCase(unittest.TestCase):
    """Starts one copy of the program for the class. `prepare(work)` makes the class's files
    and returns the paths the file dialogs answer (None: the dialogs are shown). `probe`, a
    command and its arguments, skips the class while the host serves no such route. With
    `models` true the program downloads its models from the test hub (--hub, --fixtures),
    started with `hub_args`; `environment()` gives the program's added environment."""

    probe = None
    models = False
    hub_args = ()

    @classmethod
    def prepare(cls, work):
        return None

    @classmethod
    def environment(cls):
        if not cls.models:
            return {}
        if not (OPTIONS.hub and OPTIONS.fixtures):
            raise RuntimeError("this screen's models need --hub and --fixtures")
        cls.hub = TestHub(OPTIONS.hub, OPTIONS.fixtures, cls.work, cls.hub_args)
        # The hub is on the loopback: no proxy of the environment may stand between.
        return {"LEXICONHAVEN_HUB_URL": cls.hub.url, "no_proxy": "*", "NO_PROXY": "*"}

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="lh_ui_e2e_")
        try:
            env = cls.environment()
            cls.window = ProgramWindow(OPTIONS.app, cls.work, cls.prepare(cls.work), env).start()
            cls.s = cls.window.session
            if cls.probe:
                answer = cls.window.invoke(*cls.probe)
                # A host without the service answers the unknown route (status 12): that is a
                # program still being put together, not a failure of this screen.
                if "e" in answer and re.search(r"\b12\b|unimplemented", str(answer["e"]), re.IGNORECASE):
                    raise unittest.SkipTest(f"the program serves no {cls.probe[0]} yet: {answer['e']}")
        except BaseException:
            cls.tearDownClass()  # unittest does not, when set-up fails
            raise

    @classmethod
    def tearDownClass(cls):
        window = getattr(cls, "window", None)
        if window:
            window.stop()
            cls.window = None
        hub = getattr(cls, "hub", None)
        if hub:
            hub.stop()
            cls.hub = None
        shutil.rmtree(cls.work, ignore_errors=True)

    def service_answer(self, command, args):
        answer = self.window.invoke(command, args)
        self.assertNotIn("e", answer, answer)
        return answer["v"]

    def check_layout(self, shot, sizes=((1280, 1024), (900, 1024))):
        """At each window size: nothing overlaps or is cut off, at the top of the page and at
        its end; screenshots of both go to --shots. Returns how far the page scrolled at
        each size, by (width, height)."""
        scrolled = {}
        try:
            for width, height in sizes:
                name = f"{shot}-{width}" if height == 1024 else f"{shot}-{width}x{height}"
                self.window.resize(width, height)
                self.s.execute("window.scrollTo(0, 0)")
                self.assertEqual(self.window.layout_problems(), [], f"at {width} x {height} px")
                self.window.screenshot(name)
                scrolled[width, height] = self.window.scroll_to_bottom()
                if scrolled[width, height]:
                    self.assertEqual(self.window.layout_problems(), [],
                                     f"at {width} x {height} px, scrolled to the end")
                    self.window.screenshot(f"{name}-end")
                self.s.execute("window.scrollTo(0, 0)")
        finally:
            self.window.resize(1280, 1024)
        return scrolled


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--shots", help="a folder for screenshots of the results at 1280 and 900 px")
    parser.add_argument("--hub", help="the test hub program (lh_test_hub), for the screens of the model services")
    parser.add_argument("--fixtures", help="the tiny reference models the test hub serves")
    known, rest = parser.parse_known_args()
    OPTIONS.app, OPTIONS.shots = known.app, known.shots
    OPTIONS.hub, OPTIONS.fixtures = known.hub, known.fixtures
    result = unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    if not result.wasSuccessful():
        return 1
    # Everything skipped: tell CTest so (its SKIP_RETURN_CODE), rather than passing.
    return 77 if result.skipped and len(result.skipped) >= result.testsRun else 0
