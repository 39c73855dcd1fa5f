#!/usr/bin/python3
"""End to end: the screens tell what happens to a run, in the real window with the real
services. With the hub stopped and a fresh cache, Translation, Summarization and Entity
Recognition show their failure line with the service's text; on a slow download (the test
hub paced) Summarization's and Translation's busy lines count the seconds, the run buttons
are disabled and more clicks start no second run; at 900 x 600 the result that arrives below
the fold is brought into view.

  run_status_e2e.py --app build/app/lexiconhaven --hub build/tools/test-hub/lh_test_hub \\
      --fixtures components/transformers/tests/fixtures [--shots DIR]
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_window  # noqa: E402
from program_window import PATIENCE, ScreenTestCase  # noqa: E402
from webdriver import WebDriverError, free_port  # noqa: E402

TEXT = "The package manager could not find the requested file, so the update stopped. " * 3


def service_message(rejection):
    """The service's own text inside the bridge's rejection of a failed call."""
    match = re.fullmatch(r'status: \w+ \(\d+\), message: "(.+)"', rejection, re.DOTALL)
    return match.group(1) if match else rejection


class FailuresWithTheHubStopped(ScreenTestCase):
    probe = ("list_translation_languages", {})

    @classmethod
    def environment(cls):
        # A hub address where nothing listens, and a cache that holds nothing yet.
        cls.hub_url = f"http://127.0.0.1:{free_port()}"
        return {"LEXICONHAVEN_HUB_URL": cls.hub_url, "no_proxy": "*", "NO_PROXY": "*"}

    @classmethod
    def prepare(cls, work):
        cls.text_file = os.path.join(work, "text.txt")
        with open(cls.text_file, "w") as f:
            f.write("Angela Merkel met Emmanuel Macron in Paris on Monday.")
        return [cls.text_file]

    def failure_of(self, command, args, operation):
        """The endpoint's rejection of the call, and the line the screen must show for it."""
        answer = self.window.invoke(command, args)
        self.assertIn("e", answer, f"{command} answered {answer} with the hub stopped")
        message = service_message(answer["e"])
        self.assertTrue(message.startswith(f"model file not available: {self.hub_url}/"), message)
        return f"{operation} failed: {message}"

    def line_colour(self):
        """The failure line's colour, as the contrast records write it (#rrggbb)."""
        return self.s.execute("""
            const rgb = getComputedStyle(document.querySelector('main [role=alert]')).color.match(/[\\d.]+/g);
            return '#' + rgb.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
        """)

    def shown_failure(self, expected, shot):
        line = self.s.wait(lambda: self.window.line("alert"), timeout=90, what="the failure line")
        self.window.screenshot(shot)
        # The line's red and its icon are as readable as the rest.
        measured = self.window.contrast()
        self.assertEqual([m for m in measured if m["ratio"] < m["need"]], [])
        red = sorted({(m["kind"], m["ratio"]) for m in measured if m["fg"] == self.line_colour()})
        self.assertTrue(red, "the failure line was not measured")
        print(f"\nfailure line: {line!r}; its contrast: {red}", file=sys.stderr)
        # The connection error says how long the attempt took, which differs
        # between the two calls.
        def steady(text):
            return re.sub(r"after \d+ ms", "after … ms", text)
        self.assertEqual(steady(line), steady(expected))
        return line

    def test_translation(self):
        expected = self.failure_of("translation_service", {"text": TEXT, "from": "eng", "to": "fra"}, "Translation")
        self.window.open_screen("Translation", "/translation", "Translation")
        self.window.enter_text(TEXT)
        self.s.button("Translate").click()
        self.shown_failure(expected, "failure-translation")
        # No empty result dressed as a success.
        self.assertFalse(self.s.find_all("[data-testid=translation-grid]"))
        self.assertNotIn("characters in", self.s.execute("return document.querySelector('main').textContent"))

    def test_summarization(self):
        expected = self.failure_of("summarization_service", {"text": TEXT, "model": "Bart"}, "Summarization")
        self.window.open_screen("Summarization", "/summarization", "Summarization")
        self.window.enter_text(TEXT)
        self.s.button("Summarize").click()
        self.shown_failure(expected, "failure-summarization")
        self.assertFalse(self.s.find_all("main section ul"))

    def test_entity_recognition(self):
        text = "Angela Merkel met Emmanuel Macron in Paris on Monday."
        expected = self.failure_of("entity_recognition_service", {"text": text, "language": "eng"},
                                   "Entity recognition")
        self.window.open_screen("Entity Recognition", "/entity-recognition", "Recognize entities")
        self.s.wait(lambda: self.s.find_xpath(
            "//button[@aria-label='Select From Language'][normalize-space(.)='English']"), what="English chosen")
        self.s.button("Recognize from File").click()
        self.shown_failure(expected, "failure-entity-recognition")
        self.assertFalse(self.s.find_all("main table"))


# The screens whose first run downloads a model: their run buttons, the button that only
# loads a file, the busy line's words, the result, and the service's line for each call.
SLOW_RUNS = [
    {"screen": "Summarization", "route": "/summarization", "heading": "Summarization",
     "run": ("Summarize", "Summarize from Clipboard"), "loads": "Summarize from File", "busy": "Summarizing",
     "result": "main section ul", "request": "Got a request to summarize text."},
    {"screen": "Translation", "route": "/translation", "heading": "Translation",
     "run": ("Translate", "Translate from Clipboard"), "loads": "Translate from File", "busy": "Translating",
     "result": "[data-testid=translation-grid]", "request": "Got a request to translate text."},
]


