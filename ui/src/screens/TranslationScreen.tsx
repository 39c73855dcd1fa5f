import { useState } from "react";
import { CopyButton } from "../components/CopyButton";
import { DownloadButton } from "../components/DownloadButton";
import { DropdownSelect } from "../components/DropdownSelect";
import { TextToolFrame, TextToolResult } from "../components/TextToolFrame";
import { toCsv, toTsv } from "../lib/csv";
import { formatRunLine } from "../lib/format";
import { loadFileInto, loadTextFromClipboard, type ExportService } from "../lib/pageOps";
import { useBusy, useRunReport } from "../lib/run";
import { useOnMount } from "../lib/useOnMount";
import { FailureLine } from "../components/RunStatus";
import type { Language, Outcome, TranslationReply } from "../services";
import { TranslationGrid } from "./TranslationGrid";

export interface TranslationScreenProps {
  listLanguagesService: () => Promise<Outcome<Language[]>>;
  translationService: (text: string, from: string, to: string) => Promise<Outcome<TranslationReply>>;
  exportService: ExportService;
}

export function TranslationScreen({ listLanguagesService, translationService, exportService }: TranslationScreenProps) {
  const [text, setText] = useState<string | undefined>(undefined);
  const [languages, setLanguages] = useState<Language[]>([]);
  const [source, setSource] = useState<Language | undefined>(undefined);
  const [target, setTarget] = useState<Language | undefined>(undefined);
  const [result, setResult] = useState<TranslationReply | undefined>(undefined);
  const busy = useBusy();
  const report = useRunReport("Translation");

  useOnMount(listLanguagesService, ({ value: list, failure }) => {
    setLanguages(list);
    setSource(list[0]);
    setTarget(list[1]);
    if (failure) report.arrived(failure, "Loading the languages");
  });

  const choose = (set: (language: Language) => void) => (option: string) => {
    const entry = languages.find((l) => l.language === option);
    if (entry) set(entry);
  };

  // A missing text or language hides the result instead of calling the command. A rejection
  // keeps the fallback as the result but shows the failure line in its place.
  const translate = async (input: string | undefined) => {
    report.clear();
    if (!input || !source?.code || !target?.code) {
      setResult(undefined);
      return;
    }
    const { value, failure } = await translationService(input, source.code, target.code);
    setResult(value);
    report.arrived(failure);
  };

  const fromFile = () => loadFileInto(setText);

  // The clipboard's text replaces the text and is translated at once, also when empty.
  const fromClipboard = () =>
    busy.track(async () => {
      const pasted = await loadTextFromClipboard();
      setText(pasted);
      await translate(pasted);
    });

  const names = languages.map((l) => l.language);
  const translations = result?.translations ?? [];

  return (
    <TextToolFrame
      title="Translation"
      description="Translate a file containing text or the contents of the clipboard."
      text={text}
      onTextChange={setText}
      inputs={
        <div className="grid grid-cols-1 gap-4 sm:grid-cols-2">
          <DropdownSelect
            placeholder="Select From Language"
            resettable={false}
            options={names}
            value={source?.language ?? ""}
            onValueChange={choose(setSource)}
          />
          <DropdownSelect
            placeholder="Select To Language"
            resettable={false}
            options={names}
            value={target?.language ?? ""}
            onValueChange={choose(setTarget)}
          />
        </div>
      }
      buttons={[
        ["Translate from Clipboard", fromClipboard, true],
        ["Translate from File", fromFile],
        ["Translate", () => busy.track(() => translate(text)), true],
      ]}
      busy={{ since: busy.since, label: "Translating" }}
    >
      {report.failure ? (
        <FailureLine ref={report.failureRef} text={report.failure} />
      ) : (
        result && (
        <TextToolResult
          ref={report.headingRef}
          title="Translation"
          line={formatRunLine("Translated", result.length, result.duration)}
          actions={
            <>
              <DownloadButton onClick={() => exportService(toCsv(translations))} />
              <CopyButton text={toTsv(translations)} />
            </>
          }
        >
          <TranslationGrid translations={translations} />
        </TextToolResult>
        )
      )}
    </TextToolFrame>
  );
}
