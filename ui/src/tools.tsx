import type { ComponentType } from "react";
import { exportService } from "./lib/pageOps";
import { DetectLanguageScreen } from "./screens/DetectLanguageScreen";
import { EntityRecognitionScreen } from "./screens/EntityRecognitionScreen";
import { SummarizationScreen } from "./screens/SummarizationScreen";
import { TextExtractScreen } from "./screens/TextExtractScreen";
import { TranslationScreen } from "./screens/TranslationScreen";
import { TransliterateScreen } from "./screens/TransliterateScreen";
import {
  detectLanguage,
  listEntityRecognitionLanguages,
  listTranslationLanguages,
  listTransliterateLanguages,
  recognizeEntities,
  summarize,
  translate,
  transliterate,
  transliterateReverse,
} from "./services";

export interface Tool {
  name: string;
  href: string;
  App: ComponentType;
}

function Transliterate() {
  return (
    <TransliterateScreen
      listLanguagesService={listTransliterateLanguages}
      translitService={transliterate}
      translitReverseService={transliterateReverse}
      exportService={exportService}
    />
  );
}

function EntityRecognition() {
  return (
    <EntityRecognitionScreen
      listLanguagesService={listEntityRecognitionLanguages}
      recognizeEntitiesService={recognizeEntities}
      exportService={exportService}
    />
  );
}

function Translation() {
  return (
    <TranslationScreen
      listLanguagesService={listTranslationLanguages}
      translationService={translate}
      exportService={exportService}
    />
  );
}

function DetectLanguage() {
  return <DetectLanguageScreen languageDetectionService={detectLanguage} />;
}

function Summarization() {
  return <SummarizationScreen summarizationService={summarize} exportService={exportService} />;
}

// One table drives both the navigation and the routes.
export const tools: Tool[] = [
  { name: "Transliterate", href: "/transliterate", App: Transliterate },
  { name: "Text Extract", href: "/text-extract", App: TextExtractScreen },
  { name: "Entity Recognition", href: "/entity-recognition", App: EntityRecognition },
  { name: "Translation", href: "/translation", App: Translation },
  { name: "Detect Language", href: "/detect-language", App: DetectLanguage },
  { name: "Summarization", href: "/summarization", App: Summarization },
];
