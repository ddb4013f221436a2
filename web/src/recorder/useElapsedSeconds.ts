import { useEffect, useState } from 'react';

const TICK_MS = 1_000;

function wholeSecondsSince(since: number): number {
  return Math.max(0, Math.floor((Date.now() - since) / 1000));
}

/**
 * Whole seconds since `since`, counted once a second while it is given, and read at once when
 * it is first given or changes. The wall clock is read at each tick, so ticks that come late
 * do not add up.
 */
export function useElapsedSeconds(since: number | null): number {
  const [elapsed, setElapsed] = useState(() => ({ since, seconds: since === null ? 0 : wholeSecondsSince(since) }));
  useEffect(() => {
    if (since === null) {
      return undefined;
    }
    const timer = setInterval(() => setElapsed({ since, seconds: wholeSecondsSince(since) }), TICK_MS);
    return () => clearInterval(timer);
  }, [since]);
  if (since === null) {
    return 0;
  }
  // Until the first tick for this start, the clock is read now: a recording taken over from
  // an earlier page must not show 00:00 for a moment.
  return elapsed.since === since ? elapsed.seconds : wholeSecondsSince(since);
}
