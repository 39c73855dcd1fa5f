import type { TranslationChunk } from "../services";

// Each chunk's source beside its translation: one column, two from 768 px.
export function TranslationGrid({ translations }: { translations: TranslationChunk[] }) {
  return (
    <div className="grid grid-cols-1 gap-x-4 gap-y-2 md:grid-cols-2" data-testid="translation-grid">
      {translations.map((chunk, index) => (
        <div key={index} className="contents">
          <div className="min-w-0 whitespace-pre-wrap break-words text-ink">{chunk.source}</div>
          <div className="min-w-0 whitespace-pre-wrap break-words text-ink">{chunk.translation}</div>
        </div>
      ))}
    </div>
  );
}
