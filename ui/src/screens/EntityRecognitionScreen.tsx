import { useEffect, useState } from "react";
import { Button } from "../components/Button";
import { ButtonRow } from "../components/ButtonRow";
import { CopyButton } from "../components/CopyButton";
import { DownloadButton } from "../components/DownloadButton";
import { DropdownSelect, RESET_OPTION } from "../components/DropdownSelect";
import { ScreenFrame } from "../components/ScreenFrame";
import { ScreenHeading } from "../components/ScreenHeading";
import { toCsv, toTsv } from "../lib/csv";
import { loadFileInto, loadTextFromClipboard, type ExportService } from "../lib/pageOps";
import { useOnMount } from "../lib/useOnMount";
import type { Entity, Language } from "../services";

export interface EntityRecognitionScreenProps {
  listLanguagesService: () => Promise<Language[]>;
  recognizeEntitiesService: (text: string, language: string) => Promise<Entity[]>;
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

  useOnMount(listLanguagesService, (list) => {
    setLanguages(list);
    setChosen(list[0]);
  });

  // There is no button: a new text or a new language starts a recognition. The same text
  // loaded again is no change, so it is not recognised again.
  useEffect(() => {
    if (text && chosen?.code) {
      recognizeEntitiesService(text, chosen.code).then(setResult);
    } else {
      setResult(undefined);
    }
  }, [text, chosen, recognizeEntitiesService]);

  const all = result ?? [];
  const shown = filter === RESET_OPTION ? all : all.filter((entity) => entity.tag === filter);

  const chooseLanguage = (option: string) => {
    const entry = languages.find((l) => l.language === option);
    if (entry) setChosen(entry);
  };

  const fromFile = () => loadFileInto(setText);

  const fromClipboard = async () => setText(await loadTextFromClipboard());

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
        />
        <ButtonRow>
          <Button onClick={fromClipboard}>Recognize from Clipboard</Button>
          <Button onClick={fromFile}>Recognize from File</Button>
        </ButtonRow>
      </div>

      {all.length > 0 && (
        <section className="space-y-4">
          <div className="sm:max-w-2xl">
            <h2 className="text-lg font-medium text-ink">Recognized Entities</h2>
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
              <CopyButton text={toTsv(all)} />
            </div>
          </div>
          <div className="overflow-x-auto">
            <table className="min-w-full text-left text-sm">
              <thead className="border-b border-line">
                <tr>
                  <th scope="col" className="px-3 py-2 font-semibold text-ink">
                    Tag
                  </th>
                  <th scope="col" className="px-3 py-2 font-semibold text-ink">
                    Entity
                  </th>
                  <th scope="col" className="px-3 py-2 font-semibold text-ink">
                    Confidence Score
                  </th>
                </tr>
              </thead>
              <tbody>
                {shown.map((entity, index) => (
                  <tr key={index} className="even:bg-sidebar">
                    <td className="whitespace-nowrap px-3 py-2 text-ink">{entity.tag}</td>
                    <td className="px-3 py-2 text-ink">
                      <span className="inline-flex items-center gap-x-2">
                        <span>{entity.entity}</span>
                        <CopyButton text={entity.entity} />
                      </span>
                    </td>
                    <td className="px-3 py-2 text-ink">{entity.score}</td>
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
