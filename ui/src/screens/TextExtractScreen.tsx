import { useState } from "react";
import { Button } from "../components/Button";
import { ButtonRow } from "../components/ButtonRow";
import { CopyButton } from "../components/CopyButton";
import { DownloadButton } from "../components/DownloadButton";
import { ResultHeader } from "../components/ResultHeader";
import { BusyLine, FailureLine } from "../components/RunStatus";
import { ScreenFrame } from "../components/ScreenFrame";
import { ScreenHeading } from "../components/ScreenHeading";
import { saveTextAs } from "../lib/pageOps";
import { useBusy, useRunReport } from "../lib/run";
import { invoke, openDialog } from "../native";
import { rejectionText, type TextDocument } from "../services";

// The pages' texts in page order, one line feed between each two.
export function joinPages(document: TextDocument): string {
  return document.pages.map((page) => page.text).join("\n");
}

export function TextExtractScreen() {
  const [doc, setDoc] = useState<TextDocument | undefined>(undefined);
  const busy = useBusy();
  const report = useRunReport("Text extraction");

  // Several files may be chosen; only the first is extracted. A failed extraction is logged
  // and named in a line above the document shown before, which stays.
  const openFile = async () => {
    const chosen = await openDialog({
      multiple: true,
      filters: [{ name: "Document", extensions: ["pdf"] }],
    });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return;
    report.clear();
    await busy.track(async () => {
      try {
        setDoc(await invoke<TextDocument>("text_extract_service", { path }));
        report.arrived(undefined);
      } catch (error) {
        console.error(error);
        report.arrived(rejectionText(error), `Text extraction of ${path}`);
      }
    });
  };

  const joined = doc ? joinPages(doc) : "";

  return (
    <ScreenFrame className="sm:max-w-2xl">
      <ScreenHeading title="Extract Text" description="Extract text from a PDF file." />
      <ButtonRow>
        <Button onClick={openFile} disabled={busy.busy}>
          Open File
        </Button>
      </ButtonRow>
      <BusyLine since={busy.since} label="Extracting text" />
      {report.failure && <FailureLine ref={report.failureRef} text={report.failure} />}

      {doc && (
        <section className="space-y-4">
          <ResultHeader
            ref={report.headingRef}
            title="Extracted text"
            actions={
              <>
                <DownloadButton onClick={() => saveTextAs("extracted.txt", joined)} />
                <CopyButton text={joined} />
              </>
            }
          />
          <p className="text-sm text-ink">
            The file path was <span className="break-all bg-mono px-1 font-mono">{doc.path}</span>.
          </p>
          <ol className="space-y-4">
            {doc.pages.map((page, index) => (
              <li key={index} className="grid grid-cols-1 items-start gap-2 sm:grid-cols-6 sm:gap-4">
                <span className="text-sm font-semibold text-ink sm:col-span-1">Page {page.number}</span>
                <div className="min-w-0 whitespace-pre-wrap break-words text-sm text-ink sm:col-span-4">{page.text}</div>
                <div className="sm:col-span-1 sm:flex sm:justify-end">
                  <CopyButton text={page.text} />
                </div>
              </li>
            ))}
          </ol>
        </section>
      )}
    </ScreenFrame>
  );
}
