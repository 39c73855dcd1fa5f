import { useState } from "react";
import { TextToolFrame, TextToolResult } from "../components/TextToolFrame";
import { formatRunLine } from "../lib/format";
import { loadFileInto, loadTextFromClipboard } from "../lib/pageOps";
import type { LanguageDetectReply } from "../services";

export interface DetectLanguageScreenProps {
  languageDetectionService: (text: string) => Promise<LanguageDetectReply>;
}

export function DetectLanguageScreen({ languageDetectionService }: DetectLanguageScreenProps) {
  const [text, setText] = useState<string | undefined>(undefined);
  const [result, setResult] = useState<LanguageDetectReply | undefined>(undefined);

  const detect = async (input: string | undefined) => {
    if (!input) {
      setResult(undefined);
      return;
    }
    setResult(await languageDetectionService(input));
  };

  const fromFile = () => loadFileInto(setText);

  // Unlike the other text tools, a clipboard without text changes nothing here.
  const fromClipboard = async () => {
    const pasted = await loadTextFromClipboard();
    if (pasted === "") return;
    setText(pasted);
    await detect(pasted);
  };

  return (
    <TextToolFrame
      title="Detect Language"
      description="Detect the language of a file containing text or the contents of the clipboard."
      text={text}
      onTextChange={setText}
      buttons={[
        ["Detect from Clipboard", fromClipboard],
        ["Detect from File", fromFile],
        ["Detect Language", () => detect(text)],
      ]}
    >
      {result && (
        <TextToolResult
          title="Detected Language"
          className="sm:max-w-2xl"
          line={formatRunLine("Analyzed", result.length, result.duration)}
        >
          <p className="text-lg text-ink" data-testid="detected-language">
            {result.language ?? ""}
          </p>
        </TextToolResult>
      )}
    </TextToolFrame>
  );
}
