import { render } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter } from "react-router-dom";
import { App } from "../src/App";
import { tools } from "../src/tools";

// The whole page at one path, wired to the real services; only the shell is a stand-in.
export function renderAt(path: string) {
  const user = userEvent.setup();
  const view = render(
    <MemoryRouter initialEntries={[path]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <App tools={tools} />
    </MemoryRouter>,
  );
  return { user, ...view };
}
