import { invoke } from "./native";

export interface Language {
  code: string;
  language: string;
}

export interface Transliteration {
  code: string;
  language: string;
  text: string;
}

export type TranslitRow = Transliteration[];

export interface TextPage {
  number: number;
  text: string;
}

export interface TextDocument {
  pages: TextPage[];
  path: string;
}

export interface Entity {
  entity: string;
  score: number | null;
  tag: string;
}

export interface TranslationChunk {
  source: string;
  translation: string;
}

export interface TranslationReply {
  duration: number;
  length: number;
  translations: TranslationChunk[];
}

export interface SummarizationReply {
  duration: number;
  length: number;
  summary: string;
}

export interface LanguageDetectReply {
  duration: number;
  language?: string | null;
  length: number;
}

// What a command call gives a screen: its result, or on a rejection the fallback and the
// rejection's text, so that the screen can say that the call failed.
export interface Outcome<T> {
  value: T;
  failure?: string;
}

// The text of a rejection. A service's error status arrives as
// `status: Internal (13), message: "…"`; its message is the service's own words.
export function rejectionText(error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : JSON.stringify(error);
  const status = /^status: \w+ \(\d+\), message: "([\s\S]+)"$/.exec(text ?? "");
  return status ? status[1] : String(text);
}

// A rejected command is logged and replaced by the screen's fallback, with its text beside it.
async function withFallback<T>(call: () => Promise<T>, fallback: () => T): Promise<Outcome<T>> {
  try {
    return { value: await call() };
  } catch (error) {
    console.error(error);
    return { value: fallback(), failure: rejectionText(error) };
  }
}

// The latin1 pack ("l1") is never offered.
export function listTransliterateLanguages(): Promise<Outcome<Language[]>> {
  return withFallback(
    async () => (await invoke<Language[]>("list_transliterate_languages")).filter((l) => l.code !== "l1"),
    () => [],
  );
}

export function transliterate(texts: string[]): Promise<Outcome<TranslitRow[]>> {
  return withFallback(() => invoke<TranslitRow[]>("transliterate_service", { texts }), () => []);
}

export function transliterateReverse(texts: string[], fromLanguage: string): Promise<Outcome<TranslitRow[]>> {
  return withFallback(
    () => invoke<TranslitRow[]>("transliterate_reverse_service", { texts, fromLanguage }),
    () => [],
  );
}

export function listEntityRecognitionLanguages(): Promise<Outcome<Language[]>> {
  return withFallback(() => invoke<Language[]>("list_entity_recognition_languages"), () => []);
}

export function recognizeEntities(text: string, language: string): Promise<Outcome<Entity[]>> {
  return withFallback(() => invoke<Entity[]>("entity_recognition_service", { text, language }), () => []);
}

export function listTranslationLanguages(): Promise<Outcome<Language[]>> {
  return withFallback(() => invoke<Language[]>("list_translation_languages"), () => []);
}

export function translate(text: string, from: string, to: string): Promise<Outcome<TranslationReply>> {
  return withFallback(
    () => invoke<TranslationReply>("translation_service", { text, from, to }),
    () => ({ translations: [], duration: 0, length: 0 }),
  );
}

export function summarize(text: string, model: string): Promise<Outcome<SummarizationReply>> {
  return withFallback(
    () => invoke<SummarizationReply>("summarization_service", { text, model }),
    () => ({ summary: "", length: 0, duration: 0 }),
  );
}

export function detectLanguage(text: string): Promise<Outcome<LanguageDetectReply>> {
  return withFallback(
    () => invoke<LanguageDetectReply>("detect_language_service", { text }),
    () => ({ duration: 0, length: 0 }),
  );
}
