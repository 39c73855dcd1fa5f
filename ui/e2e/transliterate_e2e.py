#!/usr/bin/python3
"""End to end: the Transliterate screen in the real window, driven through WebKitWebDriver.

  transliterate_e2e.py --app build/app/lexiconhaven [--shots DIR]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_window  # noqa: E402
from program_window import ScreenTestCase  # noqa: E402

PACK_COLUMNS = ["Original", "armenian", "bulgarian", "greek", "makedonian", "russian", "serbian", "ukranian"]


class TransliterateInTheWindow(ScreenTestCase):
    probe = ("list_transliterate_languages", {})

    def open_transliterate(self):
        s = self.s
        self.assertEqual(s.title, "Lexiconhaven")
        self.window.open_screen("Transliterate", "/transliterate", "Transliterations")
        return s.wait(lambda: (s.find_all("textarea") or [None])[0], what="the text area")

    def test_1_from_latin_shows_every_pack_with_the_services_texts(self):
        s = self.s
        self.open_transliterate().send_keys("Moskva")
        s.button("Transliterate").click()
        table = s.table(timeout=60)
        self.assertEqual(table["head"], PACK_COLUMNS)
        self.assertEqual(len(table["rows"]), 1, table)

        # The cells are the service's own texts, column by column.
        entries = self.service_answer("transliterate_service", {"texts": ["Moskva"]})[0]
        by_language = {e["language"]: e["text"] for e in entries}
        self.assertEqual(table["rows"][0], [by_language[c] for c in PACK_COLUMNS])
        self.assertEqual(by_language["Original"], "Moskva")
        self.assertEqual(by_language["russian"], "Москва")

        if program_window.OPTIONS.shots:
            for width in (1280, 900):
                self.window.resize(width, 1024)
                self.window.screenshot(f"transliterate-{width}")
            self.window.resize(1280, 1024)

    def test_2_to_latin_with_russian(self):
        s = self.s
        text = self.open_transliterate()
        s.wait(lambda: s.find_all("#to_latin"), what="the direction choice")[0].click()
        # The select is enabled once To Latin is chosen.
        self.window.choose("Select From Language", "Russian")
        text.send_keys("Москва")
        s.button("Transliterate").click()
        table = s.table(timeout=60)
        self.assertEqual(table["head"], ["Original", "latin"])
        self.assertEqual(table["rows"], [["Москва", "Moskva"]])


if __name__ == "__main__":
    sys.exit(program_window.main())
