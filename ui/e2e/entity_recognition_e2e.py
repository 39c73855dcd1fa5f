#!/usr/bin/python3
"""End to end: the Entity Recognition screen in the real window with the real
entity-recognition service, its model downloaded from the test hub (the tiny XLM-RoBERTa
reference model).

  entity_recognition_e2e.py --app build/app/lexiconhaven --hub build/tools/test-hub/lh_test_hub \\
      --fixtures components/transformers/tests/fixtures [--shots DIR]
"""
import csv
import io
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_window  # noqa: E402
from program_window import ScreenTestCase  # noqa: E402

FIXTURE = "xlm-roberta-large-finetuned-conll03-english-tiny"


def reference_cases():
    with open(os.path.join(program_window.OPTIONS.fixtures, FIXTURE, "ref.json")) as f:
        return json.load(f)["cases"]


def csv_rows(text):
    try:
        return list(csv.reader(io.StringIO(text, newline="")))
    except csv.Error:
        return None  # caught half written


class EntityRecognitionInTheWindow(ScreenTestCase):
    probe = ("list_entity_recognition_languages", {})
    models = True

    @classmethod
    def prepare(cls, work):
        # The open dialog answers this file, the save dialog writes over it.
        cls.text_file = os.path.join(work, "text.txt")
        return [cls.text_file]

    def load(self, text):
        """Writes `text` to the file the open dialog answers and loads it; the table's rows and
        the count once the table shows the first entity of the service's answer for it."""
        with open(self.text_file, "w", encoding="utf-8") as f:
            f.write(text)
        answer = self.service_answer("entity_recognition_service", {"text": text, "language": "eng"})
        self.assertTrue(answer, f"the service found no entity in {text!r}")
        self.s.button("Recognize from File").click()
        expected = [[e["tag"], e["entity"]] for e in answer]

        def read():
            shown = self.s.execute("""
                const table = document.querySelector('main section table');
                if (!table) return null;
                const rows = [...table.querySelectorAll('tbody tr')].map(tr => [...tr.children].map(td => td.textContent));
                const count = table.closest('section').querySelector('p span.font-mono')?.textContent;
                return {head: [...table.querySelectorAll('thead th')].map(th => th.textContent), rows, count};
            """)
            # This text's entities, not those of the text before.
            return shown if shown and [row[:2] for row in shown["rows"]] == expected else None
        shown = self.s.wait(read, timeout=90, what=f"the entities {expected}")
        return shown, answer

    def check_rows(self, shown, answer):
        self.assertEqual(shown["head"], ["Tag", "Entity", "Confidence Score"])
        self.assertEqual(shown["count"], str(len(answer)))
        self.assertEqual([(tag, entity) for tag, entity, _ in shown["rows"]],
                         [(e["tag"], e["entity"]) for e in answer])
        # The score as the script writes the number: read back, it is the very same number.
        self.assertEqual([float(score) for _, _, score in shown["rows"]], [e["score"] for e in answer])

    def test_1_the_reference_text_gives_the_endpoints_and_the_references_entities(self):
        self.window.open_screen("Entity Recognition", "/entity-recognition", "Recognize entities")
        # The first language is chosen once the list arrives.
        self.s.wait(lambda: self.s.find_xpath("//button[@aria-label='Select From Language'][normalize-space(.)='English']"),
                    what="English to be chosen")
        case = reference_cases()[0]
        shown, answer = self.load(case["text"])
        self.check_rows(shown, answer)
        expected = case["word_entities"]
        self.assertEqual([(e["tag"], e["entity"]) for e in answer], [(e["type"], e["text"]) for e in expected])
        for got, want in zip(answer, expected):
            self.assertAlmostEqual(got["score"], want["score"], delta=1e-4 * max(1.0, abs(want["score"])))

    def test_2_a_long_text_scrolls_and_exports_every_entity_as_csv(self):
        # Every reference text, three times over: a table longer than the window.
        text = " ".join(case["text"] for case in reference_cases() * 3)
        shown, answer = self.load(text)
        self.check_rows(shown, answer)
        scrolled = self.check_layout("entity-recognition")
        self.assertTrue(all(scrolled.values()), scrolled)

        # The download icon writes every entity as CSV through the save dialog, the columns in
        # the order the record's keys arrive.
        self.s.find_xpath("//main//section//button[@aria-label='Download']")[0].click()
        written = self.window.file_content(
            self.text_file, lambda content: (csv_rows(content) or [None])[0] == ["entity", "score", "tag"]
            and len(csv_rows(content)) == len(answer) + 1)
        rows = csv_rows(written)
        self.assertEqual(rows[0], ["entity", "score", "tag"])
        self.assertEqual([(entity, float(score), tag) for entity, score, tag in rows[1:]],
                         [(e["entity"], e["score"], e["tag"]) for e in answer])


if __name__ == "__main__":
    sys.exit(program_window.main())
