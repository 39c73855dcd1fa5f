#!/usr/bin/python3
"""End to end: the Translation screen in the real window with the real translation service,
its models downloaded from the test hub (the tiny NLLB reference model).

  translation_e2e.py --app build/app/lexiconhaven --hub build/tools/test-hub/lh_test_hub \\
      --fixtures components/transformers/tests/fixtures [--shots DIR]
"""
import csv
import io
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_window  # noqa: E402
from program_window import ScreenTestCase  # noqa: E402

# The reference cases' language codes and the names the screen offers for them.
LANGUAGES = {"eng_Latn": ("eng", "English"), "fra_Latn": ("fra", "French"), "deu_Latn": ("deu", "German"),
             "nld_Latn": ("nld", "Dutch"), "spa_Latn": ("spa", "Spanish")}

# Paragraphs of over 300 characters each, so that every one is a chunk of its own and the
# page scrolls; commas and quotes are what the exported CSV must quote.
PARAGRAPHS = [
    " ".join([sentence] * 6) for sentence in (
        'The "quick" fix, as the team called it, did not work.',
        "The package manager could not find the requested file, so the update stopped.",
        "Every file in the folder was copied, checked, and copied again.",
        "Nobody knew why the server restarted; the logs said nothing at all.",
    )
]


def csv_rows(text):
    try:
        return list(csv.reader(io.StringIO(text, newline="")))
    except csv.Error:
        return None  # caught half written


def reference_cases():
    with open(os.path.join(program_window.OPTIONS.fixtures, "nllb-200-tiny", "ref.json")) as f:
        return json.load(f)["cases"]


class TranslationInTheWindow(ScreenTestCase):
    probe = ("list_translation_languages", {})
    models = True

    @classmethod
    def prepare(cls, work):
        cls.export = os.path.join(work, "translation.csv")
        return [cls.export]  # the save dialog's answer; this screen's text is typed

    def shown(self, source):
        """The result line and the grid's cells once the grid shows `source` in its first cell."""
        return self.s.wait(lambda: self.s.execute("""
            const grid = document.querySelector('[data-testid=translation-grid]');
            const cells = grid ? [...grid.querySelectorAll(':scope > div > div')].map(c => c.textContent) : [];
            if (cells[0] !== arguments[0]) return null;
            const pairs = [];
            for (let i = 0; i < cells.length; i += 2) pairs.push([cells[i], cells[i + 1]]);
            return {line: grid.closest('section').querySelector('p').textContent, pairs};
        """, source), timeout=90, what="the translation of the text")

    def translate(self, text, source, target):
        self.window.enter_text(text)
        self.window.choose("Select From Language", source)
        self.window.choose("Select To Language", target)
        self.s.button("Translate").click()

    def check_line(self, line, length):
        # The count with the locale's grouping; whole seconds, nothing for 0.
        match = re.fullmatch(r"Translated ([\d,.\u00a0\u202f]+) characters in (\d+ seconds?)?\.", line)
        self.assertIsNotNone(match, line)
        self.assertEqual(int(re.sub(r"\D", "", match.group(1))), length)

    def test_1_the_reference_texts_are_translated_as_the_endpoint_and_the_reference_say(self):
        self.window.open_screen("Translation", "/translation", "Translation")
        for case in reference_cases():
            with self.subTest(case["text"]):
                (source, source_name), (target, target_name) = LANGUAGES[case["src_lang"]], LANGUAGES[case["tgt_lang"]]
                self.translate(case["text"], source_name, target_name)
                shown = self.shown(case["text"])

                answer = self.service_answer("translation_service", {"text": case["text"], "from": source, "to": target})
                self.assertEqual(shown["pairs"], [[c["source"], c["translation"]] for c in answer["translations"]])
                # One chunk, translated as the independent implementation translates it.
                self.assertEqual(shown["pairs"], [[case["service_chunks"]["chunks"][0],
                                                   case["service_chunks"]["translation"]]])
                self.assertEqual(answer["length"], len(case["text"].encode("utf-8")))
                self.check_line(shown["line"], answer["length"])

    def test_2_a_long_text_in_chunks_scrolls_and_exports_as_csv(self):
        text = "\n\n".join(PARAGRAPHS)
        self.translate(text, "English", "German")
        shown = self.shown(PARAGRAPHS[0])
        answer = self.service_answer("translation_service", {"text": text, "from": "eng", "to": "deu"})
        chunks = [[c["source"], c["translation"]] for c in answer["translations"]]
        self.assertEqual(shown["pairs"], chunks)
        self.assertEqual([source for source, _ in chunks], PARAGRAPHS)
        self.check_line(shown["line"], len(text.encode("utf-8")))

        # The download icon writes the chunks as CSV through the save dialog.
        self.s.find_xpath("//main//section//button[@aria-label='Download']")[0].click()
        expected = [["source", "translation"], *chunks]
        written = self.window.file_content(self.export, lambda content: csv_rows(content) == expected)
        self.assertIsNotNone(written, "nothing was exported")
        rows = csv_rows(written)
        self.assertEqual(rows[0], ["source", "translation"])
        self.assertEqual(rows[1:], chunks)

        scrolled = self.check_layout("translation")
        self.assertTrue(all(scrolled.values()), scrolled)


if __name__ == "__main__":
    sys.exit(program_window.main())
