import { useEffect, useMemo, useState } from "react";
import { Button } from "../components/Button";
import { ButtonRow } from "../components/ButtonRow";
import { CopyButton } from "../components/CopyButton";
import { DownloadButton } from "../components/DownloadButton";
import { DropdownSelect, RESET_OPTION } from "../components/DropdownSelect";
import { ScreenFrame } from "../components/ScreenFrame";
import { ResultHeading } from "../components/ResultHeader";
import { BusyLine, FailureLine } from "../components/RunStatus";
import { ScreenHeading } from "../components/ScreenHeading";
import { toCsv, toTsv } from "../lib/csv";
import { loadFileInto, loadTextFromClipboard, type ExportService } from "../lib/pageOps";
import { useBusy, useRunReport } from "../lib/run";
import { useOnMount } from "../lib/useOnMount";
import type { Entity, Language, Outcome } from "../services";
import { EntityTable } from "./EntityTable";

export interface EntityRecognitionScreenProps {
  listLanguagesService: () => Promise<Outcome<Language[]>>;
  recognizeEntitiesService: (text: string, language: string) => Promise<Outcome<Entity[]>>;
  exportService: ExportService;
}

export const ENTITY_TAGS = ["PER", "LOC", "ORG", "MISC"];

export function EntityRecognitionScreen({
  listLanguagesService,
  recognizeEntitiesService,
  exportService,
}: EntityRecognitionScreenProps) {
  const [text, setText] = useState<string | undefined>(undefined);
  const [languages, setLanguages] = useState<Language[]>([]);
  const [chosen, setChosen] = useState<Language | undefined>(undefined);
  const [result, setResult] = useState<Entity[] | undefined>(undefined);
  const [filter, setFilter] = useState(RESET_OPTION);
  // Counts the loads of a text whose recognition failed: loading it again retries.
  const [retry, setRetry] = useState(0);
  const busy = useBusy();
  const report = useRunReport("Entity recognition");
  const { track } = busy;
  const { clear, arrived } = report;

  useOnMount(listLanguagesService, ({ value: list, failure }) => {
    setLanguages(list);
    setChosen(list[0]);
    if (failure) arrived(failure, "Loading the languages");
  });

  // There is no button: a new text or a new language starts a recognition. The same text
  // loaded again is no change, so it is not recognised again, unless its recognition
  // failed. While one runs, the buttons and the language select (each of which would
  // start another) are disabled.
  useEffect(() => {
    clear();
    if (text && chosen?.code) {
      track(() => recognizeEntitiesService(text, chosen.code)).then(({ value, failure }) => {
        setResult(value);
        arrived(failure);
      });
    } else {
      setResult(undefined);
    }
  }, [text, chosen, retry, recognizeEntitiesService, track, clear, arrived]);

  const all = useMemo(() => result ?? [], [result]);
  const shown = useMemo(
    () => (filter === RESET_OPTION ? all : all.filter((entity) => entity.tag === filter)),
    [all, filter],
  );

  const chooseLanguage = (option: string) => {
    const entry = languages.find((l) => l.language === option);
    if (entry) setChosen(entry);
  };

  const load = (next: string) => {
    if (next === text && report.failure) setRetry((n) => n + 1);
    setText(next);
  };

  const fromFile = () => loadFileInto(load);

  const fromClipboard = async () => load(await loadTextFromClipboard());

  return (
    <ScreenFrame>
      <div className="space-y-6 sm:max-w-2xl">
        <ScreenHeading
          title="Recognize entities"
          description="Recognize entities from a file containing text or the contents of the clipboard."
        />
        <DropdownSelect
          placeholder="Select From Language"
          resettable={false}
          options={languages.map((l) => l.language)}
          value={chosen?.language ?? ""}
          onValueChange={chooseLanguage}
          disabled={busy.busy}
        />
        <ButtonRow>
          <Button onClick={fromClipboard} disabled={busy.busy}>
            Recognize from Clipboard
          </Button>
          <Button onClick={fromFile} disabled={busy.busy}>
            Recognize from File
          </Button>
        </ButtonRow>
      </div>

      <BusyLine since={busy.since} label="Recognizing entities" />
      {report.failure && <FailureLine ref={report.failureRef} text={report.failure} />}

      {all.length > 0 && (
        <section className="space-y-4">
          <div className="sm:max-w-2xl">
            <ResultHeading ref={report.headingRef} title="Recognized Entities" />
            <p className="mt-1 text-sm text-ink">
              Recognized <span className="bg-mono px-1 font-mono">{all.length}</span> entities
            </p>
          </div>
          <div className="flex items-center justify-between gap-x-4 sm:max-w-2xl">
            <div className="w-full max-w-xs">
              <DropdownSelect
                placeholder="Filter on entity tag"
                options={ENTITY_TAGS}
                value={filter}
                onValueChange={setFilter}
              />
            </div>
            <div className="flex shrink-0 items-center gap-x-3">
              <DownloadButton onClick={() => exportService(toCsv(all))} />
              <CopyButton text={() => toTsv(all)} />
            </div>
          </div>
          <EntityTable entities={shown} />
        </section>
      )}
    </ScreenFrame>
  );
}
