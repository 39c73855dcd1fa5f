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

// A rejected command is logged and replaced by the screen's fallback; the user sees no error.
async function withFallback<T>(call: () => Promise<T>, fallback: () => T): Promise<T> {
  try {
    return await call();
  } catch (error) {
    console.error(error);
    return fallback();
  }
}

// The latin1 pack ("l1") is never offered.
export function listTransliterateLanguages(): Promise<Language[]> {
  return withFallback(
    async () => (await invoke<Language[]>("list_transliterate_languages")).filter((l) => l.code !== "l1"),
    () => [],
  );
}

export function transliterate(texts: string[]): Promise<TranslitRow[]> {
  return withFallback(() => invoke<TranslitRow[]>("transliterate_service", { texts }), () => []);
}

export function transliterateReverse(texts: string[], fromLanguage: string): Promise<TranslitRow[]> {
  return withFallback(
    () => invoke<TranslitRow[]>("transliterate_reverse_service", { texts, fromLanguage }),
    () => [],
  );
}

export function listEntityRecognitionLanguages(): Promise<Language[]> {
  return withFallback(() => invoke<Language[]>("list_entity_recognition_languages"), () => []);
}

export function recognizeEntities(text: string, language: string): Promise<Entity[]> {
  return withFallback(() => invoke<Entity[]>("entity_recognition_service", { text, language }), () => []);
}

export function listTranslationLanguages(): Promise<Language[]> {
  return withFallback(() => invoke<Language[]>("list_translation_languages"), () => []);
}

export function translate(text: string, from: string, to: string): Promise<TranslationReply> {
  return withFallback(
    () => invoke<TranslationReply>("translation_service", { text, from, to }),
    () => ({ translations: [], duration: 0, length: 0 }),
  );
}

export function summarize(text: string, model: string): Promise<SummarizationReply> {
  return withFallback(
    () => invoke<SummarizationReply>("summarization_service", { text, model }),
    () => ({ summary: "", length: 0, duration: 0 }),
  );
}

export function detectLanguage(text: string): Promise<LanguageDetectReply> {
  return withFallback(
    () => invoke<LanguageDetectReply>("detect_language_service", { text }),
    () => ({ duration: 0, length: 0 }),
  );
}
