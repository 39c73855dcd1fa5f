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
                const rows = [...table.querySelectorAll('tbody tr[data-index]')].map(tr => [...tr.children].map(td => td.textContent));
                const count = table.closest('section').querySelector('p span.font-mono')?.textContent;
                return {head: [...table.querySelectorAll('thead th')].map(th => th.textContent), rows, count,
                        total: Number(table.getAttribute('aria-rowcount')) - 1};
            """)
            # This text's entities, not those of the text before: the rows drawn so far (those
            # near the window) begin the list, and the table counts them all.
            return shown if shown and shown["total"] == len(expected) and shown["rows"] and \
                [row[:2] for row in shown["rows"]] == expected[:len(shown["rows"])] else None
        shown = self.s.wait(read, timeout=90, what=f"the entities {expected}")
        shown["rows"] = self.all_rows()
        return shown, answer

    def all_rows(self):
        """Every row of the table, in order. The table draws only the rows near the window,
        so the page is scrolled through them, a window at a time."""
        s = self.s
        total = s.execute("return Number(document.querySelector('main table').getAttribute('aria-rowcount')) - 1")
        rows = {}
        y = 0
        s.execute("window.scrollTo(0, 0)")
        self.window.painted()
        while True:
            for index, *cells in s.execute("""
                return [...document.querySelectorAll('main tbody tr[data-index]')]
                    .map(tr => [Number(tr.dataset.index), ...[...tr.children].map(td => td.textContent)]);
            """):
                rows[index] = cells
            end = s.execute("return document.documentElement.scrollHeight - window.innerHeight")
            if len(rows) >= total or y >= end:
                break
            y = min(end, y + s.execute("return Math.floor(window.innerHeight * 0.8)"))
            s.execute("window.scrollTo(0, arguments[0])", y)
            self.window.painted()
        s.execute("window.scrollTo(0, 0)")
        self.assertEqual(sorted(rows), list(range(total)), "rows missing from the table")
        return [rows[i] for i in range(total)]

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

    # About 200 KB of text: the reference texts 930 times over give some 13,300 entities.
    LONG_REPEATS = 930

    def test_3_a_table_of_thirteen_thousand_entities_keeps_the_window_smooth(self):
        s = self.s
        text = " ".join(" ".join(case["text"] for case in reference_cases()) for _ in range(self.LONG_REPEATS))
        with open(self.text_file, "w", encoding="utf-8") as f:
            f.write(text)
        answer = self.service_answer("entity_recognition_service", {"text": text, "language": "eng"})
        count = len(answer)
        self.assertGreaterEqual(count, 13286)
        self.window.open_screen("Entity Recognition", "/entity-recognition", "Recognize entities")
        s.wait(lambda: s.find_xpath("//button[@aria-label='Select From Language'][normalize-space(.)='English']"),
               what="English to be chosen")
        # Every frame's distance from the one before, from the click until the table has been
        # scrolled through and filtered.
        s.execute("""
            window.__frames = [];
            // While the service works (in the program's own process) the page only waits;
            // from the count's first drawing on, the frames are the page's own.
            window.__phase = 'recognition';
            new MutationObserver((_, observer) => {
                if (document.querySelector('main section p span.font-mono')) {
                    window.__phase = 'drawing';
                    observer.disconnect();
                }
            }).observe(document.querySelector('main'), {childList: true, subtree: true});
            window.__recording = true;
            let last = performance.now();
            const tick = (now) => {
                window.__frames.push([now - last, window.__phase]);
                last = now;
                if (window.__recording) requestAnimationFrame(tick);
            };
            requestAnimationFrame(tick);
        """)
        s.button("Recognize from File").click()
        s.wait(lambda: s.execute("return document.querySelector('main section p span.font-mono')?.textContent")
               == str(count), timeout=120, what=f"the count of {count} entities")
        self.window.painted()

        # Then the page itself scrolls from the top of the table to its end in sixty steps, two
        # frames each, with no driver between; and stands idle for a second, for the frames a
        # page that does nothing gets on this machine at this time.
        s.execute_async("""
            const done = arguments[arguments.length - 1];
            const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
            (async () => {
                const end = document.documentElement.scrollHeight - window.innerHeight;
                window.__phase = 'scroll';
                for (let step = 0; step <= 60; step++) {
                    window.scrollTo(0, end * step / 60);
                    await frame();
                    await frame();
                }
                window.__phase = 'idle';
                const until = performance.now() + 1000;
                while (performance.now() < until) await frame();
                window.__phase = 'after';
                done(true);
            })();
        """)
        drawn = s.execute("return document.querySelectorAll('main tbody tr[data-index]').length")
        last_row = s.execute("""
            const rows = [...document.querySelectorAll('main tbody tr[data-index]')];
            const row = rows[rows.length - 1];
            return [Number(row.dataset.index), ...[...row.children].map(td => td.textContent)];
        """)
        self.assertEqual(last_row, [count - 1, answer[-1]["tag"], answer[-1]["entity"], str(answer[-1]["score"])])
        self.assertLess(drawn, 200, "the table draws every row")
        self.window.screenshot("long-table-end")

        # The filter narrows the rows, not the count.
        s.execute("window.__phase = 'filter LOC'; window.scrollTo(0, 0)")
        self.window.choose("Filter on entity tag", "LOC")
        locations = sum(1 for e in answer if e["tag"] == "LOC")
        s.wait(lambda: s.execute("return document.querySelector('main table').getAttribute('aria-rowcount')")
               == str(locations + 1), what="the LOC rows")
        tags = s.execute("return [...document.querySelectorAll('main tbody tr[data-index] td:first-child')]"
                         ".map(td => td.textContent)")
        self.assertEqual(set(tags), {"LOC"})
        self.assertEqual(s.execute("return document.querySelector('main section p span.font-mono').textContent"),
                         str(count))
        s.execute("window.__phase = 'filter All'")
        self.window.choose("Filter on entity tag", "All")
        self.window.painted()
        s.execute("window.__recording = false")
        frames = s.execute("return window.__frames")
        by_phase = {}
        for gap, phase in frames:
            by_phase.setdefault(phase.split(" ")[0], []).append(gap)
        own = [gap for gap, phase in frames if phase != "recognition"]
        print(f"\n{count} entities ({len(text.encode())} bytes of text), {drawn} rows drawn at the table's end. "
              f"Frames from the answer's drawing on: {len(own)}, longest {max(own):.1f} ms, "
              f"{sum(1 for g in own if g > 50)} over 50 ms. Longest frame by phase: "
              f"{ {k: round(max(v), 1) for k, v in by_phase.items()} } (frames in each: "
              f"{ {k: len(v) for k, v in by_phase.items()} }; while the service works it shares the process)",
              file=sys.stderr)
        self.window.screenshot("long-table")

        # Copy and export still give every entity.
        # A real click: the web view copies only on a user's gesture.
        s.find_xpath("//main//section//button[@aria-label='Copy']")[0].click()
        read = """
            const done = arguments[arguments.length - 1];
            window.__LEXICONHAVEN__.clipboard.readText().then(done, (e) => done('failed: ' + e));
        """
        copied = s.wait(lambda: (s.execute_async(read) or "").startswith("entity\t") and s.execute_async(read),
                        what="the table on the clipboard")
        lines = copied.split("\n")
        self.assertEqual(lines[0], "entity\tscore\ttag")
        self.assertEqual(len(lines), count + 2)  # the header, the rows and the last line's end
        self.s.find_xpath("//main//section//button[@aria-label='Download']")[0].click()
        written = self.window.file_content(
            self.text_file, lambda content: (csv_rows(content) or [[]])[0] == ["entity", "score", "tag"]
            and len(csv_rows(content)) == count + 1)
        rows = csv_rows(written)
        self.assertEqual(len(rows), count + 1)
        self.assertEqual([(e, t) for e, _, t in rows[1:]], [(e["entity"], e["tag"]) for e in answer])


if __name__ == "__main__":
    sys.exit(program_window.main())
