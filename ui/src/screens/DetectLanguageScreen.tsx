import { useState } from "react";
import { TextToolFrame, TextToolResult } from "../components/TextToolFrame";
import { formatRunLine } from "../lib/format";
import { loadFileInto, loadTextFromClipboard } from "../lib/pageOps";
import { useBusy, useRunReport } from "../lib/run";
import { FailureLine } from "../components/RunStatus";
import type { LanguageDetectReply, Outcome } from "../services";

export interface DetectLanguageScreenProps {
  languageDetectionService: (text: string) => Promise<Outcome<LanguageDetectReply>>;
}

export function DetectLanguageScreen({ languageDetectionService }: DetectLanguageScreenProps) {
  const [text, setText] = useState<string | undefined>(undefined);
  const [result, setResult] = useState<LanguageDetectReply | undefined>(undefined);
  const busy = useBusy();
  const report = useRunReport("Language detection");

  const detect = async (input: string | undefined) => {
    report.clear();
    if (!input) {
      setResult(undefined);
      return;
    }
    const { value, failure } = await languageDetectionService(input);
    setResult(value);
    report.arrived(failure);
  };

  const fromFile = () => loadFileInto(setText);

  // Unlike the other text tools, a clipboard without text changes nothing here.
  const fromClipboard = () =>
    busy.track(async () => {
      const pasted = await loadTextFromClipboard();
      if (pasted === "") return;
      setText(pasted);
      await detect(pasted);
    });

  return (
    <TextToolFrame
      title="Detect Language"
      description="Detect the language of a file containing text or the contents of the clipboard."
      text={text}
      onTextChange={setText}
      buttons={[
        ["Detect from Clipboard", fromClipboard, true],
        ["Detect from File", fromFile],
        ["Detect Language", () => busy.track(() => detect(text)), true],
      ]}
      busy={{ since: busy.since, label: "Detecting the language" }}
    >
      {report.failure ? (
        <FailureLine ref={report.failureRef} text={report.failure} />
      ) : (
        result && (
        <TextToolResult
          ref={report.headingRef}
          title="Detected Language"
          className="sm:max-w-2xl"
          line={formatRunLine("Analyzed", result.length, result.duration)}
        >
          <p className="text-lg text-ink" data-testid="detected-language">
            {result.language ?? ""}
          </p>
        </TextToolResult>
        )
      )}
    </TextToolFrame>
  );
}
