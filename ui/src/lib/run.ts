import { useCallback, useEffect, useRef, useState, type RefObject } from "react";

// "Translation failed: model file not available: …": the line a screen shows for a rejection.
export function failureLine(operation: string, failure: string | undefined): string | undefined {
  return failure === undefined ? undefined : `${operation} failed: ${failure}`;
}

export interface Busy {
  // When the work in flight began (Date.now()), or null while nothing runs.
  since: number | null;
  busy: boolean;
  // Runs `work`, counting the screen busy until it settles.
  track: <T>(work: () => Promise<T>) => Promise<T>;
}

// Whether a screen's command is running. The run buttons are disabled meanwhile, so a
// second click cannot start a second run; a count keeps overlapping work honest all the same.
export function useBusy(): Busy {
  const [since, setSince] = useState<number | null>(null);
  const running = useRef(0);
  const track = useCallback(async <T>(work: () => Promise<T>): Promise<T> => {
    if (running.current++ === 0) setSince(Date.now());
    try {
      return await work();
    } finally {
      if (--running.current === 0) setSince(null);
    }
  }, []);
  return { since, busy: since !== null, track };
}

// Whole seconds since `since`, ticking while it is set.
export function useElapsedSeconds(since: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (since === null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [since]);
  return since === null ? 0 : Math.max(0, Math.floor((now - since) / 1000));
}

// The bottom of the page's sticky bar (shown below 1024 px), which covers the top of the window.
function coveredTop(): number {
  const bar = document.querySelector("[data-sticky-bar]");
  if (!bar) return 0;
  const rect = bar.getBoundingClientRect();
  return rect.height > 0 ? Math.max(0, rect.bottom) : 0;
}

// Each time `arrival` changes, brings the first present element of `refs` (a failure line,
// a result's heading) into view if it is out of sight: a result can arrive below the fold.
export function useRevealOnArrival(refs: RefObject<HTMLElement | null>[], arrival: number) {
  const targets = useRef(refs);
  targets.current = refs;
  useEffect(() => {
    const element = targets.current.map((ref) => ref.current).find((e) => e);
    if (arrival === 0 || !element) return;
    const rect = element.getBoundingClientRect();
    if (rect.top >= coveredTop() && rect.bottom <= window.innerHeight) return;
    const calm = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
    element.scrollIntoView({ block: "start", behavior: calm ? "auto" : "smooth" });
  }, [arrival]);
}

// What every screen keeps about its runs: the failure line (cleared at the next run), and
// the refs of the failure line and of the result's heading, the first present of which is
// brought into view whenever an answer arrives.
export function useRunReport(operation: string) {
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const [arrival, setArrival] = useState(0);
  const failureRef = useRef<HTMLParagraphElement>(null);
  const headingRef = useRef<HTMLHeadingElement>(null);
  useRevealOnArrival([failureRef, headingRef], arrival);
  // A new run begins: the last failure goes.
  const clear = useCallback(() => setFailure(undefined), []);
  // An answer arrived: the rejection's text, if any, becomes the line.
  const arrived = useCallback(
    (rejection: string | undefined, as: string = operation) => {
      setFailure(failureLine(as, rejection));
      setArrival((n) => n + 1);
    },
    [operation],
  );
  return { failure, failureRef, headingRef, clear, arrived };
}
