import { useEffect, useRef } from "react";

// Runs `load` once when the screen mounts and hands its result to `apply`, unless the
// screen is gone by then (the lists the screens ask for on mount).
export function useOnMount<T>(load: () => Promise<T>, apply: (value: T) => void) {
  const applyRef = useRef(apply);
  applyRef.current = apply;
  useEffect(() => {
    let live = true;
    load().then((value) => {
      if (live) applyRef.current(value);
    });
    return () => {
      live = false;
    };
  }, [load]);
}
