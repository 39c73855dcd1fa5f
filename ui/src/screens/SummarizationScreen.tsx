import { useState } from "react";
import { CopyButton } from "../components/CopyButton";
import { DownloadButton } from "../components/DownloadButton";
import { DropdownSelect } from "../components/DropdownSelect";
import { FieldLabel } from "../components/FieldLabel";
import { TextToolFrame, TextToolResult } from "../components/TextToolFrame";
import { formatRunLine } from "../lib/format";
import { loadFileInto, loadTextFromClipboard, type ExportService } from "../lib/pageOps";
import { useBusy, useRunReport } from "../lib/run";
import { FailureLine } from "../components/RunStatus";
import type { Outcome, SummarizationReply } from "../services";

export interface SummarizationScreenProps {
  summarizationService: (text: string, model: string) => Promise<Outcome<SummarizationReply>>;
  exportService: ExportService;
}

export const SUMMARIZATION_MODELS = ["Bart", "T5", "LongT5", "Pegasus", "ProphetNet"];

// The models mark sentence breaks with "<n>": one bullet per piece, empty pieces kept.
export function summaryBullets(summary: string): string[] {
  return summary.split("<n>");
}

export function SummarizationScreen({ summarizationService, exportService }: SummarizationScreenProps) {
  const [text, setText] = useState<string | undefined>(undefined);
  const [model, setModel] = useState(SUMMARIZATION_MODELS[0]);
  const [result, setResult] = useState<SummarizationReply | undefined>(undefined);
  const busy = useBusy();
  const report = useRunReport("Summarization");

  const summarize = async (input: string | undefined) => {
    report.clear();
    if (!input) {
      setResult(undefined);
      return;
    }
    const { value, failure } = await summarizationService(input, model);
    setResult(value);
    report.arrived(failure);
  };

  const fromFile = () => loadFileInto(setText);

  // The clipboard's text replaces the text and is summarized at once, also when empty.
  const fromClipboard = () =>
    busy.track(async () => {
      const pasted = await loadTextFromClipboard();
      setText(pasted);
      await summarize(pasted);
    });

  const chooseModel = (option: string) => {
    const entry = SUMMARIZATION_MODELS.find((m) => m === option);
    if (entry) setModel(entry);
  };

  const summary = result?.summary ?? "";

  return (
    <TextToolFrame
      title="Summarization"
      description="Summarize a file containing text or the contents of the clipboard."
      text={text}
      onTextChange={setText}
      inputs={
        <div className="space-y-2">
          <FieldLabel htmlFor="model-select">Select Model:</FieldLabel>
          <DropdownSelect
            id="model-select"
            resettable={false}
            options={SUMMARIZATION_MODELS}
            value={model}
            onValueChange={chooseModel}
          />
        </div>
      }
      buttons={[
        ["Summarize from Clipboard", fromClipboard, true],
        ["Summarize from File", fromFile],
        ["Summarize", () => busy.track(() => summarize(text)), true],
      ]}
      busy={{ since: busy.since, label: "Summarizing" }}
    >
      {report.failure ? (
        <FailureLine ref={report.failureRef} text={report.failure} />
      ) : (
        result && (
        <TextToolResult
          ref={report.headingRef}
          title="Summary"
          className="sm:max-w-2xl"
          line={formatRunLine("Summarized", result.length, result.duration ?? 0)}
          actions={
            <>
              <DownloadButton onClick={() => exportService(summary)} />
              <CopyButton text={summary} />
            </>
          }
        >
          <ul className="list-inside list-disc space-y-1 text-ink">
            {summaryBullets(summary).map((piece, index) => (
              <li key={index} className="break-words">
                {piece}
              </li>
            ))}
          </ul>
        </TextToolResult>
        )
      )}
    </TextToolFrame>
  );
}
