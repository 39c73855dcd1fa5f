import { useState } from "react";
import { Button } from "../components/Button";
import { ButtonRow } from "../components/ButtonRow";
import { CopyButton } from "../components/CopyButton";
import { DownloadButton } from "../components/DownloadButton";
import { DropdownSelect } from "../components/DropdownSelect";
import { RadioChoice } from "../components/RadioChoice";
import { ResultHeader } from "../components/ResultHeader";
import { ScreenFrame } from "../components/ScreenFrame";
import { BusyLine, FailureLine } from "../components/RunStatus";
import { ScreenHeading } from "../components/ScreenHeading";
import { TextArea } from "../components/TextArea";
import { toCsv, toTsv } from "../lib/csv";
import { capitalize } from "../lib/text";
import { useBusy, useRunReport } from "../lib/run";
import { useOnMount } from "../lib/useOnMount";
import type { ExportService } from "../lib/pageOps";
import type { Language, Outcome, TranslitRow } from "../services";
import { buildColumns, buildRows, splitLines, type Column, type Row } from "./transliterateTable";

export interface TransliterateScreenProps {
  listLanguagesService: () => Promise<Outcome<Language[]>>;
  translitService: (texts: string[]) => Promise<Outcome<TranslitRow[]>>;
  translitReverseService: (texts: string[], fromLanguage: string) => Promise<Outcome<TranslitRow[]>>;
  exportService: ExportService;
}

type Direction = "from_latin" | "to_latin";

const DIRECTIONS = [
  { id: "from_latin", label: "From Latin" },
  { id: "to_latin", label: "To Latin" },
];

export function TransliterateScreen({
  listLanguagesService,
  translitService,
  translitReverseService,
  exportService,
}: TransliterateScreenProps) {
  const [text, setText] = useState<string | undefined>(undefined);
  const [direction, setDirection] = useState<Direction>("from_latin");
  const [languages, setLanguages] = useState<Language[]>([]);
  const [chosen, setChosen] = useState<Language | undefined>(undefined);
  const [columns, setColumns] = useState<Column[]>([]);
  const [rows, setRows] = useState<Row[]>([]);
  const busy = useBusy();
  const report = useRunReport("Transliteration");

  useOnMount(listLanguagesService, ({ value, failure }) => {
    setLanguages(value);
    if (failure) report.arrived(failure, "Loading the languages");
  });

  const chooseLanguage = (option: string) => {
    const entry = languages.find((l) => l.language === option.toLowerCase());
    if (entry) setChosen(entry);
  };

  const run = async () => {
    if (!text) return;
    report.clear();
    const lines = splitLines(text);
    const { value: result, failure } = await busy.track(() =>
      direction === "to_latin" && chosen ? translitReverseService(lines, chosen.language) : translitService(lines),
    );
    setColumns(buildColumns(result));
    setRows(buildRows(result));
    report.arrived(failure);
  };

  const clear = () => {
    setRows([]);
    setText("");
  };

  return (
    <ScreenFrame>
      <form className="space-y-6 sm:max-w-2xl" onSubmit={(e) => e.preventDefault()}>
        <ScreenHeading title="Transliterations" description="Transliterate text into different language alphabets." />
        <h2 className="text-lg font-medium text-ink">Load data</h2>
        <div className="space-y-2">
          <TextArea value={text} onChange={setText} />
          <p className="text-sm text-ink-secondary">
            Copy and paste your data from other applications or websites. Each line will be transliterated.
          </p>
        </div>
        <RadioChoice
          name="Direction"
          options={DIRECTIONS}
          defaultValue="from_latin"
          onValueChange={(id) => setDirection(id === "from_latin" ? "from_latin" : "to_latin")}
        />
        <DropdownSelect
          placeholder="Select From Language"
          resettable={false}
          disabled={direction === "from_latin"}
          options={languages.map((l) => capitalize(l.language))}
          onValueChange={chooseLanguage}
        />
        <ButtonRow>
          <Button intent="secondary" onClick={clear}>
            Clear
          </Button>
          <Button intent="primary" onClick={run} disabled={busy.busy}>
            Transliterate
          </Button>
        </ButtonRow>
        <BusyLine since={busy.since} label="Transliterating" />
      </form>

      {report.failure && <FailureLine ref={report.failureRef} text={report.failure} />}

      {rows.length > 0 && (
        <section className="space-y-4">
          <ResultHeader
            ref={report.headingRef}
            title="Transliterations"
            className="sm:max-w-2xl"
            actions={
              <>
                <DownloadButton onClick={() => exportService(toCsv(rows))} />
                <CopyButton text={toTsv(rows)} />
              </>
            }
          />
          <div className="overflow-x-auto">
            <table className="min-w-full whitespace-nowrap text-left text-sm">
              <thead className="border-b border-edge">
                <tr>
                  {columns.map((column, index) => (
                    <th key={index} scope="col" className="px-3 py-2 font-semibold text-ink">
                      {column.language}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {rows.map((row, index) => (
                  <tr key={index} className="even:bg-sidebar">
                    {columns.map((column, index) => (
                      <td key={index} className="px-3 py-2 text-ink">
                        <span className="inline-flex items-center gap-x-2">
                          <span>{row[column.code] ?? ""}</span>
                          <CopyButton text={row[column.code] ?? ""} />
                        </span>
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </section>
      )}
    </ScreenFrame>
  );
}
