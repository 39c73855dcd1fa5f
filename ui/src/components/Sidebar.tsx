import { useLocation } from "react-router-dom";
import { appIcon } from "./appIcon";
import { SidebarLink } from "./SidebarLink";

export interface AppEntry {
  name: string;
  href: string;
}

const SETTINGS: AppEntry = { name: "Settings", href: "/settings" };

export function Sidebar({ apps }: { apps: AppEntry[] }) {
  const { pathname } = useLocation();
  const link = (app: AppEntry) => (
    <li key={app.href}>
      <SidebarLink href={app.href} active={pathname.startsWith(app.href)} Icon={appIcon(app.name)}>
        {app.name}
      </SidebarLink>
    </li>
  );
  return (
    <div className="flex grow flex-col overflow-y-auto border-r border-edge bg-sidebar px-6 pb-4 pt-8">
      <nav className="flex flex-1 flex-col">
        <ul role="list" className="flex flex-1 flex-col gap-y-7">
          <li>
            <ul role="list" className="-mx-2 space-y-1">
              {apps.map(link)}
            </ul>
          </li>
          <li className="mt-auto">
            <ul role="list" className="-mx-2 space-y-1">
              {link(SETTINGS)}
            </ul>
          </li>
        </ul>
      </nav>
    </div>
  );
}
