#!/usr/bin/python3
"""End to end: the Detect Language screen in the real window with the real detector.

  detect_language_e2e.py --app build/app/lexiconhaven [--shots DIR]
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_window  # noqa: E402
from program_window import ScreenTestCase  # noqa: E402

# Long enough that the text area scrolls.
GERMAN = "\n".join([
    "Die Sonne schien über den Feldern, und die Kinder spielten fröhlich im Garten hinter dem Haus.",
    "Am Nachmittag fuhren wir mit dem Fahrrad zum See, wo das Wasser ruhig und klar war.",
    "Später haben wir gemeinsam gegessen und über die Pläne für den nächsten Urlaub gesprochen.",
    "Meine Großmutter erzählte Geschichten aus ihrer Jugend, als es noch keine Fernseher gab.",
    "Wir hörten zu, bis es dunkel wurde und die ersten Sterne am Himmel erschienen.",
    "Danach gingen alle müde, aber zufrieden ins Bett.",
    "Am nächsten Morgen regnete es, deshalb blieben wir zu Hause und lasen Bücher.",
    "Der Hund schlief den ganzen Tag neben dem warmen Ofen in der Küche.",
    "Gegen Abend hörte der Regen auf, und wir gingen noch einmal spazieren.",
    "Die Luft roch frisch nach nassem Gras und Blumen.",
])


class DetectLanguageInTheWindow(ScreenTestCase):
    probe = ("detect_language_service", {"text": "probe"})

    @classmethod
    def prepare(cls, work):
        cls.text_file = os.path.join(work, "german.txt")
        with open(cls.text_file, "w", encoding="utf-8") as f:
            f.write(GERMAN)
        return [cls.text_file]

    def detect(self, before=""):
        """Presses Detect Language; the language and result line shown once it differs from `before`."""
        s = self.s
        s.button("Detect Language").click()
        return s.wait(lambda: s.execute("""
            const p = document.querySelector('[data-testid=detected-language]');
            if (!p || !p.textContent || p.textContent === arguments[0]) return null;
            return {language: p.textContent, line: p.closest('section').querySelector('p').textContent};
        """, before), timeout=60, what="the detected language")

    def test_a_german_text_from_a_file_is_detected_as_deu(self):
        s = self.s
        self.window.open_screen("Detect Language", "/detect-language", "Detect Language")
        s.button("Detect from File").click()
        s.wait(lambda: s.execute("return document.querySelector('main textarea').value") == GERMAN,
               what="the file's text in the text area")
        shown = self.detect()

        expected = self.service_answer("detect_language_service", {"text": GERMAN})
        self.assertEqual(expected["language"], "deu")
        self.assertEqual(shown["language"], "deu")
        # The count is the text's UTF-8 length, with the locale's grouping; the duration
        # is whole seconds, empty for 0.
        self.assertEqual(expected["length"], len(GERMAN.encode("utf-8")))
        match = re.fullmatch(r"Analyzed ([\d,.\u00a0\u202f]+) characters in (\d+ seconds?)?\.", shown["line"])
        self.assertIsNotNone(match, shown["line"])
        self.assertEqual(int(re.sub(r"\D", "", match.group(1))), expected["length"])

        self.check_layout("detect-language")

    def test_b_a_typed_english_text_replaces_the_result(self):
        text = "The weather was lovely this morning, so we walked along the river to the old bridge."
        self.window.enter_text(text)
        shown = self.detect(before="deu")
        self.assertEqual(self.service_answer("detect_language_service", {"text": text})["language"], "eng")
        self.assertEqual(shown["language"], "eng")


if __name__ == "__main__":
    sys.exit(program_window.main())
