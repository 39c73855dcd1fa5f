#!/usr/bin/python3
"""End to end: the contrast of every control and text on the six screens, measured from the
colours the real window computed (WCAG 2.1 AA: text 4.5 : 1, large text, borders, filled
controls, focus rings and icons 3 : 1), in the states the screens show: at rest, disabled,
hovered, focused, an open select.

  contrast_e2e.py --app build/app/lexiconhaven [--shots DIR]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_window  # noqa: E402
from program_window import ScreenTestCase  # noqa: E402

SCREENS = [
    ("Transliterate", "/transliterate", "Transliterations"),
    ("Text Extract", "/text-extract", "Extract Text"),
    ("Entity Recognition", "/entity-recognition", "Recognize entities"),
    ("Translation", "/translation", "Translation"),
    ("Detect Language", "/detect-language", "Detect Language"),
    ("Summarization", "/summarization", "Summarization"),
]


def report(title, measured):
    """Prints the measurements, the lowest of each kind first."""
    print(f"\n{title}:", file=sys.stderr)
    for m in sorted(measured, key=lambda m: (m["kind"], m["ratio"])):
        print(f"  {m['ratio']:6.2f} : 1 (needs {m['need']})  {m['kind']:<16} {m['fg']} on {m['bg']}  {m['what']}",
              file=sys.stderr)


class ContrastInTheWindow(ScreenTestCase):
    probe = ("list_transliterate_languages", {})

    def measure(self, title, shot=None):
        measured = self.window.contrast()
        report(title, measured)
        if shot:
            self.window.screenshot(shot)
        low = [m for m in measured if m["ratio"] < m["need"]]
        self.assertEqual(low, [], f"{title}: below the WCAG 2.1 AA contrast")
        return measured

    def find(self, measured, kind, what):
        found = [m for m in measured if m["kind"] == kind and what in m["what"]]
        self.assertTrue(found, f"no {kind} measured for {what}")
        return min(m["ratio"] for m in found)

    def test_1_every_screen_at_rest(self):
        for name, href, heading in SCREENS:
            with self.subTest(name):
                self.window.open_screen(name, href, heading)
                # The lists have arrived (the selects show their first choices).
                if name in ("Entity Recognition", "Translation"):
                    self.s.wait(lambda: "English" in self.s.execute(
                        "return document.querySelector('main [role=combobox]').textContent"), what="the languages")
                measured = self.measure(name, f"contrast-{href.strip('/')}")
                if name == "Transliterate":
                    # The figures the issue measured: 1.11, 1.5 and 3.3 before.
                    figures = {
                        "text box border": self.find(measured, "border", "<textarea"),
                        "disabled select border": self.find(measured, "border", "<button disabled> \"Select From Language"),
                        "disabled select text": self.find(measured, "text", "<span> \"Select From Language"),
                        "Clear button text": self.find(measured, "text", "\"Clear\""),
                    }
                    print(f"\nThe issue's three: {figures}", file=sys.stderr)

    def test_2_hovered_focused_and_open(self):
        s = self.s
        self.window.open_screen("Transliterate", "/transliterate", "Transliterations")
        s.find_all("main textarea")[0].click()
        measured = self.measure("Transliterate, text box focused", "contrast-focused")
        self.find(measured, "focus ring", "<textarea")
        for label in ("Clear", "Transliterate"):
            s.hover(s.button(label))
            self.window.painted()
            measured = self.measure(f"Transliterate, {label} hovered")
            self.assertTrue(any("hovered" in m["what"] for m in measured), "the hover did not take")
        s.hover(s.link("Translation"))
        self.window.painted()
        self.measure("Transliterate, a sidebar link hovered", "contrast-hovered-link")

        # The open language select: its options, the highlighted one and the popup's border.
        self.window.open_screen("Translation", "/translation", "Translation")
        s.wait(lambda: "English" in s.execute("return document.querySelector('main [role=combobox]').textContent"),
               what="the languages")
        s.find_xpath("//button[@aria-label='Select From Language']")[0].click()
        s.wait(lambda: s.find_all("[role=option]"), what="the options")
        s.hover(s.find_all("[role=option]")[1])
        self.window.painted()
        measured = self.measure("Translation, the language select open", "contrast-open-select")
        self.assertTrue(any("<div" in m["what"] and m["kind"] == "border" for m in measured), "no popup border")


if __name__ == "__main__":
    sys.exit(program_window.main())