class SlowDownload(ScreenTestCase):
    """The hub sends 64 KiB a second: the summarization model's files (0.65 MB) take ten
    seconds, the translation model's (1 MB) fifteen."""
    probe = ("list_translation_languages", {})
    models = True
    hub_args = ("--bytes-per-second", str(64 * 1024))

    def enabled(self, label):
        return self.s.button(label).enabled()

    def test_1_the_busy_line_counts_the_buttons_wait_and_one_click_is_one_run(self):
        for case in SLOW_RUNS:
            with self.subTest(case["screen"]):
                self.slow_run(case)

    def slow_run(self, case):
        s = self.s
        run = case["run"][0]
        self.window.open_screen(case["screen"], case["route"], case["heading"])
        # A screen with language selects runs once their lists have arrived.
        s.wait(lambda: all(select.text != select.attribute("aria-label")
                           for select in s.find_all("main [role=combobox]")), what="the selects' first choices")
        self.window.enter_text(TEXT)
        s.button(run).click()
        clicked = time.monotonic()

        # While the model's files come, the line says what runs and for how long, and the
        # run buttons are disabled; "from File" only loads, so it stays.
        first = s.wait(lambda: self.window.line("status"), what="the busy line")
        self.assertRegex(first, rf"^{case['busy']}… \d+ s$")
        for label in case["run"]:
            self.assertFalse(self.enabled(label), f"{label} is enabled while the command runs")
        self.assertTrue(self.enabled(case["loads"]))
        # More clicks on the disabled button start nothing.
        for _ in range(3):
            try:
                s.button(run).click()
            except WebDriverError:
                pass  # a driver may refuse to click a disabled element; either way, no run
        seconds = lambda: int(re.search(r"(\d+) s$", self.window.line("status") or "0 s").group(1))  # noqa: E731
        counted = s.wait(lambda: seconds() >= 3 and seconds(), what="the busy line to count 3 s")
        name = case["screen"].lower()
        self.window.screenshot(f"busy-{name}")
        # The disabled buttons and the busy line are as readable as the rest.
        measured = self.window.contrast()
        self.assertEqual([m for m in measured if m["ratio"] < m["need"]], [])
        disabled = sorted({(m["kind"], m["ratio"]) for m in measured if "disabled" in m["what"]})
        print(f"\n{case['screen']} while busy, the disabled buttons: {disabled}; the busy line: "
              f"{[m['ratio'] for m in measured if case['busy'] in m['what']]}", file=sys.stderr)
        self.assertTrue(disabled, "no disabled button measured")
        print(f"\nbusy line: {first!r}, then {self.window.line('status')!r}", file=sys.stderr)
        self.assertGreaterEqual(counted, 3)

        # The answer ends it: the line goes, the buttons come back, the result is shown.
        s.wait(lambda: s.find_all(case["result"]), timeout=120, what="the result")
        print(f"\nthe result arrived {time.monotonic() - clicked:.1f} s after the click", file=sys.stderr)
        self.assertIsNone(self.window.line("status"))
        for label in case["run"]:
            self.assertTrue(self.enabled(label), f"{label} stays disabled after the result")
        self.window.screenshot(f"busy-{name}-done")
        # One click, one run: the service was asked once.
        runs = self.window.stdout().count(case["request"])
        self.assertEqual(runs, 1, self.window.stdout())

    def test_2_at_900_by_600_the_result_below_the_fold_is_brought_into_view(self):
        # The Transliterate screen's result heading stands below the fold at this size.
        s = self.s
        self.window.open_screen("Transliterate", "/transliterate", "Transliterations")
        self.window.resize(900, 600)
        try:
            s.execute("window.scrollTo(0, 0)")
            self.window.enter_text("Moskva\nKyiv\nErevan\n")
            self.assertTrue(self.window.in_view("main form button:not([aria-label])"), "the buttons are out of sight")
            s.button("Transliterate").click()
            s.wait(lambda: s.find_all("main section h2"), what="the transliterations")
            # The heading comes into view; a smooth scroll takes a moment, and the heading is in
            # view long before it ends, so the page is measured once the scroll has come to rest.
            s.wait(lambda: self.window.in_view("main section h2"), what="the result's heading in view")
            scrolled = self.window.scroll_at_rest()
            self.assertTrue(self.window.in_view("main section h2"), "the heading left the window as the scroll ended")
            top = s.execute("return document.querySelector('main section h2').getBoundingClientRect().top")
            self.window.screenshot("result-in-view-900x600")
            print(f"\nat 900 x 600 the page scrolled {scrolled} px to bring the result's heading into view "
                  f"(its top {top:.0f} px from the window's; the page's end {self.window.scroll_end()} px)",
                  file=sys.stderr)
            self.assertGreater(scrolled, 0, "the result was in sight already: nothing to show here")
        finally:
            self.window.resize(1280, 1024)


if __name__ == "__main__":
    sys.exit(program_window.main())
