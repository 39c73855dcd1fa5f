#!/usr/bin/python3
"""End to end: the Summarization screen in the real window with the real summarization
service, its models downloaded from the test hub (the tiny reference models).

  summarization_e2e.py --app build/app/lexiconhaven --hub build/tools/test-hub/lh_test_hub \\
      --fixtures components/transformers/tests/fixtures [--shots DIR]
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_window  # noqa: E402
from program_window import ScreenTestCase  # noqa: E402


def reference(folder, which):
    """A reference case's text and its summary under the service's settings (three beams)."""
    with open(os.path.join(program_window.OPTIONS.fixtures, folder, "ref.json")) as f:
        case = json.load(f)["cases"][which]
    summary = next(g["text"] for g in case["generate"] if g["name"] == "beam3")
    return case["text"], summary


class SummarizationInTheWindow(ScreenTestCase):
    probe = ("summarization_service", {"text": "", "model": "Bart"})
    models = True

    @classmethod
    def prepare(cls, work):
        # The longer of the BART cases, loaded with "Summarize from File".
        cls.text, cls.summary = reference("bart-large-cnn-tiny", 1)
        cls.text_file = os.path.join(work, "article.txt")
        with open(cls.text_file, "w", encoding="utf-8") as f:
            f.write(cls.text)
        return [cls.text_file]

    def summarize(self, before=None):
        """Presses Summarize; the result line and the bullets once they differ from `before`."""
        s = self.s
        s.button("Summarize").click()
        return s.wait(lambda: s.execute("""
            const list = document.querySelector('main section ul');
            if (!list) return null;
            const shown = {line: list.closest('section').querySelector('p').textContent,
                           bullets: [...list.querySelectorAll(':scope > li')].map(li => li.textContent)};
            return JSON.stringify(shown.bullets) === JSON.stringify(arguments[0]) ? null : shown;
        """, before), timeout=90, what="the summary")

    def check(self, shown, text, model, reference_summary):
        answer = self.service_answer("summarization_service", {"text": text, "model": model})
        # One bullet per piece between the "<n>" markers; the pieces joined again are the summary.
        self.assertEqual(shown["bullets"], answer["summary"].split("<n>"))
        self.assertEqual("<n>".join(shown["bullets"]), reference_summary)
        self.assertEqual(answer["length"], len(text.encode("utf-8")))
        match = re.fullmatch(r"Summarized ([\d,.\u00a0\u202f]+) characters in (\d+ seconds?)?\.", shown["line"])
        self.assertIsNotNone(match, shown["line"])
        self.assertEqual(int(re.sub(r"\D", "", match.group(1))), answer["length"])

    def test_1_a_text_from_a_file_is_summarized_with_bart_as_the_endpoint_and_the_reference_do(self):
        s = self.s
        self.window.open_screen("Summarization", "/summarization", "Summarization")
        s.button("Summarize from File").click()
        s.wait(lambda: s.execute("return document.querySelector('main textarea').value") == self.text,
               what="the file's text in the text area")
        self.assertFalse(s.find_all("main section ul"), "a file only loads; it summarizes nothing")
        shown = self.summarize()
        self.check(shown, self.text, "Bart", self.summary)

    def test_2_another_model_gives_its_own_summary_and_a_long_one_scrolls(self):
        # ProphetNet's reference summary is the longest of the fixtures'.
        text, summary = reference("prophetnet-large-uncased-cnndm-tiny", 1)
        before = self.s.execute("return [...document.querySelectorAll('main section ul > li')].map(li => li.textContent)")
        self.choose_model("ProphetNet")
        self.window.enter_text(text)
        shown = self.summarize(before)
        self.check(shown, text, "ProphetNet", summary)

        # The longest summary fits a 1024 px high window; a lower one must scroll to its end.
        scrolled = self.check_layout("summarization", sizes=((1280, 1024), (900, 1024), (900, 600)))
        self.assertTrue(scrolled[900, 600], scrolled)

    def choose_model(self, model):
        # The model select has no placeholder; it is found by its id.
        s = self.s
        trigger = s.wait(lambda: s.find_all("#model-select"), what="the model select")[0]
        trigger.click()
        s.wait(lambda: s.find_xpath(f"//*[@role='option'][normalize-space(.)='{model}']"),
               what=f"the option {model!r}")[0].click()
        s.wait(lambda: trigger.text == model, what=f"{model!r} to be chosen")


if __name__ == "__main__":
    sys.exit(program_window.main())
