import type { ComponentType, SVGProps } from "react";
import {
  ChatBubbleLeftRightIcon,
  Cog6ToothIcon,
  DocumentTextIcon,
  GlobeAltIcon,
  LanguageIcon,
  ListBulletIcon,
  TagIcon,
} from "@heroicons/react/24/outline";

export type Icon = ComponentType<SVGProps<SVGSVGElement>>;

const icons: Record<string, Icon> = {
  Transliterate: LanguageIcon,
  "Text Extract": DocumentTextIcon,
  "Entity Recognition": TagIcon,
  Translation: ChatBubbleLeftRightIcon,
  "Detect Language": GlobeAltIcon,
  Summarization: ListBulletIcon,
};

// A gear for every name that is not a tool (the settings entry).
export function appIcon(name: string): Icon {
  return icons[name] ?? Cog6ToothIcon;
}
