#!/usr/bin/python3
"""End to end: the Text Extract screen in the real window with the real text-extraction
service, on PDFs made by mutool.

  text_extract_e2e.py --app build/app/lexiconhaven [--shots DIR]
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_window  # noqa: E402
from program_window import ScreenTestCase  # noqa: E402


def pdf_string(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def make_pdf(path, pages):
    """A PDF with one page per list of lines, written by mutool."""
    sources = []
    for number, lines in enumerate(pages):
        source = f"{path}.page{number}.txt"
        with open(source, "w") as f:
            f.write("%%MediaBox 0 0 612 792\n%%Font F1 Helvetica\nBT /F1 10 Tf 12 TL 40 760 Td\n")
            f.writelines(f"{pdf_string(line)} Tj T*\n" for line in lines)
            f.write("ET\n")
        sources.append(source)
    subprocess.run(["mutool", "create", "-o", path, *sources], check=True, capture_output=True)
    return path


# The second page is long enough that the page scrolls in the window; its lines are long
# enough to wrap in the text column.
THREE_PAGES = [
    ["Lexiconhaven extracts text page by page.", "The first page has two lines."],
    [f"Line {n:02d} of the second page, which is long enough to wrap in a narrow text column."
     for n in range(60)],
    ["The third page.", "It ends here."],
]


class TextExtractInTheWindow(ScreenTestCase):
    probe = ("text_extract_service", {"path": "/nonexistent.pdf"})

    @classmethod
    def prepare(cls, work):
        cls.pdf = make_pdf(os.path.join(work, "three pages.pdf"), THREE_PAGES)
        cls.other = make_pdf(os.path.join(work, "other.pdf"), [["Not this one."]])
        # Both are chosen; the screen takes the first. The scripted save dialog answers the
        # first path as well, so the download writes over the three-page PDF once it is read.
        return [cls.pdf, cls.other]

    def shown_document(self):
        return self.s.wait(lambda: self.s.execute("""
            const items = [...document.querySelectorAll('main ol > li')];
            if (!items.length) return null;
            const path = document.querySelector('main p span.font-mono')?.textContent;
            const sentence = document.querySelector('main section p')?.textContent;
            return {path, sentence, pages: items.map(li => [...li.children].slice(0, 2).map(c => c.textContent))};
        """), timeout=60, what="the extracted pages")

    def test_1_the_first_chosen_pdf_is_extracted_page_by_page(self):
        self.window.open_screen("Text Extract", "/text-extract", "Extract Text")
        self.s.button("Open File").click()
        shown = self.shown_document()

        expected = self.service_answer("text_extract_service", {"path": self.pdf})
        self.assertEqual(shown["path"], self.pdf)
        self.assertEqual(shown["sentence"], f"The file path was {self.pdf}.")
        self.assertEqual([label for label, _ in shown["pages"]], ["Page 0", "Page 1", "Page 2"])
        self.assertEqual([text for _, text in shown["pages"]], [p["text"] for p in expected["pages"]])
        # The texts are the PDF's lines, the first file's and not the second's.
        for lines, (_, text) in zip(THREE_PAGES, shown["pages"]):
            self.assertEqual(text.split("\n")[:len(lines)], lines)
        self.assertNotIn("Not this one.", self.s.execute("return document.querySelector('main').textContent"))

        # Long pages make the page scroll; nothing is cut off or overlaps at either width.
        scrolled = self.check_layout("text-extract")
        self.assertTrue(all(scrolled.values()), scrolled)

    def test_2_the_download_writes_the_joined_text_through_the_save_dialog(self):
        self.assertTrue(self.s.execute("return !!document.querySelector('main ol > li')"), "no document shown")
        expected = "\n".join(p["text"] for p in self.service_answer(
            "text_extract_service", {"path": self.pdf})["pages"])
        self.s.find_xpath("//main//section//button[@aria-label='Download']")[0].click()

        self.assertEqual(self.window.file_content(self.pdf, expected), expected)

    def test_3_a_file_that_is_not_a_pdf_is_named_in_a_line_above_the_document_kept(self):
        s = self.s
        before = self.shown_document()
        # The open dialog answers the same path; it now holds plain text.
        with open(self.pdf, "w") as f:
            f.write("These are notes, not a PDF.\n")
        answer = self.window.invoke("text_extract_service", {"path": self.pdf})
        self.assertIn("e", answer, answer)
        message = re.fullmatch(r'status: \w+ \(\d+\), message: "(.+)"', answer["e"], re.DOTALL).group(1)
        s.button("Open File").click()
        line = s.wait(lambda: self.window.line("alert"), what="the failure line")
        self.assertEqual(line, f"Text extraction of {self.pdf} failed: {message}")
        # Above the document, which stays as it was.
        self.assertEqual(self.shown_document(), before)
        self.assertTrue(s.execute("""
            const line = document.querySelector('main [role=alert]');
            const heading = document.querySelector('main section h2');
            return !!(line.compareDocumentPosition(heading) & Node.DOCUMENT_POSITION_FOLLOWING) &&
                line.getBoundingClientRect().bottom <= heading.getBoundingClientRect().top;
        """))
        self.window.screenshot("failure-text-extract")
        print(f"\nfailure line: {line!r}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(program_window.main())
