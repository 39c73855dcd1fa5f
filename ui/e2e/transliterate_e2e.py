"""End to end: the real window under Xvfb, driven through WebKitWebDriver.

Environment:
  LH_E2E_BINARY   the program to drive (it must accept the automation switch, LH_E2E_ARGS)
  LH_E2E_ARGS     its arguments, space-separated (default: --automation)
  LH_E2E_URL      where the page starts (default: lexiconhaven://localhost/)
  LH_E2E_SHOTS    optional folder for screenshots of the result at 1280 and 900 px
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Session  # noqa: E402

PACK_COLUMNS = ["Original", "armenian", "bulgarian", "greek", "makedonian", "russian", "serbian", "ukranian"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise RuntimeError("no free X display")


class TransliterateEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        binary = os.environ.get("LH_E2E_BINARY")
        if not binary:
            raise unittest.SkipTest("LH_E2E_BINARY is not set")
        cls.start_url = os.environ.get("LH_E2E_URL", "lexiconhaven://localhost/")
        cls.procs = []
        cls.files = []
        cls.logs = tempfile.mkdtemp(prefix="lh-e2e-")
        display = os.environ.get("DISPLAY")
        if not display or os.environ.get("LH_E2E_OWN_DISPLAY", "1") == "1":
            n = free_display()
            cls._spawn(["Xvfb", f":{n}", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"], "xvfb.log")
            display = f":{n}"
            deadline = time.monotonic() + 10
            while not os.path.exists(f"/tmp/.X11-unix/X{n}"):
                if time.monotonic() > deadline:
                    raise RuntimeError("Xvfb did not start")
                time.sleep(0.05)
        cls.env = dict(os.environ, DISPLAY=display)
        port = free_port()
        cls._spawn(["WebKitWebDriver", f"--port={port}"], "webdriver.log")
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 15
        while True:
            try:
                urllib.request.urlopen(url + "/status", timeout=1).read()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        args = os.environ.get("LH_E2E_ARGS", "--automation").split()
        cls.s = Session(url, {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}})

    @classmethod
    def _spawn(cls, argv, log):
        out = open(os.path.join(cls.logs, log), "wb")
        cls.files.append(out)
        cls.procs.append(subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                          env=getattr(cls, "env", os.environ)))

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "s"):
            cls.s.quit()
        for p in reversed(getattr(cls, "procs", [])):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for f in getattr(cls, "files", []):
            f.close()
        if os.environ.get("LH_E2E_KEEP_LOGS"):
            print("e2e logs in", cls.logs, file=sys.stderr)
        else:
            shutil.rmtree(getattr(cls, "logs", ""), ignore_errors=True)

    def open_transliterate(self):
        s = self.s
        s.set_window_rect(1280, 1024)
        s.get(self.start_url)
        title = s.wait(lambda: s.execute("return document.querySelector('main h1')?.textContent"), what="home title")
        self.assertEqual(title, "Lexiconhaven")
        s.link("Transliterate").click()
        s.wait(lambda: s.current_url.endswith("/transliterate"), what="the /transliterate route")
        return s.wait(lambda: (s.find_all("textarea") or [None])[0], what="the text area")

    def test_1_from_latin_shows_every_pack(self):
        s = self.s
        text = self.open_transliterate()
        text.send_keys("Moskva")
        s.button("Transliterate").click()
        table = s.table(timeout=60)
        self.assertEqual(table["head"], PACK_COLUMNS)
        self.assertEqual(len(table["rows"]), 1)
        row = dict(zip(table["head"], table["rows"][0]))
        self.assertEqual(row["Original"], "Moskva")
        self.assertEqual(row["russian"], "Москва")
        for pack in PACK_COLUMNS[1:]:
            self.assertTrue(row[pack], f"{pack} is empty")
        shots = os.environ.get("LH_E2E_SHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
            time.sleep(0.5)
            s.screenshot(os.path.join(shots, "transliterate-1280.png"))
            s.set_window_rect(900, 1024)
            time.sleep(0.5)
            s.screenshot(os.path.join(shots, "transliterate-900.png"))

    def test_2_to_latin_with_russian(self):
        s = self.s
        text = self.open_transliterate()
        s.wait(lambda: s.find_all("#to_latin"), what="the direction choice")[0].click()
        trigger = s.wait(lambda: s.find_xpath("//button[@aria-label='Select From Language' and not(@disabled)]"),
                         what="the language select to be enabled")[0]
        trigger.click()
        option = s.wait(lambda: s.find_xpath("//*[@role='option'][normalize-space(.)='Russian']"),
                        what="the Russian option")[0]
        option.click()
        s.wait(lambda: trigger.text == "Russian", what="Russian chosen")
        text.send_keys("Москва")
        s.button("Transliterate").click()
        table = s.table(timeout=60)
        self.assertEqual(table["head"], ["Original", "latin"])
        self.assertEqual(table["rows"], [["Москва", "Moskva"]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
