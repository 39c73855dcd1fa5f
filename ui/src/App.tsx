import { Route, Routes } from "react-router-dom";
import { AppLayout } from "./components/AppLayout";
import { HomeScreen } from "./screens/HomeScreen";
import { SettingsScreen } from "./screens/SettingsScreen";
import type { Tool } from "./tools";

export function App({ tools }: { tools: Tool[] }) {
  const apps = tools.map(({ name, href }) => ({ name, href }));
  return (
    <Routes>
      <Route path="/" element={<AppLayout apps={apps} />}>
        <Route index element={<HomeScreen />} />
        <Route path="settings" element={<SettingsScreen />} />
        {tools.map(({ href, App: Screen }) => (
          <Route key={href} path={href} element={<Screen />} />
        ))}
      </Route>
    </Routes>
  );
}
