#!/usr/bin/python3
"""End to end: the Transliterate screen in the real window, driven through WebKitWebDriver.

Run under an X server (xvfb-run). Starts the program with its automation switch and a
WebKitWebDriver attached to its inspector; the program's own service host answers the
commands, so this binds the service port 50051 through the program.

  transliterate_e2e.py --app build/app/lexiconhaven [--shots DIR]
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import PATIENCE, Session, WebDriverError  # noqa: E402

SERVICE_PORT = 50051
PAGE = "lexiconhaven://localhost/"
PACK_COLUMNS = ["Original", "armenian", "bulgarian", "greek", "makedonian", "russian", "serbian", "ukranian"]
OPTIONS = argparse.Namespace(app=None, shots=None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service_listening():
    try:
        with socket.create_connection(("::1", SERVICE_PORT), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.2)


class TransliterateInTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()  # unittest does not, when set-up fails
            raise

    @classmethod
    def start(cls):
        if service_listening():
            raise RuntimeError(f"the service port {SERVICE_PORT} is taken before the test starts")
        cls.work = tempfile.mkdtemp(prefix="lh_ui_e2e_")
        cls.stderr_path = os.path.join(cls.work, "app.stderr")
        inspector = free_port()
        driver_port = free_port()
        env = dict(os.environ, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}")
        cls.files = [open(os.path.join(cls.work, "app.stdout"), "w"), open(cls.stderr_path, "w")]
        cls.app = subprocess.Popen([OPTIONS.app, "--automation"], env=env, stdout=cls.files[0], stderr=cls.files[1])
        cls.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{inspector}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def connect():
            if cls.app.poll() is not None:
                raise RuntimeError(f"the program ended with status {cls.app.returncode}: {cls.read_stderr()}")
            try:
                return Session(f"http://127.0.0.1:{driver_port}", {"alwaysMatch": {}}, timeout=10)
            except (OSError, WebDriverError):
                return None
        cls.s = wait_for(connect, PATIENCE, "a WebDriver session on the window")
        # Screens ask for their lists once, on mount: start them only once the host serves.
        wait_for(service_listening, PATIENCE, "the service host")
        s = cls.s
        wait_for(lambda: s.execute("return document.readyState === 'complete' && !!window.__LEXICONHAVEN__"),
                 PATIENCE, "the page")
        answer = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__LEXICONHAVEN__.invoke('list_transliterate_languages', {}).then(v => done({v}), e => done({e}));")
        # A host without the transliteration service answers the unknown route (status 12):
        # that is a program still being put together, not a failure of this screen.
        if "e" in answer and re.search(r"\b12\b|unimplemented", str(answer["e"]), re.IGNORECASE):
            raise unittest.SkipTest(f"the program serves no transliteration yet: {answer['e']}")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "s", None):
            try:
                cls.s.command("DELETE", "/window")
            except (WebDriverError, OSError):
                pass  # the program may end before the driver answers
        for p in (getattr(cls, "app", None), getattr(cls, "driver", None)):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for f in getattr(cls, "files", []):
            f.close()

    @classmethod
    def read_stderr(cls):
        cls.files[1].flush()
        with open(cls.stderr_path) as f:
            return f.read()

    def open_transliterate(self):
        s = self.s
        s.get(PAGE)
        title = s.wait(lambda: s.execute("return document.querySelector('main h1')?.textContent"),
                       what="the home title")
        self.assertEqual(title, "Lexiconhaven")
        self.assertEqual(s.title, "Lexiconhaven")
        s.link("Transliterate").click()
        s.wait(lambda: s.execute("return location.pathname") == "/transliterate", what="the /transliterate route")
        text = s.wait(lambda: (s.find_all("textarea") or [None])[0], what="the text area")
        return text

    def service_answer(self, command, args):
        answer = self.s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__LEXICONHAVEN__.invoke(arguments[0], arguments[1]).then(v => done({v}), e => done({e}));",
            command, args)
        self.assertNotIn("e", answer, answer)
        return answer["v"]

    def test_1_from_latin_shows_every_pack_with_the_services_texts(self):
        s = self.s
        self.open_transliterate().send_keys("Moskva")
        s.button("Transliterate").click()
        table = s.table()
        self.assertEqual(table["head"], PACK_COLUMNS)
        self.assertEqual(len(table["rows"]), 1, table)

        # The cells are the service's own texts, column by column.
        entries = self.service_answer("transliterate_service", {"texts": ["Moskva"]})[0]
        by_language = {e["language"]: e["text"] for e in entries}
        self.assertEqual(table["rows"][0], [by_language[c] for c in PACK_COLUMNS])
        self.assertEqual(by_language["Original"], "Moskva")
        self.assertEqual(by_language["russian"], "Москва")

        if OPTIONS.shots:
            os.makedirs(OPTIONS.shots, exist_ok=True)
            for width in (1280, 900):
                s.set_window_rect(width, 1024)
                # Laid out at the new width and painted: two animation frames later.
                s.wait(lambda: s.execute("return window.innerWidth") == width, what=f"the {width} px layout")
                s.execute_async("const done = arguments[0];"
                                " requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
                s.screenshot(os.path.join(OPTIONS.shots, f"transliterate-{width}.png"))
            s.set_window_rect(1280, 1024)

    def test_2_to_latin_with_russian(self):
        s = self.s
        text = self.open_transliterate()
        s.wait(lambda: s.find_all("#to_latin"), what="the direction choice")[0].click()
        trigger = s.wait(lambda: s.find_xpath("//button[@aria-label='Select From Language' and not(@disabled)]"),
                         what="the language select to be enabled")[0]
        trigger.click()
        s.wait(lambda: s.find_xpath("//*[@role='option'][normalize-space(.)='Russian']"),
               what="the Russian option")[0].click()
        s.wait(lambda: trigger.text == "Russian", what="Russian to be chosen")
        text.send_keys("Москва")
        s.button("Transliterate").click()
        table = s.table()
        self.assertEqual(table["head"], ["Original", "latin"])
        self.assertEqual(table["rows"], [["Москва", "Moskva"]])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--shots", help="a folder for screenshots of the result at 1280 and 900 px")
    known, rest = parser.parse_known_args()
    OPTIONS.app, OPTIONS.shots = known.app, known.shots
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    if not result.wasSuccessful():
        return 1
    # Everything skipped: tell CTest so (its SKIP_RETURN_CODE), rather than passing.
    return 77 if result.skipped and len(result.skipped) >= result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
