import type { ComponentType } from "react";
import { exportService } from "./lib/pageOps";
import { PendingScreen } from "./screens/PendingScreen";
import { TransliterateScreen } from "./screens/TransliterateScreen";
import { listTransliterateLanguages, transliterate, transliterateReverse } from "./services";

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

// One table drives both the navigation and the routes.
export const tools: Tool[] = [
  { name: "Transliterate", href: "/transliterate", App: Transliterate },
  { name: "Text Extract", href: "/text-extract", App: PendingScreen },
  { name: "Entity Recognition", href: "/entity-recognition", App: PendingScreen },
  { name: "Translation", href: "/translation", App: PendingScreen },
  { name: "Detect Language", href: "/detect-language", App: PendingScreen },
  { name: "Summarization", href: "/summarization", App: PendingScreen },
];
