import type { ReactNode } from "react";
import type { Icon } from "./appIcon";

export interface SidebarLinkProps {
  href: string;
  active: boolean;
  Icon: Icon;
  children: ReactNode;
}

// A plain anchor, not a router link: following it loads the page anew, so every screen
// starts from its initial state.
export function SidebarLink({ href, active, Icon, children }: SidebarLinkProps) {
  return (
    <a
      href={href}
      aria-current={active ? "page" : undefined}
      className={`group flex gap-x-3 p-2 text-sm font-semibold leading-6 ${
        active ? "bg-brand text-white" : "text-ink hover:bg-line hover:text-brand-border"
      }`}
    >
      <Icon
        aria-hidden="true"
        className={`h-6 w-6 shrink-0 ${active ? "text-white" : "text-ink-secondary group-hover:text-brand-border"}`}
      />
      {children}
    </a>
  );
}
