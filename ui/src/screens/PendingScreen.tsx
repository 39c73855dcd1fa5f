import { ScreenFrame } from "../components/ScreenFrame";

// The frame of a tool whose screen is not built yet.
export function PendingScreen() {
  return <ScreenFrame className="sm:max-w-2xl" />;
}
